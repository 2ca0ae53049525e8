/* SPDX-License-Identifier: MIT */
/* The program's own shared library of the frame-list tests: it crashes, or calls the C library
   into a crash, without arming a report of its own. */
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#define NOINLINE __attribute__((noinline))

static volatile int Sink;

NOINLINE size_t PlugLength(const char* Text) {
    size_t Length = strlen(Text);
    Sink = (int)Length;
    return Length;
}

NOINLINE void PlugWrite(int* Pointer) {
    Sink = 1;
    Pointer[3] = 7;
    Sink = 2;
}

NOINLINE void PlugAbort(void) {
    Sink = 3;
    abort();
}

/* Recurses until the stack overflows, in small frames, so that a small stack holds thousands. */
NOINLINE int PlugDeep(int Depth) {
    volatile char Pad[16];
    Pad[Depth % 16] = (char)Depth;
    return PlugDeep(Depth + 1) + Pad[(Depth + 5) % 16];
}

/* A thread's start routine: the crashing thread has no frame of the program. */
NOINLINE void* PlugThread(void* Pointer) {
    PlugWrite(Pointer);
    return Pointer;
}
