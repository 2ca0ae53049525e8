// SPDX-License-Identifier: MIT
// Sample C++ program for the map writer's differential tests: drives the other two files.
#include "sample.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Value must be at least 1, since zero would stay zero and never end the loop. From 6 it goes 3,
// 10, 5, 16, 8, 4, 2, 1 and returns 8.
int Collatz(long Value) {
    int Steps = 0;
    while (Value != 1) {
        Value = Value % 2 == 0 ? Value / 2 : 3 * Value + 1;
        ++Steps;
    }
    return Steps;
}

} // namespace

int main(int argc, char** argv) {
    // An argument that does not start with a number gives 0, so the counter loop below adds
    // nothing.
    const int Seed = argc > 1 ? std::atoi(argv[1]) : 9;
    std::vector<std::unique_ptr<sample::TShape>> Shapes = sample::MakeShapes(Seed);
    double Area = 0;
    for (const auto& Shape : Shapes) Area += Shape->Area();
    std::vector<std::string> Words = sample::SplitWords("a map for every program that has debug info");
    sample::SortByLength(Words);
    sample::TCounter<int> Counter;
    // Adding 1 keeps zero out of Collatz.
    for (int I = 0; I < Seed; ++I) Counter.Add(Collatz(I + 1));
    std::printf("%.1f %zu %d %ld\n", Area, Words.size(), Counter.Largest(), sample::Sum(Words.size(), Seed));
    return 0;
}
