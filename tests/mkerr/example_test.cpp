// SPDX-License-Identifier: MIT
// The README's walk-through of quarnel-mkerr: the divide example's core file and its sanitizer
// trace both lead quarnel to the lines the README shows.
#include "chain_run.h"
#include "quarnel/reporttrailer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

namespace quarnel::test {
namespace {

// The sanitizer test appends "-asan" to this path to get its own build of the same program.
const std::string Divide = std::string(CHAIN_OUT) + "/divide";

struct TLine {
    std::string Routine;
    unsigned Line;
};

// Got holds the innermost frame first, so a caller follows the routine it called.
void ExpectWalkThrough(const std::vector<TResolved>& Got) {
    const std::vector<TLine> Expected = {{"Quotient", 11}, {"PrintAll", 17}, {"main", 21}};
    // The extra one is _start. A wrong count returns here, which keeps Got[I] and Got.back() below
    // within range.
    ASSERT_EQ(Got.size(), Expected.size() + 1);
    for (std::size_t I = 0; I < Expected.size(); ++I) {
        EXPECT_EQ(Got[I].Routine, Expected[I].Routine);
        // Without a '/', rfind gives npos and npos + 1 wraps to 0, so the whole name is compared.
        EXPECT_EQ(Got[I].File.substr(Got[I].File.rfind('/') + 1), "divide.c");
        EXPECT_EQ(Got[I].Line, Expected[I].Line);
    }
    EXPECT_EQ(Got.back().Routine, "_start");
    EXPECT_EQ(Got.back().File, "??");
}

// Makes the report of Program from Input in Dir and resolves it with Program's map.
std::vector<TResolved> Resolve(const TTempDir& Dir, const std::string& Program,
                               const std::string& Input) {
    // EXPECT, not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value.
    TRunResult Made = RunMakeErr({"-o", Dir.File("divide.ERR"), Program, Input});
    EXPECT_EQ(Made.Status, 0) << Made.Err;
    // The C library's frames are kept in the trailer, beside the program's.
    const TReportTrailer Trailer = ReadReportTrailer(Dir.Read("divide.ERR"));
    std::vector<std::string> Modules;
    for (std::size_t I = 0; I < Trailer.ModuleCount(); ++I)
        Modules.emplace_back(Trailer.ModuleAt(I).Name);
    EXPECT_NE(std::find(Modules.begin(), Modules.end(), "libc.so.6"), Modules.end())
        << Made.Err;
    // The map shares the report's base name, since quarnel is given only "divide" and finds both
    // files from it.
    EXPECT_EQ(RunMakeMap({Program, Dir.File("divide.MPP")}).Status, 0);
    return ResolveWithQuarnel(Dir.File("divide"), ReportAddresses(Dir.Read("divide.ERR")));
}

TEST(WalkThrough, TheCoreFileOfDivide) {
    if (!WhyNoCores().empty()) GTEST_SKIP() << WhyNoCores();
    TTempDir Dir;
    TRunOptions Options;
    Options.Program = Divide;
    Options.Arguments = {"12/4", "7"};
    Options.WorkDir = Dir.Path();
    // If the limit can't be raised, the crash may leave no core, and the test skips below.
    Options.BeforeExec = [] {
        struct rlimit Unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &Unlimited);
    };
    // Qualified because testing::Test has a Run of its own, which would hide this one.
    TRunResult Run = quarnel::test::Run(Options);
    ASSERT_EQ(Run.Signal, SIGSEGV);
    std::string Core;
    // A prefix match, as the system may add a suffix such as the process ID: "core" or
    // "core.1234".
    for (const std::string& Name : FolderEntries(Dir.Path()))
        if (Name.rfind("core", 0) == 0) Core = Dir.File(Name);
    if (Core.empty()) GTEST_SKIP() << "the crash wrote no core file";
    ExpectWalkThrough(Resolve(Dir, Divide, Core));
}

TEST(WalkThrough, TheSanitizerTraceOfDivide) {
    TTempDir Dir;
    TRunOptions Options;
    Options.Program = Divide + "-asan";
    Options.Arguments = {"12/4", "7"};
    // Unsymbolized frames keep their module offsets, so the names and lines come from quarnel and
    // not from the sanitizer.
    Options.BeforeExec = [] {
        ::setenv("ASAN_OPTIONS", "symbolize=0", 1);
        ::unsetenv("UBSAN_OPTIONS");
    };
    TRunResult Run = quarnel::test::Run(Options);
    ASSERT_EQ(Run.Status, 1) << Run.Err;
    Dir.Write("asan.txt", Run.Err);
    // Report and map must both come from the "-asan" build, whose code addresses differ from the
    // plain one's.
    ExpectWalkThrough(Resolve(Dir, Divide + "-asan", Dir.File("asan.txt")));
}

} // namespace
} // namespace quarnel::test
