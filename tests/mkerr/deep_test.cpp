// SPDX-License-Identifier: MIT
// Deep stacks through a core: a library's recursion that overflows the stack, called from main,
// keeps the innermost and the outermost frames and counts those left out, as gdb's bt shows them.
#include "chain_run.h"
#include "quarnel/reporttrailer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace quarnel::test {
namespace {

// A variant of the deep stack program, as the build made it.
struct TDeep {
    const char* Name;
    const char* Program; // the executable, whose main calls the library
    const char* Library; // libdeep.so, where the recursion overflows the stack
};

const std::vector<TDeep>& Deeps() {
    static const std::vector<TDeep> All = {
#include "deeps.inc"
    };
    return All;
}

void PrintTo(const TDeep& D, std::ostream* Out) {
    *Out << D.Name;
}

// What gdb's bt says of a core of the deep program.
struct TGdbStack {
    std::set<unsigned> Recursions; // the numbers of the frames of Recurse in deeplib.c
    std::string MainLine;          // the line of deepmain.c that main's frame is at
    std::string Text;              // the whole output, for messages
};

TGdbStack GdbStack(const std::string& Program, const std::string& Core) {
    TGdbStack Stack;
    const TRunResult Run =
        RunProgram(GDB, {"-batch", "-nx", "-ex", "set pagination off", "-ex", "bt", Program, Core});
    Stack.Text = Run.Out + Run.Err;
    std::istringstream Lines(Run.Out);
    // gdb shows frame #0 once as it opens the core, then again in the backtrace.
    for (std::string Line; std::getline(Lines, Line);) {
        if (Line.rfind('#', 0) != 0) continue;
        if (Line.find("Recurse (") != std::string::npos &&
            Line.find("deeplib.c:") != std::string::npos)
            Stack.Recursions.insert(static_cast<unsigned>(std::stoul(Line.substr(1))));
        const std::size_t Main = Line.find("deepmain.c:");
        if (Line.find(" main (") != std::string::npos && Main != std::string::npos)
            Stack.MainLine = Line.substr(Main + 11);
    }
    return Stack;
}

// The routine and line addr2line gives for the call or instruction before a report's address.
std::pair<std::string, std::string> Place(const std::string& Program, std::uint64_t Address) {
    const auto Frames = Addr2Line(Program, {Address - 1}, false);
    if (Frames.empty() || Frames.front().empty()) return {};
    return {Frames.front().back().Routine, Frames.front().back().Line};
}

std::string Marked(const std::string& File, const std::string& Marker) {
    return std::to_string(MarkedLine(File, Marker));
}

// The folder's core file after Program crashed in it with a small stack; empty when none.
std::string CrashDeep(const TDeep& Deep, const TTempDir& Dir) {
    TRunOptions Options;
    Options.Program = Deep.Program;
    Options.WorkDir = Dir.Path();
    Options.BeforeExec = [] {
        AllowCores();
        // A stack of 256 KiB holds a few thousand frames: more than a report's room, few
        // enough for gdb to walk in a moment.
        struct rlimit Small = {rlim_t{256} * 1024, rlim_t{256} * 1024};
        ::setrlimit(RLIMIT_STACK, &Small);
    };
    const TRunResult Run = quarnel::test::Run(Options);
    EXPECT_EQ(Run.Signal, SIGSEGV) << Run.Err;
    return CoreIn(Dir);
}

class DeepStack : public ::testing::TestWithParam<TDeep> {};

TEST_P(DeepStack, ACoreKeepsTheInnermostAndOutermostFramesAndCountsThoseLeftOut) {
    if (!WhyNoCores().empty()) GTEST_SKIP() << WhyNoCores();
    if (std::string(GDB).empty()) GTEST_SKIP() << "gdb is missing";
    const TDeep& Deep = GetParam();
    TTempDir Dir;
    const std::string Core = CrashDeep(Deep, Dir);
    if (Core.empty())
        GTEST_SKIP() << "the crash wrote no core file (the core size limit may be fixed)";
    const TGdbStack Gdb = GdbStack(Deep.Program, Core);
    ASSERT_GT(Gdb.Recursions.size(), 1024u) << Gdb.Text;

    // The library's report: its innermost frames, then its outermost, the one main called.
    const TRunResult Library = RunMakeErr({"-o", Dir.File("lib.ERR"), Deep.Library, Core});
    ASSERT_EQ(Library.Status, 0) << Library.Err;
    EXPECT_EQ(Library.Out, "");
    const std::string Report = Dir.Read("lib.ERR");
    const std::vector<std::uint64_t> Addresses = ReportAddresses(Report);
    ASSERT_EQ(Addresses.size(), 1024u);
    const std::optional<TLeftOut> LeftOut = ReadReportTrailer(Report).LeftOut();
    ASSERT_TRUE(LeftOut.has_value()) << Report.substr(Report.find('\x1A'));
    EXPECT_EQ(LeftOut->After, 768u);
    EXPECT_EQ(LeftOut->Count + Addresses.size(), Gdb.Recursions.size()) << Gdb.Text.substr(0, 2000);
    EXPECT_EQ(Place(Deep.Library, Addresses.front()).first, "Recurse");
    EXPECT_EQ(Place(Deep.Library, Addresses.back()),
              std::make_pair(std::string("Recurse"), Marked("deeplib.c", "recurse")));

    // The program's report fits, so it has no Left-Out line; its outermost frame is main's.
    const TRunResult Program = RunMakeErr({"-o", Dir.File("prog.ERR"), Deep.Program, Core});
    ASSERT_EQ(Program.Status, 0) << Program.Err;
    EXPECT_EQ(Program.Out, "");
    const std::string Fits = Dir.Read("prog.ERR");
    EXPECT_EQ(Fits.find("Left-Out"), std::string::npos) << Fits;
    const std::vector<std::uint64_t> Mains = ReportAddresses(Fits);
    // main, then the start-up code of the program's own that called it (_start).
    ASSERT_EQ(Mains.size(), 2u) << Fits;
    EXPECT_EQ(Place(Deep.Program, Mains.front()),
              std::make_pair(std::string("main"), Marked("deepmain.c", "deepmain")));
    EXPECT_EQ(Gdb.MainLine, Marked("deepmain.c", "deepmain")) << Gdb.Text.substr(0, 2000);
    EXPECT_NE(Program.Err.find("skipped " + std::to_string(Gdb.Recursions.size()) +
                               " frames of "
                               "libdeep.so"),
              std::string::npos)
        << Program.Err;
}

INSTANTIATE_TEST_SUITE_P(Programs, DeepStack, ::testing::ValuesIn(Deeps()), [](const auto& Info) {
    std::string Name = Info.param.Name;
    for (char& C : Name)
        if (C == '-') C = '_';
    return Name;
});

// The path of the dynamic loader this process runs with, which every core of a dynamically
// linked program holds as a module without a frame on the crashing stack; empty when none.
std::string Loader() {
    std::ifstream Maps("/proc/self/maps");
    for (std::string Line; std::getline(Maps, Line);) {
        const std::size_t Path = Line.find('/');
        if (Path != std::string::npos && Line.find("/ld-linux", Path) != std::string::npos)
            return Line.substr(Path);
    }
    return "";
}

TEST(DeepStack, ACoreWithNoFrameOfTheProgramWritesNoReportAndFails) {
    if (!WhyNoCores().empty()) GTEST_SKIP() << WhyNoCores();
    const std::string Ld = Loader();
    if (Ld.empty()) GTEST_SKIP() << "this process has no dynamic loader of its own";
    TTempDir Dir;
    const std::string Core = CrashDeep(Deeps().front(), Dir);
    if (Core.empty())
        GTEST_SKIP() << "the crash wrote no core file (the core size limit may be fixed)";
    const TRunResult Run = RunMakeErr({"-o", Dir.File("ld.ERR"), Ld, Core});
    EXPECT_EQ(Run.Signal, 0);
    EXPECT_EQ(Run.Status, 1);
    EXPECT_EQ(Run.Out, "");
    const std::string Ending =
        Core + ": no frame of " + Ld + " in it; " + Dir.File("ld.ERR") + " is not written\n";
    ASSERT_GE(Run.Err.size(), Ending.size()) << Run.Err;
    EXPECT_EQ(Run.Err.substr(Run.Err.size() - Ending.size()), Ending) << Run.Err;
    EXPECT_EQ(::access(Dir.File("ld.ERR").c_str(), F_OK), -1);
}

} // namespace
} // namespace quarnel::test
