// SPDX-License-Identifier: MIT
// Sample C program for the map writer's differential tests: drives the other two files.
#include "sample.h"

#include <stdio.h>
#include <stdlib.h>

static int Depth(int Level, int Step) {
    if (Level <= 0) return Step;
    return Depth(Level - Step, Step) + (Level % 3 == 0 ? 1 : 2);
}

static __attribute__((noinline)) void Fail(const char* Why) {
    fprintf(stderr, "sample: %s\n", Why);
    exit(3);
}

// Kept out of the program by --gc-sections in one variant, so that its debug entries point
// at a code address that no longer exists.
void NeverCalled(void) { puts("never"); }

int main(int argc, char** argv) {
    int Seed = argc > 1 ? atoi(argv[1]) : 7;
    if (__builtin_expect(Seed < 0, 0)) Fail("negative seed");
    long Total = Depth(Seed * 10, 2) + Depth(Seed, 1);
    Total += SumOfSquares(Seed) + ShapeArea(Seed % 4, Seed);
    Total += CountWords("the quick brown fox jumps over the lazy dog", Seed);
    Total += ThisRoutineHasAVeryLongNameBecauseTheMapFileKeepsOnlyTheFirstTwoHundredAndFiftyFiveBytesOfEveryRoutineNameAndTheTestsWantToSeeThatCutHappenAtExactlyTheRightPlaceSoThisNameGoesOnAndOnWellPastThatLimitWithoutAnyRealPurposeOtherThanBeingLongEnoughToBeCutByTheWriterOfTheMap(Seed);
    printf("%ld\n", Total);
    return 0;
}
