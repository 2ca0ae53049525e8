/* SPDX-License-Identifier: MIT */
/* A library between the program and the C library: it measures a text that is not there, so
   the program crashes in the C library's strlen, two of the library's frames above it. */
#include <string.h>

__attribute__((noinline)) size_t PlugMeasure(const char* Text) {
    return strlen(Text) + 1; /* @measure */
}

__attribute__((noinline)) size_t PlugCall(const char* Text) {
    const size_t Length = PlugMeasure(Text); /* @plugcall */
    return Length * 2;
}
