/* SPDX-License-Identifier: MIT */
/* Calls the library with a text that is not there, which crashes in the C library. */
#include <stddef.h>

size_t PlugCall(const char* Text);

static const char* volatile Nothing;

__attribute__((noinline)) static int Run(void) {
    return (int)PlugCall(Nothing) + 3; /* @run */
}

int main(void) {
    const int Result = Run(); /* @plugmain */
    return Result == 7 ? 1 : 0;
}
