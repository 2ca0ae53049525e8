/* SPDX-License-Identifier: MIT */
/* A shared object of the crash-report tests: it arms its own report and crashes in its code. */
#include <quarnel/crash.h>

#define NOINLINE __attribute__((noinline))

static volatile int Sink;

NOINLINE int LibRead(int* Pointer) {
    Sink = 1;
    return Pointer[2]; /* @fault-lib */
}

int LibEntry(int* Pointer) {
    int Value = LibRead(Pointer); /* @call-lib-entry */
    Sink = Value;
    return Value;
}

/* Recurses until the stack overflows: every frame on the crashing stack but the caller's is the
   library's. */
NOINLINE int LibDeep(int Depth) {
    volatile char Pad[256];
    Pad[Depth % 256] = (char)Depth;
    return LibDeep(Depth + 1) + Pad[(Depth + 7) % 256]; /* @call-lib-deep */
}

/* A thread's start routine: the crashing thread has no frame of the program. */
void* LibThread(void* Pointer) {
    Sink = LibRead((int*)Pointer);
    return Pointer;
}

/* A call in tail position, which the compiler may make a jump: it still arms this library. */
int LibInstall(void) {
    return quarnel_crash_install(0);
}
