// SPDX-License-Identifier: MIT
// End-to-end runs at the limits: a large map under capped address space, maps whose counts claim
// the largest tables in a few bytes, and maps of more than 4 GiB made of a small map and a hole.
#include "fault.h"

#include "quarnel/mapfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace quarnel::test {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1024} * 1024;

// Runs quarnel on EX in Dir with the address space capped at Cap bytes (0: not capped) and a
// generous bound on processor time.
TRunResult RunCapped(const TTempDir& Dir, std::uint64_t Cap) {
    TRunOptions Options;
    Options.WorkDir = Dir.Path();
    Options.Arguments = {"EX"};
    Options.BeforeExec = [Cap] {
        if (Cap != 0) LimitOrDie(RLIMIT_AS, Cap);
        LimitProcessorTime();
    };
    return quarnel::test::Run(Options);
}

// Little memory: the tool itself starts in about 8 MiB of address space.
std::uint64_t SmallCap() {
    return CapsAllowed() ? 32 * MiB : 0;
}

// 4,000,000 line records, 48 MB of table, in EX of Dir. Record i is line i + 1 at 1000 + 16 i.
void WriteLargeMap(const TTempDir& Dir) {
    constexpr std::uint32_t Records = 4000000;
    TMapBytes Map;
    Map.Count(3).Name("R0").Name("R1").Name("R2").U32(0x1000).U32(0x100000).U32(0x4000000);
    Map.Count(Records);
    for (std::uint32_t I = 0; I < Records; ++I)
        Map.Record(0, I + 1, 0x1000 + 16 * I);
    Map.Count(1).Name("big.c");
    Dir.Write("EX.MPP", Map.Bytes());
    Dir.Write("EX.ERR", "Addr:\n1008\n200000\nFFFFFFFF\n");
}

// How a run under an address-space cap may end: before the tool runs at all (the dynamic loader's
// failure, 127, or the exec refused, the child's 122 of Run), with run-time error 203 while the
// map loads, or with the whole job done.
enum class TOutcome { NotStarted, OutOfMemory, Whole };

// Runs EX of Dir under Cap and checks that it ends in one of the outcomes, Whole being the
// output of the whole job.
TOutcome RunUnder(const TTempDir& Dir, std::uint64_t Cap, const std::string& Whole) {
    const std::string Loading = std::string(Banner) + " * Loading MPP file\r\n";
    SCOPED_TRACE("address space capped at " + std::to_string(Cap / 1024) + " KiB");
    TRunResult Result = RunCapped(Dir, Cap);
    EXPECT_EQ(Result.Signal, 0) << "a crash";
    if (Result.Status == 0) {
        EXPECT_EQ(Result.Out, Whole);
        EXPECT_EQ(Result.Err, "");
        return TOutcome::Whole;
    }
    if (Result.Status == 203) {
        EXPECT_EQ(Result.Out, Loading) << "run-time error 203 belongs to the loading and ends it";
        EXPECT_TRUE(IsRunErrorReport(Result.Err, 203));
        return TOutcome::OutOfMemory;
    }
    EXPECT_TRUE(Result.Status == 127 || Result.Status == 122)
        << Result.Status << ": " << Result.Err;
    EXPECT_EQ(Result.Out, "") << "nothing of the tool ran";
    return TOutcome::NotStarted;
}

// Runs the large map under Cap, which leaves room for the tool to start; returns whether the
// job was done.
bool CompletesUnder(const TTempDir& Dir, std::uint64_t Cap) {
    const std::string Whole = std::string(LoadedPrologue) + "R0\r\nFile: big.c, Line: 2\r\n"
                                                            "R1\r\nFile: big.c, Line: 130817\r\n"
                                                            "R1\r\nFile: big.c, Line: 4000000\r\n";
    TOutcome Outcome = RunUnder(Dir, Cap, Whole);
    EXPECT_NE(Outcome, TOutcome::NotStarted);
    return Outcome == TOutcome::Whole;
}

TEST(AddressSpaceLimit, ALargeMapLoadsWholeOrEndsWithRunTimeError203) {
    if (!CapsAllowed()) GTEST_SKIP() << "address-space caps are off in this build or run";
    // The table alone needs 46 MiB: 16 and 40 can't hold it, 64 and more hold the whole job.
    TTempDir Dir;
    WriteLargeMap(Dir);
    struct TCase {
        std::uint64_t Cap;
        bool Completes;
    };
    for (TCase Case :
         {TCase{16, false}, TCase{40, false}, TCase{64, true}, TCase{128, true}, TCase{1024, true}})
        EXPECT_EQ(CompletesUnder(Dir, Case.Cap * MiB), Case.Completes);
}

