/* MODE [MAPS]: copies /proc/self/maps to MAPS, then runs the chain of calls that fails in MODE
   (crash, backtrace, addresses or overflow). */
#include "chain.h"

#include <stdio.h>

static void CopyMaps(const char* Path) {
    FILE* In = fopen("/proc/self/maps", "r");
    FILE* Out = fopen(Path, "w");
    int C;
    while (In && Out && (C = fgetc(In)) != EOF)
        fputc(C, Out);
    if (In) fclose(In);
    if (Out) fclose(Out);
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (argc > 2) CopyMaps(argv[2]);
    int Result = Middle(argv[1]); /* @main */
    return Result == 12345 ? 1 : 0;
}
