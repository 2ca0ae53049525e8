/* SPDX-License-Identifier: MIT */
/* The shapes example: adds up the areas of shapes named on the command line; a size that makes
   no sense writes an error report, and a shape it doesn't know crashes it. */
#include <quarnel/crash.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct TShape {
    const char* Name;
    double Factor; /* area of the shape of size 1 */
};

static const struct TShape Shapes[] = {
    {"square", 1.0}, {"circle", 3.14159265}, {"triangle", 0.4330127}};

static __attribute__((noinline, noreturn)) void Fail(const char* Shape, double Size) {
    if (quarnel_crash_write_now() > 0)
        fprintf(stderr, "shapes: %s of size %g makes no sense; see the report\n", Shape, Size);
    else
        fprintf(stderr, "shapes: %s of size %g makes no sense\n", Shape, Size);
    exit(1);
}

static __attribute__((noinline)) double CheckedSize(const char* Shape, const char* Text) {
    double Size = atof(Text);
    if (Size <= 0) Fail(Shape, Size);
    return Size;
}

/* The shape of that name, or NULL. */
static __attribute__((noinline)) const struct TShape* FindShape(const char* Name) {
    for (size_t I = 0; I < sizeof Shapes / sizeof Shapes[0]; ++I)
        if (strcmp(Shapes[I].Name, Name) == 0) return &Shapes[I];
    return NULL;
}

static __attribute__((noinline)) double AreaOf(const char* Shape, const char* SizeText) {
    double Size = CheckedSize(Shape, SizeText);
    /* The bug the walk-through finds: an unknown shape has no entry. */
    return FindShape(Shape)->Factor * Size * Size;
}

static __attribute__((noinline)) double TotalArea(int Count, char** Words) {
    double Total = 0;
    for (int I = 0; I + 1 < Count; I += 2)
        Total += AreaOf(Words[I], Words[I + 1]);
    return Total;
}

int main(int argc, char** argv) {
    /* From here on, a crash leaves shapes.ERR beside the program. */
    if (quarnel_crash_install(NULL) != 0) perror("shapes: no crash reports");
    if (argc < 3 || argc % 2 == 0) {
        fprintf(stderr, "Usage: shapes SHAPE SIZE [SHAPE SIZE ...]\n");
        return 2;
    }
    printf("%.2f\n", TotalArea(argc - 1, argv + 1));
    return 0;
}
