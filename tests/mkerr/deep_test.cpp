// SPDX-License-Identifier: MIT
// Deep stacks through a core: a library's recursion that overflows the stack, called from main,
// keeps the innermost and the outermost frames and counts those left out, as gdb's bt shows them.
#include "chain_run.h"
#include "quarnel/reporttrailer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>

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
    TGdbBacktrace Backtrace;
};

TGdbStack GdbStack(const std::string& Program, const std::string& Core) {
    TGdbStack Stack;
    Stack.Backtrace = GdbBacktrace(Program, Core);
    for (const TGdbFrame& Frame : Stack.Backtrace.Frames) {
        const std::string& Line = Frame.Text;
        if (Line.find(" Recurse (") != std::string::npos &&
            Line.find("deeplib.c:") != std::string::npos)
            Stack.Recursions.insert(Frame.Number);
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
    // A stack of 256 KiB holds a few thousand frames: more than a report's room, few enough
    // for gdb to walk in a moment.
    const TFailure Crash = RunFailing(Deep.Program, {}, Dir, true, false, std::size_t{256} * 1024);
    EXPECT_EQ(Crash.Run.Signal, SIGSEGV) << Crash.Run.Err;
    return Crash.CorePath;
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
    ASSERT_GT(Gdb.Recursions.size(), 1024u) << Gdb.Backtrace.Text;

    // The library's report: its innermost frames, then its outermost, the one main called.
    const TRunResult Library = RunMakeErr({"-o", Dir.File("lib.ERR"), Deep.Library, Core});
    ASSERT_EQ(Library.Status, 0) << Library.Err;
    EXPECT_EQ(Library.Out, "");
    EXPECT_EQ(Library.Err, "");
    const std::string Report = Dir.Read("lib.ERR");
    const std::vector<std::uint64_t> Addresses = ReportAddresses(Report);
    ASSERT_EQ(Addresses.size(), 1024u);
    const std::optional<TLeftOut> LeftOut = ReadReportTrailer(Report).LeftOut();
    ASSERT_TRUE(LeftOut.has_value()) << Report.substr(Report.find('\x1A'));
    EXPECT_EQ(LeftOut->After, 768u);
    EXPECT_EQ(LeftOut->Count + Addresses.size(), Gdb.Recursions.size()) << Gdb.Backtrace.Text.substr(0, 2000);
    EXPECT_EQ(Place(Deep.Library, Addresses.front()).first, "Recurse");
    EXPECT_EQ(Place(Deep.Library, Addresses.back()),
              std::make_pair(std::string("Recurse"), Marked("deeplib.c", "recurse")));

    // The program's report fits, so it has no Left-Out line; its outermost frame is main's.
    const TRunResult Program = RunMakeErr({"-o", Dir.File("prog.ERR"), Deep.Program, Core});
    ASSERT_EQ(Program.Status, 0) << Program.Err;
    EXPECT_EQ(Program.Out, "");
    const std::string Fits = Dir.Read("prog.ERR");
    EXPECT_FALSE(ReadReportTrailer(Fits).LeftOut().has_value()) << Fits.substr(0, 400);
    const std::vector<std::uint64_t> Mains = ReportAddresses(Fits);
    // main, then the start-up code of the program's own that called it (_start).
    ASSERT_EQ(Mains.size(), 2u) << Fits;
    EXPECT_EQ(Place(Deep.Program, Mains.front()),
              std::make_pair(std::string("main"), Marked("deepmain.c", "deepmain")));
    EXPECT_EQ(Gdb.MainLine, Marked("deepmain.c", "deepmain")) << Gdb.Backtrace.Text.substr(0, 2000);
    EXPECT_EQ(Program.Err, "");

    // Both reports' frame lists hold every module's frames: the innermost 768 and the
    // outermost 256 of gdb's, the count of those between left out.
    const std::vector<TGdbFrame> All = Gdb.Backtrace.StackFrames();
    ASSERT_GT(All.size(), 1024u) << Gdb.Backtrace.Text.substr(0, 2000);
    for (const std::string& Made : {Report, Fits}) {
        const TReportTrailer Trailer = ReadReportTrailer(Made);
        ASSERT_EQ(Trailer.FrameCount(), 1024u) << Made.substr(Made.find('\x1A'));
        EXPECT_EQ(Trailer.FramesLeftOut(), (TLeftOut{static_cast<std::uint32_t>(All.size() - 1024), 768}));
        for (std::size_t I = 0; I < 1024; ++I) {
            const std::size_t Shown = I < 768 ? I : All.size() - 1024 + I;
            const TReportFrame Frame = Trailer.FrameAt(I);
            ASSERT_LT(Frame.Module, Trailer.ModuleCount()) << "frame " << I;
            const TReportModule Module = Trailer.ModuleAt(Frame.Module);
            EXPECT_EQ(Module.Bias + Frame.Offset, All[Shown].Pc) << All[Shown].Text;
            EXPECT_EQ(Module.Name, Gdb.Backtrace.ModuleOf(All[Shown], Shown == 0, Deep.Program))
                << All[Shown].Text;
            EXPECT_EQ(Frame.ExactPc, I == 0) << All[Shown].Text;
        }
    }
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
