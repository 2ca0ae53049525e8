/* SPDX-License-Identifier: MIT */
/* A small program that dies on purpose, built for other processors by .ci/stage-cross. The
   argument names the way it dies; every way goes through the same calls (main, Outer, Middle,
   Inner), so its report must name them in that order from Inner out. */
#include <quarnel/crash.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define NOINLINE __attribute__((noinline))

#ifdef CRASHER_PLUGIN
/* In libplugin.so, which arms its own report. */
int PluginEntry(int* Pointer);
int PluginInstall(void);
#endif

/* Read at run time, so the compiler can't see the faults coming and change them. */
static int* volatile NullPointer;
static volatile int Sink;

NOINLINE int Inner(const char* Way) {
    int Value = -1;
    Sink = 1;
    if (strcmp(Way, "null") == 0) Value = NullPointer[1];
    if (strcmp(Way, "abort") == 0) abort();
    if (strcmp(Way, "trap") == 0) __builtin_trap();
    if (strcmp(Way, "now") == 0) Value = quarnel_crash_write_now();
#ifdef CRASHER_PLUGIN
    if (strcmp(Way, "plugin") == 0) Value = PluginEntry(NullPointer);
#endif
    /* After the calls, so that none of them is a tail call and Inner stays in the report. */
    Sink = Value;
    return Value;
}

NOINLINE int Middle(const char* Way) {
    int Value = Inner(Way);
    Sink = Value;
    return Value + 1;
}

NOINLINE int Outer(const char* Way) {
    int Value = Middle(Way);
    Sink = Value;
    return Value + 1;
}

/* "thread": the null pointer read in a thread of its own, armed for it. */
static void* Thread(void* Way) {
    quarnel_crash_arm_thread();
    Sink = Outer(Way);
    return NULL;
}

/* Exits 0 after "now" (its report written), 1 for an unknown way; the others die. */
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (quarnel_crash_install(NULL) != 0) {
        perror("quarnel_crash_install");
        return 3;
    }
#ifdef CRASHER_PLUGIN
    if (PluginInstall() != 0) {
        perror("PluginInstall");
        return 3;
    }
#endif
    if (strcmp(argv[1], "thread") == 0) {
        pthread_t Id;
        if (pthread_create(&Id, NULL, Thread, "null") != 0) return 4;
        pthread_join(Id, NULL);
        return 0;
    }
    int Value = Outer(argv[1]);
    printf("%d\n", Value);
    return Value == 3 ? 0 : 1;
}
