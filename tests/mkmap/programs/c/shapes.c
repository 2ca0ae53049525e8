// SPDX-License-Identifier: MIT
// Arithmetic of the sample C program: loops, a switch and a small inline helper.
#include "sample.h"

static inline long Square(long X) { return X * X; }

long SumOfSquares(int Count) {
    long Sum = 0;
    for (int I = 0; I < Count; ++I)
        Sum += Square(I);
    return Sum;
}

long ShapeArea(int Kind, int Size) {
    switch (Kind) {
    case 0:
        return Square(Size);
    case 1:
        return Size * (Size + 1) / 2;
    case 2:
        return 3 * Square(Size);
    default:
        return SumOfSquares(Size) - Size;
    }
}

int ThisRoutineHasAVeryLongNameBecauseTheMapFileKeepsOnlyTheFirstTwoHundredAndFiftyFiveBytesOfEveryRoutineNameAndTheTestsWantToSeeThatCutHappenAtExactlyTheRightPlaceSoThisNameGoesOnAndOnWellPastThatLimitWithoutAnyRealPurposeOtherThanBeingLongEnoughToBeCutByTheWriterOfTheMap(int Value) {
    return Value * 7 + 1;
}
