// SPDX-License-Identifier: MIT
// Routines shared by the files of the sample C program.
#pragma once

long SumOfSquares(int Count);
long ShapeArea(int Kind, int Size);
int CountWords(const char* Text, int Repeat);
int ThisRoutineHasAVeryLongNameBecauseTheMapFileKeepsOnlyTheFirstTwoHundredAndFiftyFiveBytesOfEveryRoutineNameAndTheTestsWantToSeeThatCutHappenAtExactlyTheRightPlaceSoThisNameGoesOnAndOnWellPastThatLimitWithoutAnyRealPurposeOtherThanBeingLongEnoughToBeCutByTheWriterOfTheMap(int Value);
