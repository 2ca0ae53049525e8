// SPDX-License-Identifier: MIT
// Words of the sample C++ program: strings, a lambda and a standard sort.
#include "sample.h"

#include <algorithm>

namespace sample {

std::vector<std::string> SplitWords(const std::string& Text) {
    std::vector<std::string> Words;
    std::string Word;
    for (char C : Text) {
        if (C == ' ') {
            if (!Word.empty()) Words.push_back(Word);
            Word.clear();
        } else {
            Word.push_back(C);
        }
    }
    if (!Word.empty()) Words.push_back(Word);
    return Words;
}

void SortByLength(std::vector<std::string>& Words) {
    std::sort(Words.begin(), Words.end(), [](const std::string& A, const std::string& B) {
        return A.size() != B.size() ? A.size() < B.size() : A < B;
    });
}

} // namespace sample
