/* SPDX-License-Identifier: MIT */
/* One step of a chain of calls through many modules, each a copy of this shared object that the
   frame-list tests' program loads after install: each calls the next, the last one crashes. */
#include "steps.h"

#define NOINLINE __attribute__((noinline))

static volatile int Sink;
static int* volatile NullPointer;

NOINLINE int Step(int Index, const struct TSteps* Steps) {
    if (Index + 1 == Steps->Count) {
        NullPointer[Index] = 1;
        return 0;
    }
    int Value = Steps->Step[Index + 1](Index + 1, Steps);
    Sink = Value;
    return Value + 1;
}
