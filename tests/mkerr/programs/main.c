/* SPDX-License-Identifier: MIT */
/* MODE [MAPS]: copies /proc/self/maps to MAPS, then runs the chain of calls that fails in MODE
   (crash, backtrace, addresses or overflow); thread-crash crashes in a second thread while the
   first waits for it, and handler crashes into a signal handler that logs the trace. */
#include "chain.h"
#include "copymaps.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void Handler(int Signal) {
    void* Frames[64];
    int Count = backtrace(Frames, 64); /* @handler */
    backtrace_symbols_fd(Frames, Count, 2);
    _exit(Signal == SIGILL ? 0 : 4);
}

static void* CrashInThread(void* Unused) {
    (void)Unused;
    Middle("crash"); /* @thread */
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (argc > 2) CopyMaps(argv[2]);
    if (strcmp(argv[1], "thread-crash") == 0) {
        pthread_t Thread;
        if (pthread_create(&Thread, NULL, CrashInThread, NULL) != 0) return 3;
        pthread_join(Thread, NULL);
        return 0;
    }
    if (strcmp(argv[1], "handler") == 0) {
        signal(SIGILL, Handler);
        argv[1] = "crash";
    }
    int Result = Middle(argv[1]); /* @main */
    return Result == 12345 ? 1 : 0;
}
