// SPDX-License-Identifier: MIT
// Inline routines of the inlining samples, nested three deep, each with a call of its own.
#pragma once

#include <stdio.h>
#include <stdlib.h>

static inline __attribute__((always_inline)) int Leaf(int Value) {
    printf("leaf %d\n", Value);
    return Value * 3;
}

static inline __attribute__((always_inline)) int Middle(int Value) {
    int Result = Leaf(Value + 1);
    fflush(stdout);
    return Result + 1;
}

static inline __attribute__((always_inline)) int Outer(int Value) {
    int Result = Middle(Value * 2);
    puts("outer");
    return Result;
}
