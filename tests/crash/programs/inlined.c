/* SPDX-License-Identifier: MIT */
/* A crash three inlined calls under main, as in a tool whose file, object and section steps the
   compiler folds into main: built as C and as C++ at -O2. Markers "@name" name the lines a
   debugger shows for each frame. */
#include <quarnel/crash.h>

#include <stdio.h>

#define INLINE static inline __attribute__((always_inline))

/* Read at run time, so the compiler can't see the fault coming. */
static int* volatile NullPointer;
static volatile int Sink;

INLINE int ProcessSection(const int* Data, int Index) {
    Sink = Index;
    return Data[Index]; /* @fault */
}

INLINE int ProcessObject(const int* Data, int Count) {
    int Sum = ProcessSection(Data, Count + 1); /* @call-section */
    Sink = Sum;
    return Sum + Count;
}

INLINE int ProcessFile(const int* Data, int Count) {
    int Result = ProcessObject(Data, Count * 2); /* @call-object */
    Sink = Result;
    return Result;
}

int main(int argc, char** argv) {
    (void)argv;
    if (quarnel_crash_install(NULL) != 0) {
        perror("quarnel_crash_install");
        return 3;
    }
    return ProcessFile(NullPointer, argc) & 1; /* @call-file */
}