TEST(AddressSpaceLimit, JustBelowTheCapThatHoldsTheWholeJobTheLoadingFails) {
    if (!CapsAllowed()) GTEST_SKIP() << "address-space caps are off in this build or run";
    // Finds the smallest cap, in steps of 128 KiB, under which the job completes, and then
    // checks every step in the 4 MiB below it: where the whole job does not fit, memory must
    // run out while loading, not later.
    constexpr std::uint64_t Step = std::uint64_t{128} * 1024;
    TTempDir Dir;
    WriteLargeMap(Dir);
    std::uint64_t Low = 16 * MiB / Step, High = 1024 * MiB / Step;
    ASSERT_FALSE(CompletesUnder(Dir, Low * Step));
    ASSERT_TRUE(CompletesUnder(Dir, High * Step));
    while (High - Low > 1) {
        std::uint64_t Middle = (Low + High) / 2;
        (CompletesUnder(Dir, Middle * Step) ? High : Low) = Middle;
    }
    for (std::uint64_t Below = 1; Below <= 32; ++Below)
        EXPECT_FALSE(CompletesUnder(Dir, (High - Below) * Step));
}

TEST(AddressSpaceLimit, FromTheStartOnEveryLimitEndsInTheWholeJobOrInRunTimeError203) {
    if (!CapsAllowed()) GTEST_SKIP() << "address-space caps are off in this build or run";
    // Caps in steps of 32 KiB from where the dynamic loader can't even map the C library, up
    // through the loading of a map of 2.4 MB, to 2 MiB past the first cap that holds the whole
    // job. Below main only the loader's own failure (127) or a refused exec may be seen; from
    // main on, the run does all of its job or ends in 203 while loading, never in an abort, a
    // signal or a 203 after " * MPP file loaded".
    constexpr std::uint64_t Step = std::uint64_t{32} * 1024;
    TTempDir Dir;
    TMapBytes Map;
    Map.Count(20000);
    for (std::uint32_t I = 0; I < 20000; ++I)
        Map.Name("R" + std::to_string(I));
    for (std::uint32_t I = 0; I < 20000; ++I)
        Map.U32(0x1000 + 160 * I);
    Map.Count(200000);
    for (std::uint32_t I = 0; I < 200000; ++I)
        Map.Record(0, I + 1, 0x1000 + 16 * I);
    Map.Count(1).Name("big.c");
    Dir.Write("EX.MPP", Map.Bytes());
    Dir.Write("EX.ERR", "Addr:\n1008\n2000\nFFFFFFFF\n");
    const std::string Whole = std::string(LoadedPrologue) +
                              "R0\r\nFile: big.c, Line: 2\r\n"
                              "R25\r\nFile: big.c, Line: 257\r\n"
                              "R19998\r\nFile: big.c, Line: 200000\r\n";
    int BeforeMain = 0, OutOfMemory = 0;
    std::uint64_t FirstWhole = 0;
    for (std::uint64_t Cap = 2 * MiB; Cap <= 256 * MiB && !HasFailure(); Cap += Step) {
        if (FirstWhole != 0 && Cap > FirstWhole + 2 * MiB) break;
        switch (RunUnder(Dir, Cap, Whole)) {
        case TOutcome::Whole:
            if (FirstWhole == 0) FirstWhole = Cap;
            break;
        case TOutcome::OutOfMemory:
            ++OutOfMemory;
            break;
        case TOutcome::NotStarted:
            EXPECT_EQ(FirstWhole, 0u)
                << "a run at " << Cap / 1024 << " KiB did not start, above one that did its job";
            ++BeforeMain;
            break;
        }
    }
    EXPECT_NE(FirstWhole, 0u) << "no cap held the whole job";
    EXPECT_GT(BeforeMain, 0) << "the sweep did not begin below the start";
    EXPECT_GT(OutOfMemory, 0) << "the sweep did not cross the loading";
}

