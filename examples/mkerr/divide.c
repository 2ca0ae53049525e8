/* SPDX-License-Identifier: MIT */
/* The divide example: prints the quotient of each fraction named on the command line. It
   forgets that a word may hold no slash, and crashes on one that doesn't. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static __attribute__((noinline)) double Quotient(const char* Word) {
    const char* Slash = strchr(Word, '/');
    double Top = atof(Word);
    double Bottom = atof(Slash + 1);
    return Top / Bottom;
}

static __attribute__((noinline)) void PrintAll(int Count, char** Words) {
    for (int I = 0; I < Count; ++I)
        printf("%s = %g\n", Words[I], Quotient(Words[I]));
}

int main(int argc, char** argv) {
    PrintAll(argc - 1, argv + 1);
    return 0;
}
