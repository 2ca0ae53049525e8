// SPDX-License-Identifier: MIT
// The trailers' round trip: every value a trailer's writer takes, its reader gives back, and what
// a writer refuses is what its reader would drop.
#include "quarnel/mapfile.h"
#include "quarnel/reporttrailer.h"
#include "quarnel/source.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarnel {
namespace {

// A trailer's value and what each writer does with it.
struct TValueCase {
    const char* What;
    // Raw bytes with their own length, since some values hold a NUL.
    std::string Value;
    bool MapTakes;
    // In these tables the report takes nothing that the map refuses. The two differ only over
    // control bytes in module names, which would disturb the report's lines.
    bool ReportTakes;
};

// The module names at the edges of the rules both readers keep.
const std::vector<TValueCase>& ModuleCases() {
    // Static, so the reference handed out stays valid and the table is built once. Values with a
    // NUL need an explicit length, or the literal would end at it. The last row is 254 + 1 = 255
    // bytes, within the length limit, so only its cut character can get it refused.
    static const std::vector<TValueCase> Cases = {
        {"one byte", "a", true, true},
        {"255 bytes", std::string(255, 'm'), true, true},
        {"255 bytes of three-byte characters",
         [] {
             // 85 characters of 3 bytes make 255 bytes: the limit counts bytes, and the last
             // character ends exactly on it.
             std::string Euros;
             for (int I = 0; I < 85; ++I)
                 Euros += "\xE2\x82\xAC";
             return Euros;
         }(),
         true, true},
        {"U+0080", "\xC2\x80", true, true},
        {"U+D7FF and U+E000 around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", true, true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, true},
        {"blanks at both ends", " prog ", true, true},
        {"a colon and a space", "Build-ID: 00", true, true},
        {"DEL", "a\x7F", true, false},
        {"a tab", "a\tb", true, false},
        {"a line end", "a\nb", true, false},
        {"a CR at the end", "prog\r", true, false},
        {"a byte 26", "a\x1A", true, false},
        {"256 bytes", std::string(256, 'm'), false, false},
        {"a slash", "bin/prog", false, false},
        {"a NUL", std::string("a\0b", 3), false, false},
        {"an overlong form", "\xC0\xAF", false, false},
        {"a surrogate", "\xED\xA0\x80", false, false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, false},
        {"Latin-1", "caf\xE9", false, false},
        {"a character cut at the end", std::string(254, 'm') + "\xC3", false, false},
    };
    return Cases;
}

// The build IDs at the edges, as raw bytes; both trailers take the same ones.
const std::vector<TValueCase>& BuildIdCases() {
    // The limit is 64 bytes, and 65 is the first length refused. Any byte value may occur, so a
    // single NUL is an ID of one byte and not an empty one. An empty ID has no row, because an
    // empty field is simply not written.
    static const std::vector<TValueCase> Cases = {
        {"1 byte", "\x01", true, true},
        {"a NUL byte", std::string(1, '\0'), true, true},
        {"20 bytes, as GNU ld writes", std::string("\xDE\xAD\xBE\xEF") + std::string(16, '\x5A'),
         true, true},
        {"64 bytes of FF", std::string(64, '\xFF'), true, true},
        {"64 bytes of 00", std::string(64, '\0'), true, true},
        {"65 bytes", std::string(65, '\x11'), false, false},
    };
    return Cases;
}

// The map's trailer as the resolver's loader reads it, behind empty tables.
std::optional<MapTables> LoadTrailer(const std::string& Trailer) {
    // Encoded once and put in front of each trailer, so that the loader gets a whole map file and
    // what a case shows comes from the trailer alone.
    static const std::string Tables = EncodeMapFile({});
    return LoadMapFile(std::make_unique<TMemorySource>(Tables + Trailer));
}

TEST(MapTrailerRoundTrip, GivesBackEveryValueItWritesAndRefusesWhatTheLoaderDrops) {
    // The length is given because the bytes include NULs. This value goes into each trailer beside
    // the tested one, to show that a neighbour survives whether the tested value is kept or
    // dropped.
    const std::string Chains("\x01\x00\x00\x00\x00", 5);
    for (const bool IsModule : {true, false}) {
        // Both functions return references to static tables, so the conditional picks one without
        // copying it.
        for (const TValueCase& Case : IsModule ? ModuleCases() : BuildIdCases()) {
            SCOPED_TRACE(std::string(IsModule ? "module: " : "build ID: ") + Case.What);
            // The conditional in the next statement names the member itself, so the assignment
            // fills in the chosen field and leaves the other one empty.
            TMapTrailerFields Fields{.InlineChains = Chains};
            (IsModule ? Fields.Module : Fields.BuildId) = Case.Value;
            // Set to None for each case, so that a field refused earlier can't be taken for this
            // case's result.
            TTrailerField Refused = TTrailerField::None;
            const std::optional<std::string> Written = EncodeMapTrailer(Fields, &Refused);
            // A mismatch ends the whole test, not just this case; the trace names the row that did
            // it.
            ASSERT_EQ(Written.has_value(), Case.MapTakes);
            if (Written) {
                EXPECT_EQ(Refused, TTrailerField::None);
                const std::optional<MapTables> Tables = LoadTrailer(*Written);
                ASSERT_TRUE(Tables.has_value());
                const TMapTrailer& Read = Tables->Trailer;
                EXPECT_EQ(IsModule ? Read.Module() : Read.BuildId(), Case.Value);
                // The field that wasn't set must read as empty: a value must not turn up under the
                // other name.
                EXPECT_EQ(IsModule ? Read.BuildId() : Read.Module(), "");
                EXPECT_EQ(Read.InlineChains(), Chains);
                // A second way in: ReadMapTrailer gets the bytes of the whole file and must find
                // the same value as the loader did.
                const std::optional<TMapTrailer> Again =
                    ReadMapTrailer(EncodeMapFile({}) + *Written);
                ASSERT_TRUE(Again.has_value());
                EXPECT_EQ(IsModule ? Again->Module() : Again->BuildId(), Case.Value);
                // What follows is for refused values only.
                continue;
            }
            // The writer must name the field that was at fault, not merely fail.
            EXPECT_EQ(Refused, IsModule ? TTrailerField::Module : TTrailerField::BuildId);
            // Written anyway, section by section, the loader drops it and keeps the rest.
            const std::optional<MapTables> Tables = LoadTrailer(EncodeMapTrailerSections(
                {{static_cast<std::uint16_t>(IsModule ? 2 : 1), Case.Value}, {3, Chains}}));
            // Dropping a bad section must not fail the load. The sections were numbered by hand: 1
            // is the build ID, 2 the module and 3 the inline chains.
            ASSERT_TRUE(Tables.has_value());
            EXPECT_EQ(IsModule ? Tables->Trailer.Module() : Tables->Trailer.BuildId(), "");
            // The chains come after the bad section, so the loader has to step over it and read
            // on.
            EXPECT_EQ(Tables->Trailer.InlineChains(), Chains);
        }
    }
}

TEST(ReportTrailerRoundTrip, GivesBackEveryValueItWritesAndRefusesWhatTheReaderDrops) {
    // Ends with a line end, so the trailer's mark starts a line of its own.
    const std::string Report = "Addr:\n00001139\n";
    for (const bool IsModule : {true, false}) {
        for (const TValueCase& Case : IsModule ? ModuleCases() : BuildIdCases()) {
            SCOPED_TRACE(std::string(IsModule ? "module: " : "build ID: ") + Case.What);
            // The other field is there too, so that a value that broke its line would show.
            TReportTrailerFields Fields{"\xAB\xCD", "prog"};
            (IsModule ? Fields.Module : Fields.BuildId) = Case.Value;
            // Stays None when the writer succeeds, which is checked below.
            TTrailerField Refused = TTrailerField::None;
            const std::optional<std::string> Written = EncodeReportTrailer(Fields, &Refused);
            ASSERT_EQ(Written.has_value(), Case.ReportTakes);
            if (Written) {
                EXPECT_EQ(Refused, TTrailerField::None);
                const TReportTrailer Read = ReadReportTrailer(Report + *Written);
                // Compared with Fields and not with the case, so the field left at its preset
                // value is checked by the same two lines.
                EXPECT_EQ(Read.Module(), Fields.Module);
                EXPECT_EQ(Read.BuildId(), Fields.BuildId);
                // Fed in pieces of one byte, as a report read from a pipe arrives.
                TReportTrailer Fed;
                // The first byte is the mark 0x1A, which Feed isn't given: it takes what comes
                // after. Each view shows a loop variable, so it is good for one call only, and the
                // reader has to keep what it needs by itself.
                for (const char Byte : Written->substr(1))
                    Fed.Feed(std::string_view(&Byte, 1));
                // Called after the last piece and before the values are read.
                Fed.Finish();
                EXPECT_EQ(Fed.Module(), Fields.Module);
                EXPECT_EQ(Fed.BuildId(), Fields.BuildId);
                continue;
            }
            EXPECT_EQ(Refused, IsModule ? TTrailerField::Module : TTrailerField::BuildId);
            // A control byte is refused for the line's sake (a line end would end it early, a
            // CR be taken as part of one); a name the map refuses too, the reader drops when it
            // is written anyway as its line.
            if (!IsModule || Case.MapTakes) continue;
            // Only names that both writers refuse get here, such as the one of 256 bytes or the
            // one with a slash. Their line is put together by hand, in the same form as the
            // writer's.
            const TReportTrailer Read = ReadReportTrailer(
                Report + "\x1A\nTrailer: 1\nModule: " + Case.Value + "\nBuild-ID: abcd\n");
            EXPECT_EQ(Read.Module(), "");
        }
    }
}

TEST(ReportTrailerRoundTrip, AnEmptyFieldIsLeftOutAndTheOtherKept) {
    // Without any field the mark and the version line are still written.
    EXPECT_EQ(EncodeReportTrailer({}), "\x1A\nTrailer: 1\n");
    // Each byte becomes two lower-case hex digits, so the leading 0x00 is kept as "00".
    EXPECT_EQ(EncodeReportTrailer({.BuildId = std::string_view("\x00\xff", 2)}),
              std::string("\x1A\nTrailer: 1\nBuild-ID: 00ff\n"));
    // The reader also takes a trailer with no report in front of it.
    const TReportTrailer Read = ReadReportTrailer(*EncodeReportTrailer({.Module = "m"}));
    EXPECT_EQ(Read.BuildId(), "");
    EXPECT_EQ(Read.Module(), "m");
}

// A Left-Out line's value and what the reader takes of it; nothing where it breaks the form.
struct TLeftOutCase {
    // The text as it stands after "Left-Out: ", blanks included.
    const char* Value;
    std::optional<TLeftOut> Read;
};

TEST(ReportTrailerRoundTrip, LeftOutGivesBackWhatItWritesAndIsAbsentWhenBroken) {
    // Both numbers are plain decimal digits up to 4294967295, leading zeros allowed, with exactly
    // " after " between them. The number of 20 digits is past 64 bits as well, so a sum that
    // wrapped around would show. A count of 0 is taken, but a line of 0 is not: "0 after 3" is
    // read and "5 after 0" is dropped.
    const std::vector<TLeftOutCase> Cases = {
        {"1 after 1", TLeftOut{1, 1}},
        {"99744 after 128", TLeftOut{99744, 128}},
        {"4294967295 after 4294967295", TLeftOut{0xFFFFFFFFu, 0xFFFFFFFFu}},
        {"007 after 01", TLeftOut{7, 1}},
        {"0 after 3", TLeftOut{0, 3}},
        {"4294967296 after 1", std::nullopt},
        {"1 after 4294967296", std::nullopt},
        {"99999999999999999999 after 1", std::nullopt},
        {"5 after 0", std::nullopt},
        {"-5 after 1", std::nullopt},
        {"+5 after 1", std::nullopt},
        {"0x5 after 1", std::nullopt},
        {" 5 after 1", std::nullopt},
        {"5 after 1 ", std::nullopt},
        {"5  after 1", std::nullopt},
        {"5 after", std::nullopt},
        {"after 1", std::nullopt},
        {"5 before 1", std::nullopt},
        {"5 after 1 after 2", std::nullopt},
        {"", std::nullopt},
    };
    for (const TLeftOutCase& Case : Cases) {
        SCOPED_TRACE(Case.Value);
        // A second, good Left-Out line follows in each case. For "5 before 1" the result must be
        // absent and not 2 after 1, so a broken first line isn't replaced by a later one.
        const std::string Report = std::string("Addr:\n1139\n\x1A\nTrailer: 1\nLeft-Out: ") +
                                   Case.Value + "\nModule: prog\nLeft-Out: 2 after 1\n";
        const TReportTrailer Read = ReadReportTrailer(Report);
        EXPECT_EQ(Read.LeftOut(), Case.Read) << "the first line counts, broken or not";
        EXPECT_EQ(Read.Module(), "prog") << "a broken line leaves the others";
        // A count of 0 can be read but gets no line from the writer, so it has no round trip to
        // check.
        if (!Case.Read || Case.Read->Count == 0) continue;
        // What the reader takes, the writer writes, and the reader gives back.
        const std::optional<std::string> Written =
            EncodeReportTrailer({.Module = "prog", .LeftOut = *Case.Read});
        ASSERT_TRUE(Written.has_value());
        // The value comes back, not its spelling: "007 after 01" is read as 7 and 1, which is what
        // the writer gets.
        EXPECT_EQ(ReadReportTrailer(*Written).LeftOut(), Case.Read);
        EXPECT_EQ(ReadReportTrailer(*Written).Module(), "prog");
    }
    // Nothing left out writes no line; frames left out after line 0 the reader would drop.
    EXPECT_EQ(EncodeReportTrailer({.Module = "m"}), "\x1A\nTrailer: 1\nModule: m\n");
    EXPECT_EQ(EncodeReportTrailer({.Module = "m", .LeftOut = {3, 2}}),
              "\x1A\nTrailer: 1\nModule: m\nLeft-Out: 3 after 2\n");
    TTrailerField Refused = TTrailerField::None;
    // The writer refuses what the reader drops in "5 after 0", and names the field.
    EXPECT_EQ(EncodeReportTrailer({.Module = "m", .LeftOut = {3, 0}}, &Refused), std::nullopt);
    EXPECT_EQ(Refused, TTrailerField::LeftOut);
    // A report without a trailer gives an absent value, not a count of 0.
    EXPECT_EQ(ReadReportTrailer("Addr:\n1139\n").LeftOut(), std::nullopt);
}

// The modules and frames a reader gives back, as the fields that wrote them.
struct TFramesRead {
    // The texts in these entries are views, so use them only while the trailer they were taken
    // from lives.
    std::vector<TReportModuleFields> Modules;
    std::uint32_t Own = 0;
    std::vector<TReportFrame> Frames;
    std::optional<TLeftOut> LeftOut;
};

TFramesRead FramesOf(const TReportTrailer& Read) {
    TFramesRead Out;
    for (std::size_t I = 0; I < Read.ModuleCount(); ++I) {
        const TReportModule M = Read.ModuleAt(I);
        Out.Modules.push_back({M.BuildId, M.Name, M.Path, M.Bias, M.Start, M.End});
    }
    // The own module is asked for only when there is a table; otherwise Own stays 0.
    if (!Out.Modules.empty()) Out.Own = Read.OwnModule();
    for (std::size_t I = 0; I < Read.FrameCount(); ++I)
        Out.Frames.push_back(Read.FrameAt(I));
    Out.LeftOut = Read.FramesLeftOut();
    return Out;
}

// Compares field by field and in order, since a module's place in the table is the index that
// frames refer to. The sizes are compared first, which keeps B[I] in range.
bool SameModules(const std::vector<TReportModuleFields>& A,
                 const std::vector<TReportModuleFields>& B) {
    if (A.size() != B.size()) return false;
    for (std::size_t I = 0; I < A.size(); ++I)
        if (A[I].BuildId != B[I].BuildId || A[I].Name != B[I].Name || A[I].Path != B[I].Path ||
            A[I].Bias != B[I].Bias || A[I].Start != B[I].Start || A[I].End != B[I].End)
            return false;
    return true;
}

TEST(ReportTrailerRoundTrip, TheModuleTableAndFrameListComeBackWhole) {
    // The slash and MaxReportPathBytes - 1 letters make the longest path that is taken.
    const std::string LongPath = "/" + std::string(MaxReportPathBytes - 1, 'p');
    const std::string LongId(MaxBuildIdBytes, '\xee');
    // The entries cover a missing build ID and path, both at their greatest length, a path with a
    // space, and a range that ends on the last 64-bit address.
    const std::vector<TReportModuleFields> Three = {
        {"\x3f\x1c", "app", "/home/u/my app", 0x55d1c3a00000, 0x55d1c3a00000, 0x55d1c3a05000},
        {"", "libplug.so", "", 0x7f3a1c1f0000, 0x7f3a1c1f0000, 0x7f3a1c1f5000},
        {LongId, "libc.so.6", LongPath, 0xFFFFFFFFFFFFF000, 0xFFFFFFFFFFFFF000, 0xFFFFFFFFFFFFFFFF},
    };
    // The same entry over and over: modules needn't differ from each other, as their index tells
    // them apart.
    std::vector<TReportModuleFields> Most(MaxReportModules, Three[1]);
    // Every kind of frame, and a list long enough to run over many lines.
    std::vector<TReportFrame> Mixed = {{2, 0x189b1d, true},
                                       {1, 0x1149, false},
                                       {TReportFrame::NoModule, 0x7ffd1c2a3f10, false},
                                       {TReportFrame::NoModule, 0, true},
                                       {0, 0xFFFFFFFFFFFFFFFF, false},
                                       {0, 0, false}};
    std::vector<TReportFrame> Longest;
    // Offsets differ from frame to frame, so a lost or swapped one would show. Frame 7, for
    // example, is in module 7 % 3 = 1 at 0x7f0000007777 and is marked. I % 3 stays within the
    // three modules of the table.
    for (std::uint32_t I = 0; I < MaxReportFrames; ++I)
        Longest.push_back({I % 3, 0x7f0000000000ull + std::uint64_t{I} * 0x1111, I % 7 == 0});
    struct TCase {
        const char* What;
        std::vector<TReportModuleFields> Modules;
        std::uint32_t Own;
        std::vector<TReportFrame> Frames;
        // A count of 0 means that nothing was left out, and it is expected back as absent.
        TLeftOut LeftOut;
    };
    // Frames left out must have a listed frame after them, so the 768 here has to stay below
    // MaxReportFrames. Index 255 is the last one of a full table, for the own module and for the
    // frame.
    const std::vector<TCase> Cases = {
        {"three modules, every kind of frame", Three, 1, Mixed, {}},
        {"a table without frames", Three, 2, {}, {}},
        {"the most frames, with some left out", Three, 0, Longest, {10979, 768}},
        {"the most modules", Most, 255, {{255, 1, false}}, {}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TReportTrailerFields Fields{.BuildId = "\x3f\x1c",
                                    .Module = "app",
                                    .Signal = "SIGSEGV (11), address 0x0000000000000000",
                                    .Thread = "4242 app",
                                    .Time = "2026-12-21T16:21:36Z",
                                    .Modules = Case.Modules,
                                    .OwnModule = Case.Own,
                                    .Frames = Case.Frames,
                                    .FramesLeftOut = Case.LeftOut};
        const std::optional<std::string> Written = EncodeReportTrailer(Fields);
        ASSERT_TRUE(Written.has_value());
        // Once in a single piece and once byte by byte. Positions start at 1 to pass over the
        // mark, and substr cuts the single piece off at the end of the text.
        for (const std::size_t Piece : {Written->size(), std::size_t{1}}) {
            // A new reader for each way of feeding, so nothing from the first can make up for a
            // loss in the second.
            auto Read = std::make_unique<TReportTrailer>();
            for (std::size_t At = 1; At < Written->size(); At += Piece)
                Read->Feed(std::string_view(*Written).substr(At, Piece));
            Read->Finish();
            const TFramesRead Got = FramesOf(*Read);
            EXPECT_TRUE(SameModules(Got.Modules, Case.Modules));
            EXPECT_EQ(Got.Own, Case.Own);
            EXPECT_EQ(Got.Frames, Case.Frames);
            EXPECT_EQ(Got.LeftOut,
                      Case.LeftOut.Count != 0 ? std::optional(Case.LeftOut) : std::nullopt);
            EXPECT_EQ(Read->Signal(), Fields.Signal);
            EXPECT_EQ(Read->Thread(), Fields.Thread);
            EXPECT_EQ(Read->Time(), Fields.Time);
            EXPECT_EQ(Read->BuildId(), Fields.BuildId);
        }
    }
}

TEST(ReportTrailerRoundTrip, TheWriterRefusesTablesAndFramesTheReaderWouldDrop) {
    const TReportModuleFields App{"", "app", "", 0, 0x1000, 0x2000};
    const std::vector<TReportFrame> OneFrame = {{0, 0x10, false}};
    // The fields are views: the texts they see outlive the table.
    const std::string LongTime(1020, 't');
    // One byte over the limit, because the slash comes on top of MaxReportPathBytes letters.
    const std::string LongPath = "/" + std::string(MaxReportPathBytes, 'p');
    struct TCase {
        const char* What;
        TReportTrailerFields Fields;
        TTrailerField Refused;
    };
    // Each row breaks one rule, so the field named can only come from that rule. Signal, thread
    // and time share Text. In the last row one frame is listed and five are left out after it; as
    // no listed frame follows the gap, the list is refused.
    const std::vector<TCase> Cases = {
        {"a signal with a line end", {.Signal = "SIGSEGV\n"}, TTrailerField::Text},
        {"a thread name of invalid UTF-8", {.Thread = "1 \xff"}, TTrailerField::Text},
        {"a time too long for its line", {.Time = LongTime}, TTrailerField::Text},
        {"the own module outside the table",
         {.Modules = {App}, .OwnModule = 1},
         TTrailerField::ModuleTable},
        {"a module name with a slash",
         {.Modules = {{"", "a/b", "", 0, 0, 0}}},
         TTrailerField::ModuleTable},
        {"a path too long", {.Modules = {{"", "a", LongPath}}}, TTrailerField::ModuleTable},
        {"a module that ends before it starts",
         {.Modules = {{"", "a", "", 0, 9, 8}}},
         TTrailerField::ModuleTable},
        {"more modules than the reader takes",
         {.Modules = std::vector<TReportModuleFields>(MaxReportModules + 1, App)},
         TTrailerField::ModuleTable},
        {"frames without a table", {.Frames = OneFrame}, TTrailerField::FrameList},
        {"a frame of a module outside the table",
         {.Modules = {App}, .Frames = {{1, 0, false}}},
         TTrailerField::FrameList},
        {"more frames than the reader takes",
         {.Modules = {App}, .Frames = std::vector<TReportFrame>(MaxReportFrames + 1, OneFrame[0])},
         TTrailerField::FrameList},
        {"frames left out after the last",
         {.Modules = {App}, .Frames = OneFrame, .FramesLeftOut = {5, 1}},
         TTrailerField::FrameList},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TTrailerField Refused = TTrailerField::None;
        EXPECT_FALSE(EncodeReportTrailer(Case.Fields, &Refused).has_value());
        EXPECT_EQ(Refused, Case.Refused);
    }
}

TEST(ReportTrailerReading, ADamagedTableOrFrameListIsAsIfAbsent) {
    // The Module line is good in each case and must be read whatever happens to the table behind
    // it.
    const std::string Head = "Addr:\n1139\n\x1A\nTrailer: 1\nModule: app\n";
    // After the index come the bias, the range from start to end, the build ID or "-" for none,
    // and the name. Addresses have exactly 16 lower-case digits.
    const std::string M0 =
        "Module-0: 0x0000000000001000 0x0000000000001000-0x0000000000002000 - app\n";
    const std::string M1 =
        "Module-1: 0x00007f0000000000 0x00007f0000001000-0x00007f0000009000 c186 libc.so.6\n";
    const std::string Table = "Modules: 2 own 0\n" + M0 + M1;
    struct TCase {
        const char* What;
        std::string Lines;
        // Without a table there are no frames either, since a frame refers to a module by its
        // index; damage to the frames alone leaves the modules.
        std::size_t Modules, Frames;
    };
    // Frames are written as index+offset in hex, with "!" behind for the mark, or as *address
    // without a module. "7 after 2" is well formed but has no third frame behind it, so the whole
    // list goes, while "7 after" loses only its own line. The literal with \x01 is split because
    // the b would be read as part of the escape. M1.substr(8) cuts off "Module-1", so that
    // "Module-01" can take its place.
    const std::vector<TCase> Cases = {
        {"whole", Table + "Frames: 3\nFrames-0: 1+29d90! 0+1149\nFrames-1: *7ffd00\n", 2, 3},
        {"a path of another form is left out, its module kept",
         Table + "Module-1-Path: /a\x01"
                 "b\nFrames: 1\nFrames-0: 1+1\n",
         2, 1},
        {"a module missing", "Modules: 2 own 0\n" + M0 + "Frames: 1\nFrames-0: 0+1\n", 0, 0},
        {"modules out of order", "Modules: 2 own 0\n" + M1 + M0, 0, 0},
        {"a module twice", Table + M1, 0, 0},
        {"an own module outside the table", "Modules: 1 own 1\n" + M0, 0, 0},
        {"a count of 0", "Modules: 0 own 0\n", 0, 0},
        {"more modules than a reader takes", "Modules: 257 own 0\n" + M0, 0, 0},
        {"an address of 15 digits",
         "Modules: 1 own 0\nModule-0: 0x000000000001000 0x0000000000001000-0x0000000000002000 - "
         "app\n",
         0, 0},
        {"upper-case digits",
         "Modules: 1 own 0\nModule-0: 0x0000000000001000 0x0000000000001000-0x000000000000200A - "
         "app\n",
         0, 0},
        {"an end before the start",
         "Modules: 1 own 0\nModule-0: 0x0000000000001000 0x0000000000003000-0x0000000000002000 - "
         "app\n",
         0, 0},
        {"a build ID of odd length",
         "Modules: 1 own 0\nModule-0: 0x0000000000001000 0x0000000000001000-0x0000000000002000 abc "
         "app\n",
         0, 0},
        {"a module index with a leading zero",
         "Modules: 2 own 0\n" + M0 + "Module-01" + M1.substr(8), 0, 0},
        {"frames before the table", "Frames: 1\nFrames-0: 0+1\n" + Table, 2, 0},
        {"fewer frames than counted", Table + "Frames: 3\nFrames-0: 0+1 0+2\n", 2, 0},
        {"more frames than counted", Table + "Frames: 1\nFrames-0: 0+1 0+2\n", 2, 0},
        {"a line more after the last", Table + "Frames: 1\nFrames-0: 0+1\nFrames-1: 0+2\n", 2, 0},
        {"frame lines out of order", Table + "Frames: 2\nFrames-1: 0+1\nFrames-0: 0+2\n", 2, 0},
        {"a frame of a module outside the table", Table + "Frames: 1\nFrames-0: 2+1\n", 2, 0},
        {"two spaces between frames", Table + "Frames: 2\nFrames-0: 0+1  0+2\n", 2, 0},
        {"an offset of 17 digits", Table + "Frames: 1\nFrames-0: 0+10000000000000000\n", 2, 0},
        {"an offset with 0x", Table + "Frames: 1\nFrames-0: 0+0x1\n", 2, 0},
        {"an empty offset", Table + "Frames: 1\nFrames-0: 0+\n", 2, 0},
        {"a mark before the frame", Table + "Frames: 1\nFrames-0: !0+1\n", 2, 0},
        {"frames left out after the last",
         Table + "Frames: 2\nFrames-0: 0+1 0+2\nFrames-Left-Out: 7 after 2\n", 2, 0},
        {"frames left out of another form are as if absent",
         Table + "Frames: 2\nFrames-0: 0+1 0+2\nFrames-Left-Out: 7 after\n", 2, 2},
        {"a module line after the frames", Table + "Frames: 1\nFrames-0: 0+1\n" + M1, 0, 0},
        {"a second Modules line is ignored", Table + "Modules: 5 own 4\nFrames: 1\nFrames-0: 1+1\n",
         2, 1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        auto Read = std::make_unique<TReportTrailer>(ReadReportTrailer(Head + Case.Lines));
        EXPECT_EQ(Read->ModuleCount(), Case.Modules);
        EXPECT_EQ(Read->FrameCount(), Case.Frames);
        EXPECT_EQ(Read->Module(), "app") << "the other lines stay";
    }
}

} // namespace
} // namespace quarnel
