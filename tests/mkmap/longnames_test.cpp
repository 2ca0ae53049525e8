// SPDX-License-Identifier: MIT
// C++ names longer than a map holds: demangled, they are shortened where a reader still reads
// them; as linkage names, which scripts match, they keep their first 255 bytes.
#include "quarnel/mapfile.h"
#include "quarnel/mkmap.h"
#include "quarnel/text.h"
#include "tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quarnel::test {
namespace {

TEST(ShortenDemangled, DropsTheParametersThenTheInnermostTemplateArgumentsThenCuts) {
    struct TCase {
        std::string Name;
        std::size_t Limit;
        std::string Shown;
        const char* Reason;
    };
    const std::vector<TCase> Cases = {
        {"f(int)", 6, "f(int)", "a name that fits stays whole"},
        {"ns::f(int, long)", 10, "ns::f", "the parameters go first"},
        {"A<int>::f(B<C<int> >) const &", 10, "A<int>::f", "with their qualifiers"},
        {"f(int) [clone .cold]", 16, "f [clone .cold]", "a clone's suffix stays"},
        {"f(int) const [clone .isra.0] [clone .cold]", 31, "f [clone .isra.0] [clone .cold]",
         "every clone suffix stays"},
        {"A<B<long>, C<short> >::f(int)", 21, "A<B<...>, C<...> >::f",
         "then template arguments, the innermost first"},
        {"A<B<long>, C<short> >::f(int)", 22, "A<B<long>, C<...> >::f",
         "as few as it takes, the last first"},
        {"A<B<long>, C<short> >::f(int)", 12, "A<...>::f", "then the next depth out"},
        {"A<int>::f(int)", 6, "A<int>", "a list of three bytes or fewer is not written shorter"},
        {"A<B<long> >::operator<<(int)", 18, "A<...>::operator<<", "an operator's < is no list"},
        {"A<B<long> >::operator<< <C<short> >(int)", 24, "A<...>::operator<< <...>",
         "with a list after the operator"},
        {"A<B<long> >::operator->()", 18, "A<...>::operator->", "nor is its >"},
        {"A<B<long> >::operator()<C<short> >(int)", 23, "A<...>::operator()<...>",
         "a call operator keeps its name"},
        {"f(A<long>)::{lambda(int)#1}::operator()(int) const", 40,
         "f(A<long>)::{lambda(int)#1}::operator()", "a lambda's own parameters go"},
        {"(anonymous namespace)::f(int)", 24, "(anonymous namespace)::f",
         "an anonymous namespace is no parameter list"},
        {"A<long>::g(int) volatile &&", 9, "A<...>::g", "volatile and && are qualifiers"},
        {"A<B<long>>::f(int)", 5, "A<...", "what still does not fit is cut"},
        {"vtable for A<B<long> >", 12, "vtable for A", "a name without parameters is cut"},
        {"f(int) gibberish", 10, "f(int) gib", "text after the list that is no qualifier stops it"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Reason);
        EXPECT_EQ(mkmap::ShortenDemangled(C.Name, C.Limit), C.Shown) << C.Name;
    }
}

const char* const LongNamePrograms[] = {
#include "longnames.inc"
};

// A map of the program, every inlined call named after the routine that holds it, so that each
// function symbol's code is named after that function; with or without --demangle.
struct TLongNamesMap {
    std::vector<TSpan> Functions;     // as nm gives them, with their linkage names
    std::vector<std::string> AtStart; // the routine quarnel names at each one's first byte
    std::set<std::string> Names;      // every routine name of the map
};

TLongNamesMap MapOf(const std::string& Program, bool Demangle) {
    TLongNamesMap Result;
    TTempDir Dir;
    std::vector<std::string> Arguments = {"--inlines=outer"};
    if (Demangle) Arguments.push_back("--demangle");
    Arguments.insert(Arguments.end(), {Program, Dir.File("prog.MPP")});
    TRunResult Made = RunMakeMap(Arguments);
    EXPECT_EQ(Made.Status, 0) << Made.Err;
    EXPECT_EQ(Made.Err, "");
    const std::optional<MapTables> Tables = LoadMapFile(ShortText(Dir.File("prog.MPP")));
    EXPECT_TRUE(Tables.has_value());
    if (!Tables) return Result;
    for (std::uint32_t I = 0; I < Tables->SymbolNames.Count(); ++I)
        if (std::optional<std::string_view> Name = Tables->SymbolNames.At(I))
            Result.Names.insert(std::string(*Name));
    Result.Functions = FunctionSymbols(Program);
    std::vector<std::uint64_t> Returns;
    for (const TSpan& S : Result.Functions)
        Returns.push_back(S.Start + 1);
    for (const TResolved& R : ResolveWithQuarnel(Dir.File("prog"), Returns))
        Result.AtStart.push_back(R.Routine);
    EXPECT_EQ(Result.AtStart.size(), Result.Functions.size());
    return Result;
}

class LongNames : public ::testing::TestWithParam<const char*> {};

TEST_P(LongNames, DemangledTheyAreShortenedWhereAReaderStillReadsThem) {
    const TLongNamesMap Map = MapOf(GetParam(), true);
    std::size_t Long = 0;
    for (std::size_t I = 0; I < Map.AtStart.size(); ++I) {
        // A constructor's and a destructor's variants demangle alike, and a compiler's copy
        // of a function only adds a suffix: the name is the function's, whichever the symbol.
        const std::string Full = Demangled(Map.Functions[I].Name);
        const std::string& Shown = Map.AtStart[I];
        if (Full.size() <= 280) continue;
        ++Long;
        SCOPED_TRACE(Full);
        // Made of the name's own text, in its order and from its start, "..." standing for
        // what was left out.
        std::size_t From = 0, At = 0;
        for (bool First = true; From <= Shown.size(); First = false) {
            const std::size_t Elided = std::min(Shown.find("...", From), Shown.size());
            const std::string Piece = Shown.substr(From, Elided - From);
            const std::size_t Found = Full.find(Piece, At);
            ASSERT_NE(Found, std::string::npos) << "'" << Piece << "' of " << Shown;
            if (First) {
                EXPECT_EQ(Found, 0u) << Shown;
            }
            At = Found + Piece.size();
            From = Elided + 3;
        }
    }
    EXPECT_GT(Long, 10u) << "the program has long names";
    // The program's own routines, whichever compiler: parameters dropped; then template
    // arguments written "...", the innermost first, as far as it takes; then a cut.
    const std::string Deep =
        "an_outer_namespace_with_a_name_long_enough_to_need_a_cut_of_its_own_even_so::"
        "and_an_inner_namespace_with_a_name_that_is_just_as_long_or_even_longer_than_that::"
        "a_routine_with_a_name_so_long_that_nothing_but_a_cut_brings_it_down_to_the_size_of_a_"
        "map_name_at_all";
    for (const std::string& Expected : std::vector<std::string>{
             "Count",
             "Ledger<std::map<std::__cxx11::basic_string<char, std::char_traits<...>, "
             "std::allocator<...> >, std::vector<...>, std::less<...>, std::allocator<...> >, "
             "std::vector<std::map<...>, std::allocator<...> > >::operator<",
             "int Ledger<std::map<std::__cxx11::basic_string<...>, std::vector<...>, "
             "std::less<...>, std::allocator<...> >, std::vector<std::map<...>, "
             "std::allocator<...> > >::Merge<std::map<int, std::__cxx11::basic_string<...>, "
             "std::less<int>, std::allocator<...> > >",
             Deep.substr(0, 255)})
        EXPECT_EQ(Map.Names.count(Expected), 1u) << Expected;
}

TEST_P(LongNames, AsLinkageNamesTheyKeepTheirFirstBytes) {
    const TLongNamesMap Map = MapOf(GetParam(), false);
    std::size_t Long = 0;
    for (std::size_t I = 0; I < Map.AtStart.size(); ++I) {
        const TSpan& Function = Map.Functions[I];
        // A copy's suffix lies beyond the cut; a constructor's variants share their address.
        if (Function.Name.size() <= 280) continue;
        ++Long;
        bool Cut = false;
        for (const TSpan& Alias : Map.Functions)
            Cut = Cut ||
                  (Alias.Start == Function.Start && Map.AtStart[I] == Alias.Name.substr(0, 255));
        EXPECT_TRUE(Cut) << Map.AtStart[I] << " at " << Function.Name;
    }
    EXPECT_GT(Long, 0u) << "the program has long linkage names";
}

INSTANTIATE_TEST_SUITE_P(Programs, LongNames, ::testing::ValuesIn(LongNamePrograms),
                         [](const auto& Info) {
                             std::string Name = Info.param;
                             Name = Name.substr(Name.rfind('/') + 1);
                             for (char& C : Name)
                                 if (C == '-') C = '_';
                             return Name;
                         });

} // namespace
} // namespace quarnel::test
