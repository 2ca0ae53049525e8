/* SPDX-License-Identifier: MIT */
/* A plug-in of the frame-list tests, loaded with dlopen after the program armed its report. */

#define NOINLINE __attribute__((noinline))

static volatile int Sink;

NOINLINE static int AddonDeref(int* Pointer) {
    Sink = 1;
    return Pointer[5];
}

NOINLINE int AddonRead(int* Pointer) {
    int Value = AddonDeref(Pointer);
    Sink = Value;
    return Value;
}
