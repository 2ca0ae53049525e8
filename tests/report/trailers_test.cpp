// SPDX-License-Identifier: MIT
// The trailers' round trip: every value a trailer's writer takes, its reader gives back, and what
// a writer refuses is what its reader would drop.
#include "quarnel/mapfile.h"
#include "quarnel/reporttrailer.h"
#include "quarnel/source.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarnel {
namespace {

// A trailer's value and what each writer does with it.
struct TValueCase {
    const char* What;
    std::string Value;
    bool MapTakes;
    bool ReportTakes;
};

// The module names at the edges of the rules both readers keep.
const std::vector<TValueCase>& ModuleCases() {
    static const std::vector<TValueCase> Cases = {
        {"one byte", "a", true, true},
        {"255 bytes", std::string(255, 'm'), true, true},
        {"255 bytes of three-byte characters",
         [] {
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
    static const std::string Tables = EncodeMapFile({});
    return LoadMapFile(std::make_unique<TMemorySource>(Tables + Trailer));
}

TEST(MapTrailerRoundTrip, GivesBackEveryValueItWritesAndRefusesWhatTheLoaderDrops) {
    const std::string Chains("\x01\x00\x00\x00\x00", 5);
    for (const bool IsModule : {true, false}) {
        for (const TValueCase& Case : IsModule ? ModuleCases() : BuildIdCases()) {
            SCOPED_TRACE(std::string(IsModule ? "module: " : "build ID: ") + Case.What);
            TMapTrailerFields Fields{.InlineChains = Chains};
            (IsModule ? Fields.Module : Fields.BuildId) = Case.Value;
            TTrailerField Refused = TTrailerField::None;
            const std::optional<std::string> Written = EncodeMapTrailer(Fields, &Refused);
            ASSERT_EQ(Written.has_value(), Case.MapTakes);
            if (Written) {
                EXPECT_EQ(Refused, TTrailerField::None);
                const std::optional<MapTables> Tables = LoadTrailer(*Written);
                ASSERT_TRUE(Tables.has_value());
                const TMapTrailer& Read = Tables->Trailer;
                EXPECT_EQ(IsModule ? Read.Module() : Read.BuildId(), Case.Value);
                EXPECT_EQ(IsModule ? Read.BuildId() : Read.Module(), "");
                EXPECT_EQ(Read.InlineChains(), Chains);
                const std::optional<TMapTrailer> Again =
                    ReadMapTrailer(EncodeMapFile({}) + *Written);
                ASSERT_TRUE(Again.has_value());
                EXPECT_EQ(IsModule ? Again->Module() : Again->BuildId(), Case.Value);
                continue;
            }
            EXPECT_EQ(Refused, IsModule ? TTrailerField::Module : TTrailerField::BuildId);
            // Written anyway, section by section, the loader drops it and keeps the rest.
            const std::optional<MapTables> Tables = LoadTrailer(EncodeMapTrailerSections(
                {{static_cast<std::uint16_t>(IsModule ? 2 : 1), Case.Value}, {3, Chains}}));
            ASSERT_TRUE(Tables.has_value());
            EXPECT_EQ(IsModule ? Tables->Trailer.Module() : Tables->Trailer.BuildId(), "");
            EXPECT_EQ(Tables->Trailer.InlineChains(), Chains);
        }
    }
}

TEST(ReportTrailerRoundTrip, GivesBackEveryValueItWritesAndRefusesWhatTheReaderDrops) {
    const std::string Report = "Addr:\n00001139\n";
    for (const bool IsModule : {true, false}) {
        for (const TValueCase& Case : IsModule ? ModuleCases() : BuildIdCases()) {
            SCOPED_TRACE(std::string(IsModule ? "module: " : "build ID: ") + Case.What);
            // The other field is there too, so that a value that broke its line would show.
            TReportTrailerFields Fields{"\xAB\xCD", "prog"};
            (IsModule ? Fields.Module : Fields.BuildId) = Case.Value;
            TTrailerField Refused = TTrailerField::None;
            const std::optional<std::string> Written = EncodeReportTrailer(Fields, &Refused);
            ASSERT_EQ(Written.has_value(), Case.ReportTakes);
            if (Written) {
                EXPECT_EQ(Refused, TTrailerField::None);
                const TReportTrailer Read = ReadReportTrailer(Report + *Written);
                EXPECT_EQ(Read.Module(), Fields.Module);
                EXPECT_EQ(Read.BuildId(), Fields.BuildId);
                // Fed in pieces of one byte, as a report read from a pipe arrives.
                TReportTrailer Fed;
                for (const char Byte : Written->substr(1))
                    Fed.Feed(std::string_view(&Byte, 1));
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
            const TReportTrailer Read = ReadReportTrailer(
                Report + "\x1A\nTrailer: 1\nModule: " + Case.Value + "\nBuild-ID: abcd\n");
            EXPECT_EQ(Read.Module(), "");
        }
    }
}

TEST(ReportTrailerRoundTrip, AnEmptyFieldIsLeftOutAndTheOtherKept) {
    EXPECT_EQ(EncodeReportTrailer({}), "\x1A\nTrailer: 1\n");
    EXPECT_EQ(EncodeReportTrailer({.BuildId = std::string_view("\x00\xff", 2)}),
              std::string("\x1A\nTrailer: 1\nBuild-ID: 00ff\n"));
    const TReportTrailer Read = ReadReportTrailer(*EncodeReportTrailer({.Module = "m"}));
    EXPECT_EQ(Read.BuildId(), "");
    EXPECT_EQ(Read.Module(), "m");
}

// A Left-Out line's value and what the reader takes of it; nothing where it breaks the form.
struct TLeftOutCase {
    const char* Value;
    std::optional<TLeftOut> Read;
};

TEST(ReportTrailerRoundTrip, LeftOutGivesBackWhatItWritesAndIsAbsentWhenBroken) {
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
        const std::string Report = std::string("Addr:\n1139\n\x1A\nTrailer: 1\nLeft-Out: ") +
                                   Case.Value + "\nModule: prog\nLeft-Out: 2 after 1\n";
        const TReportTrailer Read = ReadReportTrailer(Report);
        EXPECT_EQ(Read.LeftOut(), Case.Read) << "the first line counts, broken or not";
        EXPECT_EQ(Read.Module(), "prog") << "a broken line leaves the others";
        if (!Case.Read || Case.Read->Count == 0) continue;
        // What the reader takes, the writer writes, and the reader gives back.
        const std::optional<std::string> Written =
            EncodeReportTrailer({.Module = "prog", .LeftOut = *Case.Read});
        ASSERT_TRUE(Written.has_value());
        EXPECT_EQ(ReadReportTrailer(*Written).LeftOut(), Case.Read);
        EXPECT_EQ(ReadReportTrailer(*Written).Module(), "prog");
    }
    // Nothing left out writes no line; frames left out after line 0 the reader would drop.
    EXPECT_EQ(EncodeReportTrailer({.Module = "m"}), "\x1A\nTrailer: 1\nModule: m\n");
    EXPECT_EQ(EncodeReportTrailer({.Module = "m", .LeftOut = {3, 2}}),
              "\x1A\nTrailer: 1\nModule: m\nLeft-Out: 3 after 2\n");
    TTrailerField Refused = TTrailerField::None;
    EXPECT_EQ(EncodeReportTrailer({.Module = "m", .LeftOut = {3, 0}}, &Refused), std::nullopt);
    EXPECT_EQ(Refused, TTrailerField::LeftOut);
    EXPECT_EQ(ReadReportTrailer("Addr:\n1139\n").LeftOut(), std::nullopt);
}

} // namespace
} // namespace quarnel
