/* SPDX-License-Identifier: MIT */
/* The calls whose frames the tests follow: Middle calls Deepest, which calls Act, which fails
   in the way it is asked to. The comments name the lines the report must lead back to. The
   crash is a trap instruction alone on its line, so that an address one byte off names
   another line. */
#include "chain.h"

#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

volatile int Sink;

__attribute__((noinline)) static void PrintAddresses(void) {
    void* Frames[64];
    int Count = backtrace(Frames, 64); /* @backtrace-addresses */
    for (int I = 0; I < Count; ++I)
        fprintf(stderr, "%p\n", Frames[I]);
}

/* Always inlined, so that the sanitizer's symbolized stack holds an inlined frame. */
static inline __attribute__((always_inline)) int ReadPast(const char* Bytes, int Count) {
    return Bytes[Count]; /* @overflow */
}

__attribute__((noinline)) void Act(const char* Mode) {
    if (strcmp(Mode, "crash") == 0) {
        __builtin_trap(); /* @crash */
    } else if (strcmp(Mode, "backtrace") == 0) {
        void* Frames[64];
        int Count = backtrace(Frames, 64); /* @backtrace */
        backtrace_symbols_fd(Frames, Count, 2);
    } else if (strcmp(Mode, "addresses") == 0) {
        PrintAddresses(); /* @addresses */
    } else if (strcmp(Mode, "overflow") == 0) {
        char* Bytes = malloc(Sink + 16);
        memset(Bytes, 0, 16);
        Sink = ReadPast(Bytes, Sink + 16);
        free(Bytes);
    }
    Sink = Sink + 1;
}

__attribute__((noinline)) int Deepest(const char* Mode) {
    Act(Mode); /* @Deepest */
    return Sink + 1;
}

__attribute__((noinline)) int Middle(const char* Mode) {
    int Result = Deepest(Mode); /* @Middle */
    return Result + Sink;
}
