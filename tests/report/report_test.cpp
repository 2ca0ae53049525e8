// Tests of the report reader's line splitting, of the indexed address search against the plain
// upward walk it replaces, and of report processing against the number parser it short-cuts.
#include "numparse/numparse.h"
#include "report/report.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace quarnel {
namespace {

std::vector<std::string> SplitLines(const std::string& Bytes, std::size_t Step) {
    TReportReader Reader(std::make_unique<test::TPieceSource>(Bytes, Step));
    std::vector<std::string> Lines;
    while (!Reader.AtEnd())
        Lines.push_back(std::string(Reader.ReadLine().View()));
    return Lines;
}

TEST(TReportReader, SplitsLinesAtEveryKindOfLineEnd) {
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

TEST(TReportReader, APendingErrorEndsTheReportAndReadsNothing) {
    TReportReader Reader(std::make_unique<test::TPieceSource>("a\nb\n", 100));
    SetIoError(5);
    EXPECT_TRUE(Reader.AtEnd());
    EXPECT_EQ(Reader.ReadLine().View(), "");
    TakeIoError();
    EXPECT_EQ(Reader.ReadLine().View(), "a");
}

TEST(TReportReader, PeekLineSeesOnlyWholeLinesInTheBuffer) {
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
        TReportReader Reader(std::make_unique<test::TPieceSource>(Case.Bytes, Case.Step));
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

// The walk the index must agree with: the first entry at or above A, else the last one.
std::uint32_t WalkUp(const std::vector<std::uint32_t>& Keys, std::uint32_t Count, std::int64_t A) {
    for (std::uint32_t I = 0; I < Count; ++I) {
        std::int64_t Key = I < Keys.size() ? std::int64_t{Keys[I]} : 0;
        if (Key >= A) return I;
    }
    return Count - 1;
}

TEST(TAddressIndex, AgreesWithTheUpwardWalkOnEveryKindOfTable) {
    std::mt19937 Random(20261221);
    auto Uniform = [&](std::uint32_t Low, std::uint32_t High) {
        return std::uniform_int_distribution<std::uint32_t>(Low, High)(Random);
    };
    struct TShape {
        const char* Name;
        std::function<std::vector<std::uint32_t>(std::uint32_t)> Make;
        std::uint32_t Tail; // claimed entries past the stored ones
    };
    const std::vector<TShape> Shapes = {
        {"rising",
         [&](std::uint32_t N) {
             std::vector<std::uint32_t> K(N);
             std::uint32_t A = Uniform(0, 50);
             for (auto& Key : K)
                 Key = A += Uniform(1, 40);
             return K;
         },
         0},
        {"unsorted",
         [&](std::uint32_t N) {
             std::vector<std::uint32_t> K(N);
             for (auto& Key : K)
                 Key = Uniform(0, 4000);
             return K;
         },
         0},
        {"duplicates and plateaus",
         [&](std::uint32_t N) {
             std::vector<std::uint32_t> K(N);
             std::uint32_t A = 0;
             for (auto& Key : K)
                 Key = A += Uniform(0, 1) * Uniform(0, 30);
             return K;
         },
         0},
        {"falling",
         [&](std::uint32_t N) {
             std::vector<std::uint32_t> K(N);
             std::uint32_t A = 5000;
             for (auto& Key : K)
                 Key = A -= Uniform(0, 3);
             return K;
         },
         0},
        {"extremes",
         [&](std::uint32_t N) {
             std::vector<std::uint32_t> K(N);
             for (auto& Key : K)
                 Key = Uniform(0, 1) ? 0xFFFFFFFFu : 0u;
             return K;
         },
         0},
        {"rising with a zero tail",
         [&](std::uint32_t N) {
             std::vector<std::uint32_t> K(N);
             std::uint32_t A = 0;
             for (auto& Key : K)
                 Key = A += Uniform(1, 40);
             return K;
         },
         7},
        {"only a zero tail", [&](std::uint32_t) { return std::vector<std::uint32_t>(); }, 3},
    };
    for (const TShape& Shape : Shapes)
        for (std::uint32_t N : {0u, 1u, 2u, 15u, 16u, 17u, 33u, 255u, 256u, 257u, 1000u, 4099u}) {
            std::vector<std::uint32_t> Keys = Shape.Make(N);
            const auto Stored = static_cast<std::uint32_t>(Keys.size());
            const std::uint32_t Count = Stored + Shape.Tail;
            if (Count == 0) continue;
            SCOPED_TRACE(std::string(Shape.Name) + ", " + std::to_string(Stored) + " entries");
            TAddressIndex Index(Keys.data(), sizeof(std::uint32_t), Stored, Count);
            std::vector<std::int64_t> Probes = {INT64_MIN,  -1,         0,           1,
                                                0xFFFFFFFE, 0xFFFFFFFF, 0x100000000, INT64_MAX};
            for (std::uint32_t Key : Keys) {
                Probes.push_back(Key);
                Probes.push_back(std::int64_t{Key} - 1);
                Probes.push_back(std::int64_t{Key} + 1);
            }
            for (int I = 0; I < 200; ++I)
                Probes.push_back(Uniform(0, 6000));
            for (std::int64_t A : Probes)
                ASSERT_EQ(Index.FirstAtOrAbove(A), WalkUp(Keys, Count, A)) << "A = " << A;
        }
}

TEST(TAddressIndex, AgreesOnTablesDeepEnoughForSeveralLevels) {
    // Past 16 * 16 * 16 entries the tree has levels above its lowest; the reference here is the
    // running maximum searched by bisection, checked against the walk on the small tables above.
    std::mt19937 Random(7);
    for (std::uint32_t N : {4097u, 65537u, 1200000u}) {
        for (bool Rising : {true, false}) {
            std::vector<std::uint32_t> Keys(N);
            std::uint32_t A = 0;
            for (auto& Key : Keys)
                Key = Rising ? A += Random() % 8 : static_cast<std::uint32_t>(Random() % 50000000);
            SCOPED_TRACE(std::to_string(N) + (Rising ? " rising" : " unsorted") + " entries");
            std::vector<std::uint32_t> Running(N);
            std::uint32_t Max = 0;
            for (std::uint32_t I = 0; I < N; ++I)
                Running[I] = Max = std::max(Max, Keys[I]);
            TAddressIndex Index(Keys.data(), sizeof(std::uint32_t), N, N);
            for (int I = 0; I < 20000; ++I) {
                auto Probe = static_cast<std::int64_t>(Random() % (std::uint64_t{Max} + 2));
                auto Found =
                    std::lower_bound(Running.begin(), Running.end(), Probe,
                                     [](std::uint32_t K, std::int64_t P) { return K < P; });
                auto Expected = static_cast<std::uint32_t>(
                    Found == Running.end() ? N - 1 : Found - Running.begin());
                ASSERT_EQ(Index.FirstAtOrAbove(Probe), Expected) << "A = " << Probe;
            }
        }
    }
}

TEST(TAddressIndex, ReadsKeysInsideWiderRecords) {
    std::vector<TSR> Records = {{9, 9, 100}, {9, 9, 50}, {9, 9, 300}, {9, 9, 200}};
    TAddressIndex Index(reinterpret_cast<const unsigned char*>(Records.data()) +
                            offsetof(TSR, Address),
                        sizeof(TSR), 4, 4);
    EXPECT_EQ(Index.FirstAtOrAbove(60), 0u);
    EXPECT_EQ(Index.FirstAtOrAbove(101), 2u);
    EXPECT_EQ(Index.FirstAtOrAbove(301), 3u);
}

// Collects what is written to standard output.
class TCollectingSink final : public TByteSink {
  public:
    int Write(const char* Bytes, std::size_t Count) override {
        Written.append(Bytes, Count);
        return 0;
    }
    std::string Written;
};

TEST(ProcessReport, ResolvesEveryLineAsTheParserReadsIt) {
    // Report lines of every kind against the parser's own value of "$" and the line; the
    // processing reads the common lines without the parser and must not differ by a byte.
    test::TSimpleMap Map;
    for (std::uint32_t I = 0; I < 64; ++I) {
        Map.Routines.push_back({"R" + std::to_string(I), I * 0x40 + 0x100});
        Map.Lines.push_back({0, I, I * 0x40 + 0x120});
    }
    Map.Files = {"f.c"};
    const std::string MapBytes = Map.Bytes();
    std::optional<MapTables> Tables = LoadMapFile(std::make_unique<TMemorySource>(MapBytes));
    ASSERT_TRUE(Tables.has_value());
    const TLookup Lookup(*Tables);

    std::mt19937 Random(11);
    const std::string Alphabet = "0123456789abcdefABCDEFxXkKmMgGtT $%&-+\t\x01";
    std::vector<std::string> Lines = {"0",
                                      "00000000",
                                      "FFFFFFFF",
                                      "ffffffff",
                                      "0000000000001234",
                                      "FFFFFFFFFFFFFFFF",
                                      "8000000000000000",
                                      "00000000000000001",
                                      "1K",
                                      "12 M",
                                      " 180",
                                      "180 ",
                                      "",
                                      "0x10",
                                      "$10",
                                      "-1"};
    for (int I = 0; I < 3000; ++I) {
        std::string Line;
        for (std::size_t Length = Random() % 20; Length != 0; --Length)
            Line += Random() % 4 != 0 ? "0123456789ABCDEF"[Random() % 16]
                                      : Alphabet[Random() % Alphabet.size()];
        Lines.push_back(Line);
    }
    for (const std::string& Line : Lines) {
        SCOPED_TRACE("line '" + Line + "'");
        std::int64_t A = ParseSizedNumber(Join(ShortText("$"), Line));
        TCollectingSink Expected, Got;
        SetConsoleSink(&Expected);
        if (A <= std::int64_t{0xFFFFFFFF}) ResolveAddress(A, Lookup);
        SetConsoleSink(&Got);
        const std::string Report = "Addr:\n" + Line + "\n";
        TReportReader Reader(std::make_unique<TMemorySource>(Report));
        ProcessReport(Reader, Lookup);
        SetConsoleSink(nullptr);
        ASSERT_EQ(Got.Written, Expected.Written);
    }
}

} // namespace
} // namespace quarnel
