// Tests of the report reader's line splitting and of the indexed address search against the
// plain upward walk it replaces.
#include "report/report.h"
#include "support/support.h"

#include <gtest/gtest.h>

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

TEST(TAddressIndex, ReadsKeysInsideWiderRecords) {
    std::vector<TSR> Records = {{9, 9, 100}, {9, 9, 50}, {9, 9, 300}, {9, 9, 200}};
    TAddressIndex Index(reinterpret_cast<const unsigned char*>(Records.data()) +
                            offsetof(TSR, Address),
                        sizeof(TSR), 4, 4);
    EXPECT_EQ(Index.FirstAtOrAbove(60), 0u);
    EXPECT_EQ(Index.FirstAtOrAbove(101), 2u);
    EXPECT_EQ(Index.FirstAtOrAbove(301), 3u);
}

} // namespace
} // namespace quarnel
