// SPDX-License-Identifier: MIT
// Map shaping: small programs made by hand, shaped into maps and resolved by the real quarnel.
#include "quarnel/mkmap.h"
#include "tools.h"

#include <gtest/gtest.h>

#include <optional>

namespace quarnel::test {
namespace {

using mkmap::TProgramCode;
using mkmap::TRoutineSource;

// What quarnel must print for the return address Address: the routine (null: no routine line)
// and the file and line of the byte before it.
struct TProbe {
    std::uint64_t Address;
    std::optional<std::string> Routine;
    std::string File;
    std::uint32_t Line;
};

struct TCase {
    const char* Name;
    TProgramCode Code;
    std::vector<TProbe> Probes;
};

TProgramCode Program(std::vector<mkmap::TCodeSection> Sections,
                     std::vector<mkmap::TRoutineRange> Routines,
                     std::vector<mkmap::TLineRow> Rows = {},
                     std::vector<std::string> Files = {"a.c", "b.c"}) {
    TProgramCode Code;
    Code.CodeSections = std::move(Sections);
    Code.Routines = std::move(Routines);
    Code.Rows = std::move(Rows);
    Code.Files = std::move(Files);
    Code.HasDebugInfo = true;
    return Code;
}

mkmap::TRoutineRange Debug(std::uint64_t Start, std::uint64_t End, std::string Name) {
    return {Start, End, std::move(Name), TRoutineSource::DebugInfo};
}
mkmap::TRoutineRange Symbol(std::uint64_t Start, std::uint64_t End, std::string Name) {
    return {Start, End, std::move(Name),
            End == Start ? TRoutineSource::SizelessSymbol : TRoutineSource::SizedSymbol};
}

const std::string LongRoutine = std::string(200, 'r') + std::string(100, 's');
const std::string LongFile = "/" + std::string(100, 'd') + "/" + std::string(200, 'f') + ".c";

void PrintTo(const TCase& C, std::ostream* Out) {
    *Out << C.Name;
}

std::vector<TCase> Cases() {
    std::vector<TCase> All;
    // Two routines that touch, a gap, a third one; the first byte of each, the last byte of
    // each and the bytes around them.
    All.push_back({"RoutineBoundaries",
                   Program({{0x100, 0x200}}, {Debug(0x110, 0x120, "R1"), Debug(0x120, 0x130, "R2"),
                                              Debug(0x140, 0x150, "R3")}),
                   {{0x0, std::nullopt, "??", 0},
                    {0x1, "??", "??", 0},
                    {0x110, "??", "??", 0},
                    {0x111, "R1", "??", 0},
                    {0x120, "R1", "??", 0},
                    {0x121, "R2", "??", 0},
                    {0x130, "R2", "??", 0},
                    {0x131, "??", "??", 0},
                    {0x140, "??", "??", 0},
                    {0x141, "R3", "??", 0},
                    {0x150, "R3", "??", 0},
                    {0x151, "??", "??", 0},
                    {0xFFFFFFFF, "??", "??", 0}}});
    // Rows that touch, a gap, a row in another file; the same neighbourhoods.
    All.push_back({"LineBoundaries",
                   Program({{0x100, 0x200}}, {Debug(0x100, 0x200, "F")},
                           {{0x110, 0x114, 0, 10}, {0x114, 0x118, 0, 11}, {0x120, 0x128, 1, 20}}),
                   {{0x0, std::nullopt, "??", 0},
                    {0x110, "F", "??", 0},
                    {0x111, "F", "a.c", 10},
                    {0x114, "F", "a.c", 10},
                    {0x115, "F", "a.c", 11},
                    {0x118, "F", "a.c", 11},
                    {0x119, "F", "??", 0},
                    {0x120, "F", "??", 0},
                    {0x121, "F", "b.c", 20},
                    {0x128, "F", "b.c", 20},
                    {0x129, "F", "??", 0},
                    {0xFFFFFFFF, "??", "??", 0}}});
    // Rows of two units arrive out of order and with repeated lines.
    All.push_back({"RowsOfSeveralUnitsAreMerged",
                   Program({{0x100, 0x200}}, {},
                           {{0x130, 0x138, 1, 5},
                            {0x138, 0x140, 1, 5},
                            {0x110, 0x118, 0, 7},
                            {0x118, 0x130, 0, 7}}),
                   {{0x111, "??", "a.c", 7},
                    {0x130, "??", "a.c", 7},
                    {0x131, "??", "b.c", 5},
                    {0x139, "??", "b.c", 5},
                    {0x140, "??", "b.c", 5},
                    {0x141, "??", "??", 0}}});
    // Where rows overlap, the one that starts first keeps the shared bytes.
    All.push_back({"OverlappingRows",
                   Program({{0x100, 0x200}}, {}, {{0x110, 0x120, 0, 1}, {0x118, 0x128, 1, 2}}),
                   {{0x11F, "??", "a.c", 1},
                    {0x120, "??", "a.c", 1},
                    {0x121, "??", "b.c", 2},
                    {0x128, "??", "b.c", 2},
                    {0x129, "??", "??", 0}}});
    // The debug information wins over symbols; an inner range wins over the one around it.
    All.push_back({"OverlappingRoutines",
                   Program({{0x100, 0x200}},
                           {Symbol(0x100, 0x180, "sym"), Debug(0x110, 0x140, "outer"),
                            Debug(0x120, 0x130, "inner"), Symbol(0x120, 0x130, "also_sym")}),
                   {{0x101, "sym", "??", 0},
                    {0x111, "outer", "??", 0},
                    {0x121, "inner", "??", 0},
                    {0x130, "inner", "??", 0},
                    {0x131, "outer", "??", 0},
                    {0x141, "sym", "??", 0},
                    {0x180, "sym", "??", 0},
                    {0x181, "??", "??", 0}}});
    // Of debug ranges equally long, the last one read wins: an inlined call read after the
    // entry around it that covers the same bytes.
    All.push_back(
        {"EquallyLongDebugRangesGoToTheLastOneRead",
         Program({{0x100, 0x200}}, {Debug(0x110, 0x120, "holder"), Debug(0x110, 0x120, "inlined"),
                                    Symbol(0x130, 0x140, "first"), Symbol(0x130, 0x140, "second")}),
         {{0x111, "inlined", "??", 0}, {0x120, "inlined", "??", 0}, {0x131, "first", "??", 0}}});
    // Call rows cover the rows beneath them; of two that overlap, the first keeps the bytes.
    [&] {
        TProgramCode Code = Program({{0x100, 0x200}}, {Debug(0x100, 0x200, "F")},
                                    {{0x100, 0x120, 0, 1}, {0x120, 0x140, 0, 2}});
        Code.CallRows = {{0x118, 0x128, 1, 30}, {0x124, 0x130, 1, 40}, {0x138, 0x150, 1, 50}};
        All.push_back({"CallRowsCoverTheRowsBeneath",
                       std::move(Code),
                       {{0x118, "F", "a.c", 1},
                        {0x119, "F", "b.c", 30},
                        {0x128, "F", "b.c", 30},
                        {0x129, "F", "b.c", 40},
                        {0x130, "F", "b.c", 40},
                        {0x131, "F", "a.c", 2},
                        {0x138, "F", "a.c", 2},
                        {0x139, "F", "b.c", 50},
                        {0x150, "F", "b.c", 50},
                        {0x151, "F", "??", 0}}});
    }();
    // A symbol without a size reaches to the next routine, or to the end of its section.
    All.push_back({"SizelessSymbols",
                   Program({{0x100, 0x140}, {0x200, 0x210}},
                           {Symbol(0x100, 0x100, "_init"), Debug(0x120, 0x130, "f"),
                            Symbol(0x200, 0x200, "_fini")}),
                   {{0x101, "_init", "??", 0},
                    {0x120, "_init", "??", 0},
                    {0x121, "f", "??", 0},
                    {0x131, "??", "??", 0},
                    {0x201, "_fini", "??", 0},
                    {0x210, "_fini", "??", 0},
                    {0x211, "??", "??", 0}}});
    // Debug entries of code the linker threw away point at address 0, outside every section.
    All.push_back(
        {"CodeOutsideTheSectionsIsDropped",
         Program({{0x1000, 0x1100}}, {Debug(0x0, 0x20, "discarded"), Debug(0x1000, 0x1010, "kept")},
                 {{0x0, 0x20, 1, 99}, {0x1000, 0x1010, 0, 3}}),
         {{0x1, "??", "??", 0},
          {0x10, "??", "??", 0},
          {0x1001, "kept", "a.c", 3},
          {0x1011, "??", "??", 0}}});
    // A routine name keeps its first 255 bytes, a file name its last 255.
    All.push_back(
        {"LongNames",
         Program({{0x100, 0x200}}, {Debug(0x100, 0x110, LongRoutine)}, {{0x100, 0x110, 0, 4}},
                 {LongFile}),
         {{0x101, LongRoutine.substr(0, 255), LongFile.substr(LongFile.size() - 255), 4}}});
    // Nameless routines and files print as unknown; code may end at the last map address.
    All.push_back(
        {"AbsentNamesAndTheTopOfTheAddresses",
         Program({{0xFFFFFF00, 0xFFFFFFFF}}, {Debug(0xFFFFFF00, 0xFFFFFFFF, "")},
                 {{0xFFFFFF00, 0xFFFFFFFF, 0, 8}}, {""}),
         {{0xFFFFFF00, "??", "??", 0}, {0xFFFFFF01, "??", "??", 8}, {0xFFFFFFFF, "??", "??", 8}}});
    return All;
}

class MapShaping : public ::testing::TestWithParam<TCase> {};

TEST_P(MapShaping, QuarnelReportsTheByteBeforeEachReturnAddress) {
    const TCase& Case = GetParam();
    const TExpected<TMapContent> Built = mkmap::BuildMapContent(Case.Code);
    ASSERT_TRUE(Built) << Describe(Built.Error());
    const TMapContent& Map = *Built;
    TTempDir Dir;
    Dir.Write("prog.MPP", EncodeMapFile(Map));
    std::vector<std::uint64_t> Addresses;
    for (const TProbe& P : Case.Probes)
        Addresses.push_back(P.Address);
    std::vector<TResolved> Got = ResolveWithQuarnel(Dir.File("prog"), Addresses);
    ASSERT_EQ(Got.size(), Case.Probes.size());
    for (std::size_t I = 0; I < Got.size(); ++I) {
        const TProbe& P = Case.Probes[I];
        SCOPED_TRACE(testing::Message() << "address 0x" << std::hex << P.Address);
        EXPECT_EQ(Got[I].HasRoutine, P.Routine.has_value());
        if (P.Routine) {
            EXPECT_EQ(Got[I].Routine, *P.Routine);
        }
        EXPECT_EQ(Got[I].File, P.File);
        EXPECT_EQ(Got[I].Line, P.Line);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MapShaping, ::testing::ValuesIn(Cases()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(MapShaping, BothTablesRiseStrictly) {
    TProgramCode Code =
        Program({{0x100, 0x200}},
                {Debug(0x150, 0x160, "b"), Debug(0x110, 0x120, "a"), Symbol(0x100, 0x100, "s")},
                {{0x150, 0x158, 1, 2}, {0x110, 0x118, 0, 1}});
    const TExpected<TMapContent> Built = mkmap::BuildMapContent(Code);
    ASSERT_TRUE(Built) << Describe(Built.Error());
    const TMapContent& Map = *Built;
    for (std::size_t I = 1; I < Map.SymbolAddresses.size(); ++I)
        EXPECT_LT(Map.SymbolAddresses[I - 1], Map.SymbolAddresses[I]);
    for (std::size_t I = 1; I < Map.LineRecords.size(); ++I)
        EXPECT_LT(Map.LineRecords[I - 1].Address, Map.LineRecords[I].Address);
    EXPECT_EQ(Map.SymbolAddresses.front(), 0u);
    EXPECT_EQ(Map.SymbolAddresses.back(), 0xFFFFFFFFu);
    EXPECT_EQ(Map.LineRecords.back().Address, 0xFFFFFFFFu);
}

TEST(MapShaping, CodeAboveThirtyTwoBitsIsRefused) {
    TProgramCode Code =
        Program({{0x1000, 0x2000}, {0xFFFFFFF0, 0x100000000}}, {Debug(0x1000, 0x1010, "f")});
    const TExpected<TMapContent> Built = mkmap::BuildMapContent(Code);
    ASSERT_FALSE(Built);
    const std::string Error = Describe(Built.Error());
    EXPECT_NE(Error.find("0xFFFFFFFF"), std::string::npos) << Error;
}

} // namespace
} // namespace quarnel::test
