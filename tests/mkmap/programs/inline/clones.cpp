// SPDX-License-Identifier: MIT
// Inlining and naming sample in C++: templates, standard containers, lambdas in an anonymous
// namespace, compiler copies (.isra, .constprop, .part, .cold) and inline code from a header.
#include "steps.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

auto Twice = [](int Value) {
    printf("twice %d\n", Value);
    return Value * 2;
};

template <class T> struct TStack {
    std::vector<T> Items;
    __attribute__((noinline)) void Push(T Value) {
        Items.push_back(Value);
        if (__builtin_expect(Items.size() > 100000, 0)) {
            fprintf(stderr, "too many: %zu\n", Items.size());
            abort();
        }
    }
    T Top() const { return Items.back(); }
};

__attribute__((noinline)) int Mix(int A, int B) {
    printf("mix %d %d\n", A, B);
    return A * B + Outer(A);
}

// The quick test is inlined into the callers, the rest is a copy of its own (.part).
int Check(const char* Text) {
    if (Text[0] == 0) return 0;
    int Sum = 0;
    for (std::size_t I = 0; Text[I] != 0; ++I) {
        Sum += Text[I];
        if (Sum % 7 == 0) printf("seven %d\n", Leaf(Sum));
        if (Sum % 11 == 0) fprintf(stderr, "eleven %d\n", Sum);
    }
    return Sum;
}

} // namespace

int main(int argc, char** argv) {
    std::map<std::string, int> Counts;
    for (int I = 0; I < argc; ++I) Counts[argv[I]] += Twice(I);
    TStack<long> Stack;
    TStack<std::string> Words;
    for (const auto& Entry : Counts) {
        Stack.Push(Entry.second);
        Words.Push(Entry.first);
    }
    std::vector<int> Values{5, 3, 9, 1};
    std::sort(Values.begin(), Values.end(), [](int A, int B) { return Twice(A) < Twice(B); });
    int Total = Mix(argc, 7) + Mix(argc + 1, 7) + Check(argv[0]) + Check(Words.Top().c_str()) +
                Check(argc > 1 ? argv[1] : "");
    if (__builtin_expect(argc > 30, 0)) {
        Total += Outer(argc);
        fprintf(stderr, "%d\n", Total);
        exit(2);
    }
    return static_cast<int>(Stack.Top() + Total + Values[0]) & 1;
}