TEST(HugeCounts, CountsOfTheLargestTablesInAFewBytesNeedLittleMemory) {
    // Only what the file delivers is held: every entry past it reads as zero or absent, so the
    // searches end on the last entry of 2,147,483,647 without walking them. Absent names and
    // missing line records are shown as "??" and line 0.
    const std::string Unknown = "File: ??, Line: 0\r\n";
    struct TCase {
        std::string Map;
        std::string Results;
        const char* Reason;
    };
    const std::vector<TCase> Cases = {
        {TMapBytes().Count(0x7FFFFFFF).Count(0x7FFFFFFF).Count(0x7FFFFFFF).Bytes(),
         // Name 0's length byte is 0xFF and its text is missing: 255 zero bytes, never shown.
         // The routine before the last one is absent.
         Unknown + "??\r\n" + Unknown + "??\r\n" + Unknown,
         "all three counts in 12 bytes: the first one claims the symbols"},
        {TMapBytes().Count(0).Count(0x7FFFFFFF).Count(0x7FFFFFFF).Bytes(),
         Unknown + Unknown + Unknown,
         "the line count claims everything; its first record is cut, so all are zero"},
        {TMapBytes().Count(0).Count(0).Count(0x7FFFFFFF).Name("f.c").Bytes(),
         Unknown + Unknown + Unknown, "the file count claims everything"},
        {TMapBytes().Count(1).Name("R").U32(0x10).Count(0x7FFFFFFF).Record(0, 7, 0x20).Bytes(),
         // One routine never gives a routine line; record 0 (at 20) answers 0 and 1, and the last
         // of the zero records answers FFFFFFFF.
         "File: ??, Line: 7\r\nFile: ??, Line: 7\r\nFile: ??, Line: 0\r\n",
         "one real record before 2,147,483,646 zero ones"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Reason);
        TTempDir Dir;
        Dir.Write("EX.MPP", Case.Map);
        Dir.Write("EX.ERR", "Addr:\n0\n1\nFFFFFFFF\n");
        TRunResult Result = RunCapped(Dir, SmallCap());
        EXPECT_EQ(Result.Signal, 0);
        EXPECT_EQ(Result.Status, 0);
        EXPECT_EQ(Result.Out, std::string(LoadedPrologue) + Case.Results);
        EXPECT_EQ(Result.Err, "");
    }
}

TEST(HugeFile, AMapFollowedByAHoleLoadsAsTheMapItBeginsWith) {
    // Sizes around the 2 GiB and 4 GiB marks: a size kept in 32 bits would shrink 4 GiB + 3
    // to 3 bytes, and one kept signed would turn 2 GiB negative. The hole takes no disk.
    const std::string Expected = std::string(LoadedPrologue) + std::string(ExampleResults);
    constexpr std::uint64_t GiB = 1024 * MiB;
    for (std::uint64_t Size :
         {2 * GiB - 1, 2 * GiB, 4 * GiB - 1, 4 * GiB, 4 * GiB + 3, 6 * GiB + 7}) {
        SCOPED_TRACE("map of " + std::to_string(Size) + " bytes");
        TTempDir Dir;
        WriteExample(Dir);
        ASSERT_EQ(::truncate(Dir.File("EX.MPP").c_str(), static_cast<off_t>(Size)), 0);
        TRunResult Result = RunCapped(Dir, SmallCap());
        EXPECT_EQ(Result.Signal, 0);
        EXPECT_EQ(Result.Status, 0);
        EXPECT_EQ(Result.Out, Expected);
        EXPECT_EQ(Result.Err, "");
    }
}

TEST(HugeFile, ASectionPassedOverCostsNothingOfItsLength) {
    // A trailer section of 1 GiB and one of 3.75 GiB, holes that take no disk: of an unknown tag,
    // or chains whose first byte is no version this reader knows. Each is judged by its head and
    // passed over, never copied, so the run fits in far less memory than the section.
    if (!CapsAllowed()) GTEST_SKIP() << "address-space caps are off in this build or run";
    constexpr std::uint64_t GiB = 1024 * MiB;
    const std::string Expected = std::string(LoadedPrologue) + std::string(ExampleResults);
    const std::string Map = ExampleMap().Bytes();
    const std::string Head("QRNLTRL\x1A\x01", 9); // the trailer's magic and version
    for (std::uint64_t Length : {GiB, 3 * GiB + 768 * MiB}) {
        for (std::uint16_t Tag :
             {std::uint16_t{3}, std::uint16_t{9}}) { // the chains, an unknown tag
            SCOPED_TRACE("tag " + std::to_string(Tag) + ", " + std::to_string(Length) + " bytes");
            TTempDir Dir;
            Dir.Write("EX.ERR", ExampleReport);
            std::string Section = Head;
            for (int Shift = 0; Shift < 16; Shift += 8)
                Section.push_back(static_cast<char>(Tag >> Shift));
            for (int Shift = 0; Shift < 32; Shift += 8)
                Section.push_back(static_cast<char>(Length >> Shift));
            const std::string End("\0\0\0\0\0\0", 6);
            const std::string Path = Dir.File("EX.MPP");
            const int Fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(Fd, 0);
            const std::string Front = Map + Section;
            const auto Back = static_cast<off_t>(Front.size() + Length);
            EXPECT_EQ(::write(Fd, Front.data(), Front.size()), static_cast<ssize_t>(Front.size()));
            EXPECT_EQ(::pwrite(Fd, End.data(), End.size(), Back), 6);
            ::close(Fd);
            TRunResult Result = RunCapped(Dir, 1536 * MiB);
            EXPECT_EQ(Result.Signal, 0);
            EXPECT_EQ(Result.Status, 0);
            EXPECT_EQ(Result.Out, Expected);
            EXPECT_EQ(Result.Err, "");
        }
    }
}

} // namespace
} // namespace quarnel::test
