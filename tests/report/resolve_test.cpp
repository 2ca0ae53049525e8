// SPDX-License-Identifier: MIT
// Tests of the resolution of one address, on its value, and of the writer that shows it.
#include "quarnel/printer.h"
#include "quarnel/resolution.h"
#include "quarnel/source.h"
#include "support/lookup.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarnel {
namespace {

// Maps built in memory are loaded and resolved, and the results are compared as one line of text
// each. Load turns a test map into tables, LookupOf makes the lookup that Resolve searches, and
// Describe flattens the result. The tables stay in a local of the test while their lookup is used.
// A failed load is recorded without stopping the test, since ASSERT_TRUE can't stand in a function
// that returns a value; empty tables are then used. The writer's test needs no map: it compares
// the captured output of resolutions filled in by hand.
MapTables Load(const test::TSimpleMap& Map) {
    const std::string Bytes = Map.Bytes();
    std::optional<MapTables> Tables = LoadMapFile(std::make_unique<TMemorySource>(Bytes));
    EXPECT_TRUE(Tables.has_value());
    return Tables ? std::move(*Tables) : MapTables{};
}

// What a resolution holds, written out for comparison: "-" for no routine line, "??" for a
// missing name.
std::string Describe(const TResolution& R) {
    // Written() is asked before the name, which keeps a routine line that isn't there apart from
    // one that has no name.
    const TMapName Name = R.Routine.Name();
    std::string Routine = !R.Routine.Written() ? "-" : Name ? std::string(*Name) : "??";
    std::string File = R.File ? std::string(*R.File) : "??";
    return Routine + " | " + File + ":" + std::to_string(R.LineNumber);
}

TEST(Resolve, TheRoutineBeforeTheFirstAtOrAboveAndTheFirstRecordAtOrAbove) {
    // Routines R0, R1, R2 at 100, 200, 300; records at 100, 110, 200 for lines 10, 11, 20.
    test::TSimpleMap Map;
    Map.Routines = {{"R0", 0x100}, {"R1", 0x200}, {"R2", 0x300}};
    Map.Records = {{0, 10, 0x100}, {0, 11, 0x110}, {0, 20, 0x200}};
    Map.Files = {"main.c"};
    const MapTables Tables = Load(Map);
    const TLookup Lookup = test::LookupOf(Tables);
    struct TCase {
        // Signed and 64 bits wide, so that -1 and 0xFFFFFFFF stay two different addresses.
        std::int64_t A;
        std::string Expected;
        const char* Reason;
    };
    const std::vector<TCase> Cases = {
        {0x180, "R0 | main.c:20", "between two routines"},
        {0x200, "R0 | main.c:20", "at a routine's own address: the one before it"},
        {0x80, "- | main.c:10", "below every routine: no routine line"},
        {0x500, "R1 | main.c:20", "above everything: both searches end on the last entry"},
        {0x105, "R0 | main.c:11", "the record at or above, itself"},
        {0, "- | main.c:10", "address 0"},
        {-1, "- | main.c:10", "a negative address is below every entry"},
        {0xFFFFFFFF, "R1 | main.c:20", "the largest address"},
    };
    for (const TCase& Case : Cases)
        EXPECT_EQ(Describe(Resolve(Case.A, Lookup)), Case.Expected) << Case.Reason;
}

TEST(Resolve, MissingNamesAndEmptyTables) {
    struct TCase {
        test::TSimpleMap Map;
        std::string Expected;
        const char* Reason;
    };
    // 0x180 stops the routine search on the second entry, so the first is shown. A single routine
    // has nothing before it, hence "-".
    const std::vector<TCase> Cases = {
        {{{{"", 0x100}, {"R1", 0x200}}, {{0, 5, 0x300}}, {"a.c"}},
         "?? | a.c:5",
         "an absent routine name"},
        {{{{"R0", 0x100}, {"R1", 0x200}}, {{3, 5, 0x300}}, {"a.c"}},
         "R0 | ??:5",
         "a file index without a name"},
        {{{{"R0", 0x100}, {"R1", 0x200}}, {{0, 5, 0x300}}, {""}},
         "R0 | ??:5",
         "an absent file name"},
        {{{{"R0", 0x100}, {"R1", 0x200}}, {}, {"a.c"}}, "R0 | ??:0", "no line records"},
        {{{}, {{0, 5, 0x300}}, {"a.c"}}, "- | a.c:5", "no routines"},
        {{{{"R0", 0x100}}, {{0, 5, 0x300}}, {"a.c"}}, "- | a.c:5", "one routine is never shown"},
    };
    for (const TCase& Case : Cases) {
        const MapTables Tables = Load(Case.Map);
        EXPECT_EQ(Describe(Resolve(0x180, test::LookupOf(Tables))), Case.Expected) << Case.Reason;
    }
}

TEST(WriteResolution, ShowsTheRoutineLineWhenThereIsOneAndMissingNamesAsQuestionMarks) {
    struct TCase {
        TResolution Resolution;
        std::string Shown;
    };
    const std::vector<TCase> Cases = {
        {{TRoutineLine::For("Main"), "a.c", 12}, "Main\r\nFile: a.c, Line: 12\r\n"},
        {{TRoutineLine(), "a.c", 4294967295u}, "File: a.c, Line: 4294967295\r\n"},
        {{TRoutineLine::For(std::nullopt), std::nullopt, 0}, "??\r\nFile: ??, Line: 0\r\n"},
    };
    for (const TCase& Case : Cases) {
        // New for each case and made before the write, so Out holds this case's text alone.
        test::TConsoleCapture Capture;
        WriteResolution(Case.Resolution);
        EXPECT_EQ(Capture.Out, Case.Shown);
    }
}

} // namespace
} // namespace quarnel
