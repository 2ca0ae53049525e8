// SPDX-License-Identifier: MIT
// Naming sample in C++: a calculator whose operators are lambdas called through std::function
// (inlined template instances that have a name but no linkage name) and a compiler's copy
// with a cold part of its own (an .isra copy in an anonymous namespace, its throw split off).
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

namespace {

struct TOperand {
    long Value, Scale, Bias, Spare;
    std::string Name;
};

// Passed a whole struct of which it reads one member, it becomes an .isra copy; the unlikely
// throw goes to that copy's .cold part.
__attribute__((noinline)) long Checked(const TOperand& Operand, int Round) {
    if (__builtin_expect(Operand.Value > 1000, 0)) {
        std::string Why = "too large: " + std::to_string(Operand.Value);
        throw std::runtime_error(Why);
    }
    return Operand.Value * 3 + Round;
}

__attribute__((noinline)) long Reduce(long Value) {
    std::printf("reduce %ld\n", Value);
    return Value % 1000;
}

using TTable = std::map<std::string, std::function<long(long, long)>>;

long Apply(const TTable& Table, const std::string& Name, long A, long B) {
    return Table.at(Name)(A, B);
}

} // namespace

int main(int argc, char** argv) {
    TTable Table;
    // Each lambda tests before it calls, so its code, and that of the std::invoke calls around
    // it, starts where the routine that holds them starts.
    Table["+"] = [](long A, long B) {
        if (A > B) return Reduce(A) + B;
        return A - B;
    };
    Table["*"] = [](long A, long B) { return B > 3 ? Reduce(A * B) * 3 : A; };
    long Total = 0;
    for (int I = 1; I < argc; ++I) {
        TOperand Operand{argc, 2, 3, 4, argv[I]};
        Total += Apply(Table, I % 2 != 0 ? "+" : "*", Checked(Operand, I), I);
    }
    std::printf("%ld\n", Total);
    return static_cast<int>(Total & 1);
}
