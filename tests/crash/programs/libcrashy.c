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

/* Not a call in tail position: that may become a jump, and arm the caller's module instead. */
int LibInstall(void) {
    int Result = quarnel_crash_install(0);
    Sink = Result;
    return Result;
}
