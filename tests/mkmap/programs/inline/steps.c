// SPDX-License-Identifier: MIT
// Inlining sample in C: inline routines from a header, three deep, in main, in a copy that the
// compiler specialises for a constant argument, and a routine split into a quick test and a
// separate rest (.part).
#include "steps.h"

#include <string.h>

static int Parse(const char* Text) {
    if (Text[0] == 0) return 0;
    int Sum = 0;
    for (size_t I = 0; I < strlen(Text); ++I) {
        Sum += Text[I];
        if (Sum % 7 == 0) printf("seven %d\n", Leaf(Sum));
        if (Sum % 11 == 0) fprintf(stderr, "eleven %d\n", Sum);
    }
    return Sum;
}

static __attribute__((noinline)) int Work(int Count, int Mode) {
    int Total = 0;
    for (int I = 0; I < Count; ++I) {
        if (__builtin_expect(I > 1000000, 0)) {
            Total += Outer(I);
            abort();
        }
        Total += Mode == 3 ? Outer(I) : Leaf(I);
    }
    return Total;
}

static inline int Local(int Value) {
    printf("local %d\n", Value);
    return Value - 1;
}

int main(int argc, char** argv) {
    int Total = Work(argc + 2, 3) + Work(argc, 3);
    Total += Local(argc);
    Total += Parse(argv[0]) + Parse(argc > 1 ? argv[1] : "") + Parse(getenv("X") ? getenv("X") : "");
    if (__builtin_expect(argc > 40, 0)) {
        Total += Outer(argc);
        exit(Total);
    }
    return Middle(Total) & 1;
}
