/* SPDX-License-Identifier: MIT */
/* A program of a library user: links the installed crash-report library and prints its version. */
#include <quarnel/crash.h>

#include <stdio.h>

int main(void) {
    printf("%s\n", quarnel_crash_version());
    return 0;
}
