/* SPDX-License-Identifier: MIT */
/* libplug.so: the calls that fail in the library, or in the C library below it. */
#include "plug.h"

#include <execinfo.h>
#include <stdlib.h>
#include <string.h>

/* Kept out of the compiler's sight, so that strlen is called with it. */
const char* volatile PlugText = NULL;
volatile int PlugSink;

__attribute__((noinline)) static int Measure(void) {
    return (int)strlen(PlugText); /* @plug-strlen */
}

__attribute__((noinline)) int PlugAct(const char* Mode) {
    if (strcmp(Mode, "strlen") == 0) return Measure() + PlugSink;
    if (strcmp(Mode, "abort") == 0) abort(); /* @plug-abort */
    if (strcmp(Mode, "backtrace") == 0) {
        void* Frames[64];
        int Count = backtrace(Frames, 64); /* @plug-backtrace */
        backtrace_symbols_fd(Frames, Count, 2);
    }
    if (strcmp(Mode, "heap") == 0) {
        char* Bytes = malloc((size_t)PlugSink + 16);
        memset(Bytes, 0, 16);
        PlugSink = Bytes[PlugSink + 16]; /* @plug-heap */
        free(Bytes);
    }
    return PlugSink + 1;
}
