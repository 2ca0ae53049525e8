// SPDX-License-Identifier: MIT
// Text handling of the sample C program; its line directive gives it a very long file name.
#include "sample.h"

#include <string.h>

#line 1 "/generated/a-folder-with-a-long-name-00/a-folder-with-a-long-name-01/a-folder-with-a-long-name-02/a-folder-with-a-long-name-03/a-folder-with-a-long-name-04/a-folder-with-a-long-name-05/a-folder-with-a-long-name-06/a-folder-with-a-long-name-07/a-folder-with-a-long-name-08/a-folder-with-a-long-name-09/a-folder-with-a-long-name-10/a-folder-with-a-long-name-11/words.c"
static int IsBlank(char C) { return C == ' ' || C == '\t'; }

int CountWords(const char* Text, int Repeat) {
    int Words = 0;
    for (int Round = 0; Round < Repeat; ++Round) {
        int InWord = 0;
        for (size_t I = 0; I < strlen(Text); ++I) {
            if (IsBlank(Text[I])) {
                InWord = 0;
            } else if (!InWord) {
                InWord = 1;
                ++Words;
            }
        }
    }
    return Words;
}
