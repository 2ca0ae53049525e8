/* SPDX-License-Identifier: MIT */
/* A program whose crashes happen in the modules below it: its own library libplug.so, the C
   library called from there, libaddon.so, loaded with dlopen after install, and a chain of
   calls through hundreds of modules; the first argument names the crash. */
#include "steps.h"

#include <quarnel/crash.h>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#define NOINLINE __attribute__((noinline))

/* In libplug.so. */
size_t PlugLength(const char* Text);
void PlugWrite(int* Pointer);
void PlugAbort(void);
int PlugDeep(int Depth);
void* PlugThread(void* Pointer);

/* Read at run time, so the compiler can't see the faults coming. */
static int* volatile NullPointer;
static const char* volatile NullText;
static volatile size_t Sink;

/* Loads libaddon.so, found beside the program (its run path), now that install is done, and
   crashes in it. */
NOINLINE static void CrashInAddon(void) {
    void* Addon = dlopen("libaddon.so", RTLD_NOW);
    int (*Read)(int*) = NULL;
    if (Addon != NULL) *(void**)&Read = dlsym(Addon, "AddonRead");
    if (Read == NULL) {
        fprintf(stderr, "no libaddon.so: %s\n", dlerror());
        return;
    }
    Sink = (size_t)Read(NullPointer);
}

/* A handler of the program's own that crashes in the library: the stack holds the frame its
   signal interrupted. */
static void CrashingHandler(int Signal) {
    PlugWrite(NullPointer);
    Sink = (size_t)Signal; /* after the call, which is then no jump */
}

NOINLINE static void CrashInHandler(void) {
    struct sigaction Action;
    memset(&Action, 0, sizeof Action);
    Action.sa_handler = CrashingHandler;
    sigaction(SIGUSR1, &Action, NULL);
    raise(SIGUSR1);
    Sink = 5;
}

/* Loads the StepCount copies of the step module from Folder (step0.so, step1.so ...) and calls
   through them all, into a crash in the last. */
NOINLINE static void CrashInChain(const char* Folder) {
    static struct TSteps Steps;
    for (int I = 0; I < StepCount; ++I) {
        char Path[4096];
        snprintf(Path, sizeof Path, "%s/step%d.so", Folder, I);
        void* Module = dlopen(Path, RTLD_NOW | RTLD_LOCAL);
        if (Module != NULL) *(void**)&Steps.Step[I] = dlsym(Module, "Step");
        if (Steps.Step[I] == NULL) {
            fprintf(stderr, "no step %d: %s\n", I, dlerror());
            return;
        }
    }
    Steps.Count = StepCount;
    Sink = (size_t)Steps.Step[0](0, &Steps);
}

NOINLINE static int Run(const char* Case, const char* Folder) {
    if (strcmp(Case, "strlen") == 0) Sink = PlugLength(NullText);
    if (strcmp(Case, "write") == 0) PlugWrite(NullPointer);
    if (strcmp(Case, "abort") == 0) PlugAbort();
    if (strcmp(Case, "addon") == 0) CrashInAddon();
    if (strcmp(Case, "overflow") == 0) Sink = (size_t)PlugDeep(0);
    if (strcmp(Case, "handler") == 0) CrashInHandler();
    if (strcmp(Case, "chain") == 0) CrashInChain(Folder);
    if (strcmp(Case, "thread") == 0) {
        pthread_t Thread;
        pthread_create(&Thread, NULL, PlugThread, NullPointer);
        pthread_join(Thread, NULL);
    }
    return 1;
}

/* Arguments: the crash, then for "chain" the folder of the steps. */
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (quarnel_crash_install(NULL) != 0) {
        perror("quarnel_crash_install");
        return 3;
    }
    Sink = (size_t)Run(argv[1], argc > 2 ? argv[2] : ".");
    return 4;
}
