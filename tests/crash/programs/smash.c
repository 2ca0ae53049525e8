/* SPDX-License-Identifier: MIT */
/* Stack smashing for the crash-report tests, built with the stack protector and frame pointers:
   the check fails and aborts, and the unwinder then reads the smashed return address. */
#include <stddef.h>
#include <string.h>

void Smash(void);

/* Read at run time, so the compiler can't see the overflow coming. */
static volatile size_t SmashLength = 256;

__attribute__((noinline)) void Smash(void) {
    char Buffer[64];
    memset(Buffer, 'A', SmashLength);
    __asm__ volatile("" : : "r"(Buffer) : "memory");
}
