/* SPDX-License-Identifier: MIT */
/* A shared object for .ci/stage-cross: it arms its own report, and a read through a null pointer
   in its code must be reported in its report as PluginRead, called from PluginEntry. */
#include <quarnel/crash.h>

#define NOINLINE __attribute__((noinline))

static volatile int Sink;

NOINLINE int PluginRead(int* Pointer) {
    Sink = 1;
    return Pointer[2];
}

int PluginEntry(int* Pointer) {
    int Value = PluginRead(Pointer);
    Sink = Value;
    return Value;
}

/* Arms this shared object's report, beside it. */
int PluginInstall(void) {
    return quarnel_crash_install(0);
}
