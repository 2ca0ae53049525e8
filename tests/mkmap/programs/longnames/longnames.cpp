// SPDX-License-Identifier: MIT
// A C++ program whose routines have names too long for a map once demangled: long parameter
// lists, template arguments nested deep, an operator and a generic lambda of a class template,
// and a name too long even without any of them.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using Table = std::map<std::string, std::vector<std::string>>;

// Short once its parameters are dropped.
__attribute__((noinline)) int Count(const Table& A, const Table& B, const Table& C) {
    return static_cast<int>(A.size() + B.size() + C.size());
}

template <class Key, class Value> struct Ledger {
    std::map<Key, Value> Entries;

    // Long even without its parameters: its template arguments go, the innermost first.
    template <class Other> __attribute__((noinline)) int Merge(const Ledger<Other, Value>& From) {
        int Taken = 0;
        std::for_each(
            From.Entries.begin(),
            From.Entries.end(), [&Taken](const auto& Entry) __attribute__((noinline)) {
                Taken += static_cast<int>(Entry.second.size());
            });
        return Taken;
    }

    __attribute__((noinline)) bool operator<(const Ledger& Other) const {
        return Entries.size() < Other.Entries.size();
    }
};

namespace an_outer_namespace_with_a_name_long_enough_to_need_a_cut_of_its_own_even_so {
namespace and_an_inner_namespace_with_a_name_that_is_just_as_long_or_even_longer_than_that {
// Too long even without parameters and template arguments: cut.
__attribute__((noinline)) int
a_routine_with_a_name_so_long_that_nothing_but_a_cut_brings_it_down_to_the_size_of_a_map_name_at_all(
    const Table& A) {
    return static_cast<int>(A.size());
}
} // namespace and_an_inner_namespace_with_a_name_that_is_just_as_long_or_even_longer_than_that
} // namespace an_outer_namespace_with_a_name_long_enough_to_need_a_cut_of_its_own_even_so

int main(int argc, char** argv) {
    Table T;
    for (int I = 0; I < argc; ++I)
        T[argv[I]].push_back(argv[I]);
    Ledger<Table, std::vector<Table>> Left, Right;
    Left.Entries[T] = {T};
    Ledger<std::map<int, std::string>, std::vector<Table>> Other;
    Other.Entries[{{argc, "x"}}] = {T, T};
    int Sum = Count(T, T, T) + Left.Merge(Other) + (Left < Right ? 1 : 0);
    namespace Deep = an_outer_namespace_with_a_name_long_enough_to_need_a_cut_of_its_own_even_so::
        and_an_inner_namespace_with_a_name_that_is_just_as_long_or_even_longer_than_that;
    Sum += Deep::
        a_routine_with_a_name_so_long_that_nothing_but_a_cut_brings_it_down_to_the_size_of_a_map_name_at_all(
            T);
    std::printf("%d\n", Sum);
    return 0;
}
