/* The shapes example: adds up the areas of shapes named on the command line, and writes an
   error report when one of them makes no sense. */
#include "trace.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* ProgramPath;

static __attribute__((noinline, noreturn)) void Fail(const char* Shape, double Size) {
    if (WriteErrorReport(ProgramPath) == 0)
        fprintf(stderr, "shapes: %s of size %g makes no sense; see %s.ERR\n", Shape, Size,
                ProgramPath);
    else
        fprintf(stderr, "shapes: %s of size %g makes no sense\n", Shape, Size);
    exit(1);
}

static __attribute__((noinline)) double CheckedSize(const char* Shape, const char* Text) {
    double Size = atof(Text);
    if (Size <= 0) Fail(Shape, Size);
    return Size;
}

static __attribute__((noinline)) double AreaOf(const char* Shape, const char* SizeText) {
    double Size = CheckedSize(Shape, SizeText);
    if (strcmp(Shape, "square") == 0) return Size * Size;
    if (strcmp(Shape, "circle") == 0) return 3.14159265 * Size * Size;
    if (strcmp(Shape, "triangle") == 0) return Size * Size * 0.4330127;
    fprintf(stderr, "shapes: unknown shape %s\n", Shape);
    exit(2);
}

static __attribute__((noinline)) double TotalArea(int Count, char** Words) {
    double Total = 0;
    for (int I = 0; I + 1 < Count; I += 2)
        Total += AreaOf(Words[I], Words[I + 1]);
    return Total;
}

int main(int argc, char** argv) {
    ProgramPath = argv[0];
    if (argc < 3 || argc % 2 == 0) {
        fprintf(stderr, "Usage: shapes SHAPE SIZE [SHAPE SIZE ...]\n");
        return 2;
    }
    printf("%.2f\n", TotalArea(argc - 1, argv + 1));
    return 0;
}
