// SPDX-License-Identifier: MIT
// Tests of the report reader's line splitting and of report processing against the resolution of
// the parser's value of each line.
#include "quarnel/ioerror.h"
#include "quarnel/numparse.h"
#include "quarnel/report.h"
#include "quarnel/source.h"
#include "quarnel/text.h"
#include "support/failing_source.h"
#include "support/lookup.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace quarnel {
namespace {

std::vector<std::string> SplitLines(const std::string& Bytes, std::size_t Step) {
    test::TPieceSource Source(Bytes, Step);
    TReportReader Reader(Source);
    std::vector<std::string> Lines;
    while (!Reader.AtEnd())
        Lines.push_back(std::string(Reader.ReadLine().View()));
    return Lines;
}

class ReportReader : public test::TPendingErrorTest {};

TEST_F(ReportReader, SplitsLinesAtEveryKindOfLineEnd) {
    const std::string Long300 = std::string(255, 'a') + std::string(45, 'b');
    struct TCase {
        std::string Bytes;
        std::vector<std::string> Lines;
        const char* Reason;
    };
    const std::vector<TCase> Cases = {
        {"", {}, "no bytes: at the end at once"},
        {"a\nb", {"a", "b"}, "a last line without a line end is read"},
        {"a\n", {"a"}, "a line end after the last line makes no extra line"},
        {"a\n\n", {"a", ""}, "two line ends at the end make one empty line"},
        {"a\r\nb\rc\nd", {"a", "b", "c", "d"}, "CR LF, CR and LF"},
        {"a\n\rb", {"a", "", "b"}, "LF then CR is two line ends"},
        {"a\r\r\nb", {"a", "", "b"}, "CR, then CR LF"},
        {Long300 + "\nnext", {std::string(255, 'a'), "next"}, "the rest of a long line is skipped"},
        {"ab\x1a"
         "cd\nef",
         {"ab"},
         "byte 26 ends the line and the report"},
        {"ab\n\x1a\nef", {"ab"}, "byte 26 at the start of a line ends the report"},
        {std::string("a\0b\n", 4), {std::string("a\0b", 3)}, "NUL is an ordinary byte"},
    };
    for (const TCase& Case : Cases)
        for (std::size_t Step :
             {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
            SCOPED_TRACE(std::string(Case.Reason) + ", pieces of " + std::to_string(Step));
            EXPECT_EQ(SplitLines(Case.Bytes, Step), Case.Lines);
        }
}

TEST_F(ReportReader, APendingErrorEndsTheReportAndReadsNothing) {
    test::TPieceSource Source("a\nb\n", 100);
    TReportReader Reader(Source);
    SetIoError(5);
    EXPECT_TRUE(Reader.AtEnd());
    EXPECT_EQ(Reader.ReadLine().View(), "");
    EXPECT_EQ(TakeIoError(), 5);
    EXPECT_EQ(Reader.ReadLine().View(), "a");
}

TEST_F(ReportReader, PeekLineSeesOnlyWholeLinesInTheBuffer) {
    struct TCase {
        std::string Bytes;
        std::size_t Step; // how much the first fill holds
        std::vector<std::string> Peeked;
        const char* Reason;
    };
    const std::vector<TCase> Cases = {
        {"12\r\n34\r\n56", 100, {"12", "34"}, "the last line has no line end yet"},
        {"12\r\n34", 3, {"12"}, "a CR as the buffer's last byte still ends the line"},
        {"12\n34\n", 4, {"12"}, "a line cut by the buffer's end is not seen"},
        {"12\n\x1a"
         "34\n",
         100,
         {"12"},
         "byte 26 ends what can be seen"},
        {"\n\n7\n", 100, {"", "", "7"}, "empty lines"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Reason);
        test::TPieceSource Source(Case.Bytes, Case.Step);
        TReportReader Reader(Source);
        ASSERT_FALSE(Reader.AtEnd()); // fills the buffer
        std::vector<std::string> Peeked;
        ShortText Line;
        for (std::size_t Offset = 0; (Offset = Reader.PeekLine(Offset, Line)) != 0;)
            Peeked.push_back(std::string(Line.View()));
        EXPECT_EQ(Peeked, Case.Peeked);
        // Peeking takes nothing: reading still gives every line from the first.
        EXPECT_EQ(Reader.ReadLine().View(), Case.Peeked.front());
    }
}

// Processes a report of lines of every kind with the map MapBytes, and resolves the parser's
// value of each line on its own; the two outputs must be the same.
void ExpectTheSameAsResolvingEachLine(const std::string& MapBytes, bool WithChains);

TEST(ProcessReport, ResolvesEveryLineAsTheParserReadsItAlsoWhenLookingAhead) {
    // Tables of 5 MB, above the size from which the searches look ahead, and a report of lines of
    // every kind that stay within 32 bits: the processing must write exactly what resolving the
    // parser's value of "$" and each line gives, also where the lookahead parsed the line first.
    test::TSimpleMap Map;
    for (std::uint32_t I = 0; I < 100000; ++I)
        Map.Routines.push_back({"R" + std::to_string(I), I * 0x400 + 0x100});
    for (std::uint32_t I = 0; I < 400000; ++I)
        Map.Records.push_back({0, I, I * 0x100 + 0x120});
    Map.Files = {"f.c"};
    // Without chains, and with a chain of two inlined callers over part of every routine, so
    // that the callers written after a looked-ahead address are checked too.
    TInlineChainsContent Chains;
    Chains.Names = {"Outer", "Middle"};
    Chains.ExtraFiles = {"inl.h"};
    // The holders' names come after the map's 100,000 routines.
    Chains.Calls = {{100000, 0, 7, NoInlineCall}, {100001, 1, 9, 0}};
    for (std::uint32_t I = 0; I < 100000; ++I)
        Chains.Pieces.push_back({I * 0x400 + 0x180, I * 0x400 + 0x300, I % 2});
    for (const std::string& Trailer :
         {std::string(), *EncodeMapTrailer({.InlineChains = EncodeInlineChains(Chains)})})
        ExpectTheSameAsResolvingEachLine(Map.Bytes() + Trailer, !Trailer.empty());
}

void ExpectTheSameAsResolvingEachLine(const std::string& MapBytes, bool WithChains) {
    SCOPED_TRACE(WithChains ? "with chains" : "without chains");
    std::optional<MapTables> Tables = LoadMapFile(std::make_unique<TMemorySource>(MapBytes));
    ASSERT_TRUE(Tables.has_value());
    const TLookup Lookup = test::LookupOf(*Tables);
    ASSERT_TRUE(Lookup.WorthPrefetching());
    EXPECT_EQ(Lookup.Chains.Empty(), !WithChains);

    std::string Report = "Addr:\n";
    std::string Expected;
    {
        test::TConsoleCapture Capture;
        for (const std::string& Line : test::ReportLinesOfEveryKind()) {
            std::int64_t A = ParseSizedNumber(Join(ShortText("$"), Line));
            if (A > std::int64_t{0xFFFFFFFF}) continue;
            ResolveAddress(A, Lookup);
            Report += Line + "\n";
        }
        Expected = Capture.Out;
    }
    EXPECT_EQ(Expected.find("Middle\r\nFile: inl.h, Line: 9\r\nOuter\r\nFile: f.c, Line: 7\r\n") !=
                  std::string::npos,
              WithChains);
    test::TConsoleCapture Got;
    TMemorySource Source(Report);
    TReportReader Reader(Source);
    ProcessReport(Reader, Lookup);
    EXPECT_EQ(Got.Out, Expected);
}

TEST(ProcessReport, GathersTheLinesThatAreNotPlainOffsets) {
    // What the note after the answers is made of: hexadecimal digits (and trailing blanks) of a
    // value up to FFFFFFFF are plain, leading zeros not counting; empty lines are not counted;
    // everything else is, and the first is kept. Over a small map and one large enough for the
    // lookahead, whose path takes its lines from the buffer.
    struct TCase {
        std::string Line;
        bool Plain;
    };
    const std::vector<TCase> Cases = {
        {"180", true},
        {"FFFFFFFF", true},
        {"ffffffff", true},
        {"0000000000000000000000FFFFFFFF", true},
        {"0", true},
        {"105 \t ", true},
        {"", true},
        {"0x417E3", false},
        {"0X10", false},
        {"$10", false},
        {" 180", false},
        {"\t180", false},
        {"  ", false},
        {"1k", false},
        {"104Q", false},
        {"-1", false},
        {"FFFFFFFFFFFFFFFF", false},
        {"12 34", false},
        {std::string("1\0", 2), false},
        {"100000000", false},
    };
    test::TSimpleMap Small;
    Small.Routines = {{"R0", 0x100}, {"R1", 0x200}};
    Small.Records = {{0, 10, 0x100}};
    Small.Files = {"f.c"};
    test::TSimpleMap Large;
    for (std::uint32_t I = 0; I < 400000; ++I)
        Large.Records.push_back({0, I, I * 0x100 + 0x120});
    Large.Files = {"f.c"};
    for (const test::TSimpleMap* Map : {&Small, &Large}) {
        const std::string MapBytes = Map->Bytes();
        std::optional<MapTables> Tables = LoadMapFile(std::make_unique<TMemorySource>(MapBytes));
        ASSERT_TRUE(Tables.has_value());
        const TLookup Lookup = test::LookupOf(*Tables);
        ASSERT_EQ(Lookup.WorthPrefetching(), Map == &Large);
        auto Gathered = [&](const std::string& Report) {
            test::TConsoleCapture Capture;
            TMemorySource Source(Report);
            TReportReader Reader(Source);
            TOddLines Odd;
            ProcessReport(Reader, Lookup, &Odd);
            return Odd;
        };
        std::string All = "Addr:\n";
        for (const TCase& Case : Cases) {
            SCOPED_TRACE("'" + Case.Line + "'" + (Map == &Large ? ", looking ahead" : ""));
            const TOddLines Odd = Gathered("Addr:\n180\n" + Case.Line + "\n105\n");
            EXPECT_EQ(Odd.Count, Case.Plain ? 0u : 1u);
            EXPECT_EQ(Odd.FirstNumber, Case.Plain ? 0u : 3u);
            EXPECT_EQ(Odd.First.View(), Case.Plain ? "" : Case.Line);
            All += Case.Line + "\n";
        }
        // All in one report: the last line, above 32 bits, is counted and ends the reading, so
        // the line after it is not.
        const TOddLines Odd = Gathered(All + "0x1\n");
        EXPECT_EQ(Odd.Count, 13u);
        EXPECT_EQ(Odd.FirstNumber, 9u);
        EXPECT_EQ(Odd.First.View(), "0x417E3");
    }
}

// The build ID a reader finds behind Report's first byte 26, the source handing out pieces of
// Step bytes.
std::string TrailerBuildId(const std::string& Report, std::size_t Step) {
    test::TPieceSource Source(Report, Step);
    TReportReader Reader(Source);
    TReportTrailer Trailer;
    Reader.ReadTrailer(Trailer);
    EXPECT_EQ(Reader.ReadError(), 0);
    return std::string(Trailer.BuildId());
}

TEST_F(ReportReader, FindsTheTrailerBehindTheFirstByte26AndKeepsToItsLimits) {
    const std::string Id = "\x0a\xbc";
    const std::string Lines = "Addr:\n180\n";
    const std::string Long(TReportTrailer::MaxLine - 6, 'v'); // "Note: " and this: 1,024 bytes
    std::string Filler;
    for (std::size_t I = 0; I + 2 < TReportTrailer::MaxLines; ++I)
        Filler += "Note: " + std::to_string(I) + "\n";
    // Lines within every other limit that pass the limit of bytes.
    std::string Bulk;
    while (Bulk.size() < TReportTrailer::MaxBytes)
        Bulk += "Note: " + Long + "\n";
    struct TCase {
        const char* Reason;
        std::string Report;
        std::string BuildId;
    };
    const std::vector<TCase> Cases = {
        {"the form quarnel-mkerr writes", Lines + "\x1A\nTrailer: 1\nBuild-ID: 0abc\nModule: p\n",
         Id},
        {"CR LF lines, upper-case digits", Lines + "\x1A\r\nTrailer: 1\r\nBuild-ID: 0ABC\r\n", Id},
        {"a last line without its line end", Lines + "\x1A\nTrailer: 1\nBuild-ID: 0abc", Id},
        {"unknown names and lines without a name are skipped",
         Lines + "\x1A\nTrailer: 1\nX: y\nno name\nBuild-ID: 0abc\n", Id},
        {"the first byte 26 counts, inside a line too",
         "Addr:\n18\x1A\nTrailer: 1\nBuild-ID: 0abc\n\x1A\nTrailer: 1\nBuild-ID: 11\n", Id},
        {"no byte 26: no trailer", Lines + "Trailer: 1\nBuild-ID: 0abc\n", ""},
        {"the byte 26 not on a line of its own", Lines + "\x1AX\nTrailer: 1\nBuild-ID: 0abc\n", ""},
        {"another version", Lines + "\x1A\nTrailer: 2\nBuild-ID: 0abc\n", ""},
        {"no version line", Lines + "\x1A\nBuild-ID: 0abc\n", ""},
        {"odd length", Lines + "\x1A\nTrailer: 1\nBuild-ID: 0ab\n", ""},
        {"not hex", Lines + "\x1A\nTrailer: 1\nBuild-ID: 0abg\n", ""},
        {"a blank after the digits", Lines + "\x1A\nTrailer: 1\nBuild-ID: 0abc \n", ""},
        {"128 digits", Lines + "\x1A\nTrailer: 1\nBuild-ID: " + std::string(128, 'f') + "\n",
         std::string(64, '\xff')},
        {"130 digits", Lines + "\x1A\nTrailer: 1\nBuild-ID: " + std::string(130, 'f') + "\n", ""},
        {"a repeated name: the first counts",
         Lines + "\x1A\nTrailer: 1\nBuild-ID: 0abc\nBuild-ID: 1111\n", Id},
        {"a repeat of an invalid first is not taken",
         Lines + "\x1A\nTrailer: 1\nBuild-ID: 0\nBuild-ID: 0abc\n", ""},
        {"a line of 1,024 bytes is read",
         Lines + "\x1A\nTrailer: 1\nNote: " + Long + "\nBuild-ID: 0abc\n", Id},
        {"a line of 1,025 bytes ends the trailer",
         Lines + "\x1A\nTrailer: 1\nNote: " + Long + "w\nBuild-ID: 0abc\n", ""},
        {"the 1,024th line is read", Lines + "\x1A\nTrailer: 1\n" + Filler + "Build-ID: 0abc\n",
         Id},
        {"past 256 KiB nothing is read", Lines + "\x1A\nTrailer: 1\n" + Bulk + "Build-ID: 0abc\n",
         ""},
        {"the 1,025th line is not",
         Lines + "\x1A\nTrailer: 1\n" + Filler + "X: 1\nBuild-ID: 0abc\n", ""},
        {"a line of 70,000 bytes is not read to its end",
         Lines + "\x1A\nTrailer: 1\n" + "Build-ID: 0abc" + std::string(70000, '\r') + "\n", ""},
    };
    for (const TCase& Case : Cases) {
        for (std::size_t Step : {std::size_t{1} << 20, std::size_t{7}, std::size_t{1}}) {
            SCOPED_TRACE(std::string(Case.Reason) + ", pieces of " + std::to_string(Step));
            EXPECT_EQ(TrailerBuildId(Case.Report, Step), Case.BuildId);
        }
    }
}

TEST_F(ReportReader, LooksForTheByte26OnlyAsFarAsItIsTold) {
    // The byte 26 is the 12th byte after the header's line.
    const std::string Report = "Addr:\n180\n200000\n\x1A\nTrailer: 1\nBuild-ID: 0abc\n";
    for (std::size_t Step : {std::size_t{1} << 20, std::size_t{3}, std::size_t{1}}) {
        for (const auto& [Within, Found] : std::vector<std::pair<std::uint64_t, bool>>{
                 {0, false}, {11, false}, {12, true}, {UINT64_MAX, true}}) {
            SCOPED_TRACE("within " + std::to_string(Within) + ", pieces of " +
                         std::to_string(Step));
            test::TPieceSource Source(Report, Step);
            TReportReader Reader(Source);
            ASSERT_TRUE(Reader.TakeHeader("Addr:"));
            TReportTrailer Trailer;
            EXPECT_EQ(Reader.ReadTrailer(Trailer, Within), Found);
            EXPECT_EQ(Trailer.BuildId(), Found ? "\x0a\xbc" : "");
            // Not found, it has read exactly as far as it was told.
            if (!Found) {
                EXPECT_EQ(Reader.Taken(), 6 + Within);
            }
        }
    }
}

// A pipe whose writer stays after its bytes: once they are read, no more come, and a read would
// wait for ever.
class TStayingSource final : public TByteSource {
  public:
    explicit TStayingSource(std::string Bytes) : Bytes(std::move(Bytes)) {}
    std::int64_t Read(char* Destination, std::size_t Count, int&) override {
        EXPECT_LT(Position, Bytes.size()) << "a read that would wait for ever";
        const std::size_t Step = std::min(Count, Bytes.size() - Position);
        std::memcpy(Destination, Bytes.data() + Position, Step);
        Position += Step;
        return static_cast<std::int64_t>(Step);
    }
    std::int64_t Size() const override { return -1; }
    bool Ready(int) override { return Position < Bytes.size(); }

  private:
    std::string Bytes;
    std::size_t Position = 0;
};

TEST_F(ReportReader, APipesTrailerIsReadAsFarAsItCameAndALineItDidNotEndDoesNotCount) {
    struct TCase {
        std::string Report;
        std::string BuildId;
    };
    for (const TCase& Case : {TCase{"Addr:\n180\n\x1A", ""},
                              TCase{"Addr:\n180\n\x1A\nTrailer: 1\nBuild-ID: 0abc\n", "\x0a\xbc"},
                              TCase{"Addr:\n180\n\x1A\nTrailer: 1\nBuild-ID: 0abc", ""}}) {
        SCOPED_TRACE(Case.Report);
        TStayingSource Source(Case.Report);
        TReportReader Reader(Source);
        TReportTrailer Trailer;
        EXPECT_TRUE(Reader.ReadTrailer(Trailer));
        EXPECT_EQ(Trailer.BuildId(), Case.BuildId);
        EXPECT_EQ(Reader.ReadError(), 0);
    }
}

TEST_F(ReportReader, AFailedReadOfTheTrailerIsAReadErrorAndGivesNoBuildId) {
    const std::string Report = "Addr:\n180\n\x1A\nTrailer: 1\nBuild-ID: 0abc\n";
    for (std::size_t FailAt : {std::size_t{3}, std::size_t{12}, Report.size() - 3}) {
        SCOPED_TRACE(FailAt);
        TFailingSource Source(Report, FailAt, TFailingSource::TFailure::Error);
        TReportReader Reader(Source);
        TReportTrailer Trailer;
        Reader.ReadTrailer(Trailer);
        EXPECT_EQ(Reader.ReadError(), EIO);
        EXPECT_EQ(Trailer.BuildId(), "");
        EXPECT_EQ(TakeIoError(), EIO);
    }
}

TEST_F(ReportReader, RewindsToTheFirstByteWhereTheSourceCanBeReadTwice) {
    // As quarnel reads a report file: the trailer first, then the lines from the start.
    const std::string Report = "Addr:\n180\n\x1A\nTrailer: 1\nBuild-ID: 0abc\n";
    TMemorySource Source(Report);
    TReportReader Reader(Source);
    TReportTrailer Trailer;
    Reader.ReadTrailer(Trailer);
    EXPECT_EQ(Trailer.BuildId(), "\x0a\xbc");
    ASSERT_EQ(Reader.Rewind(), 0);
    EXPECT_TRUE(Reader.TakeHeader("Addr:"));
    EXPECT_EQ(Reader.ReadLine().View(), "180");
    EXPECT_TRUE(Reader.AtEnd());
    EXPECT_EQ(Reader.Taken(), 10u);
    // A source read once is left as it is.
    test::TPieceSource Pipe(Report, 3);
    TReportReader Piped(Pipe);
    EXPECT_TRUE(Piped.TakeHeader("Addr:"));
    EXPECT_EQ(Piped.Rewind(), ESPIPE);
    EXPECT_EQ(Piped.ReadLine().View(), "180");
    EXPECT_EQ(Piped.ReadError(), 0);
}

} // namespace
} // namespace quarnel
