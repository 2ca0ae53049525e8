/* SPDX-License-Identifier: MIT */
/* The failing programs' copy of their own /proc/self/maps, which a test gives quarnel-mkerr. */
#ifndef COPYMAPS_H
#define COPYMAPS_H

#include <stdio.h>

/* Copies /proc/self/maps to the file at Path, as far as both can be opened. */
static void CopyMaps(const char* Path) {
    FILE* In = fopen("/proc/self/maps", "r");
    FILE* Out = fopen(Path, "w");
    int C;
    while (In && Out && (C = fgetc(In)) != EOF)
        fputc(C, Out);
    if (In) fclose(In);
    if (Out) fclose(Out);
}

#endif
