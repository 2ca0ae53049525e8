// SPDX-License-Identifier: MIT
// Every module's frames of a real crash, answered: a program whose library makes the C library's
// strlen fault, directly or through a plugin, its report made from the core by quarnel-mkerr,
// and a map holding the maps of every module of the report's table; quarnel's answer for every
// frame is gdb's bt of the same core.
#include "chain_run.h"
#include "quarnel/mapfile.h"
#include "quarnel/reporttrailer.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace quarnel::test {
namespace {

// One frame as gdb's bt shows it and quarnel answers it: the routine, the file's last part and
// the line ("??" and 0 without a file).
struct TShown {
    std::string Routine, File;
    unsigned Line = 0;
    bool operator==(const TShown&) const = default;
};

void PrintTo(const TShown& S, std::ostream* Out) {
    *Out << S.Routine << " at " << S.File << ":" << S.Line;
}

std::string LastPart(const std::string& Path) {
    const std::size_t Slash = Path.rfind('/');
    return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

// "#3  0x0000... in Run () at /path/plugapp.c:10" or "#0  __strlen_avx2 () at FILE:76" or
// "#7  0x0000... in _start ()".
TShown ShownOfBtLine(const std::string& Line) {
    TShown Shown;
    std::size_t Name = Line.find_first_not_of(' ', Line.find(' '));
    if (Line.compare(Name, 2, "0x") == 0) Name = Line.find(" in ", Name) + 4;
    Shown.Routine = Line.substr(Name, Line.find(" (", Name) - Name);
    const std::size_t At = Line.rfind(" at ");
    const std::size_t Colon = Line.rfind(':');
    if (At == std::string::npos || Colon == std::string::npos || Colon < At) {
        Shown.File = "??";
        return Shown;
    }
    Shown.File = LastPart(Line.substr(At + 4, Colon - At - 4));
    Shown.Line = static_cast<unsigned>(std::stoul(Line.substr(Colon + 1)));
    return Shown;
}

// gdb's bt of the core, every frame (inlined ones too), and its whole output for messages.
std::vector<TShown> GdbBt(const std::string& Program, const std::string& Core, std::string& Text) {
    const TRunResult Run =
        RunProgram(GDB, {"-batch", "-nx", "-ex", "set pagination off", "-ex",
                         "set backtrace past-main on", "-ex", "echo BACKTRACE\\n", "-ex", "bt",
                         Program, Core});
    Text = Run.Out + Run.Err;
    std::vector<TShown> Bt;
    std::istringstream Lines(Run.Out);
    bool InBt = false;
    for (std::string Line; std::getline(Lines, Line);) {
        if (Line == "BACKTRACE") InBt = true;
        // gdb shows frame #0 once as it opens the core, before the backtrace.
        if (InBt && Line.rfind('#', 0) == 0) Bt.push_back(ShownOfBtLine(Line));
    }
    return Bt;
}

// The map Main (a map file's bytes) with the maps of further modules Modules in its trailer,
// its own trailer's sections kept.
std::string MapWithModules(const std::string& Main, const std::vector<std::string>& Modules) {
    const std::optional<std::size_t> End = MapTablesEnd(Main);
    const std::optional<TMapTrailer> Trailer = ReadMapTrailer(Main);
    EXPECT_TRUE(End && Trailer);
    if (!End || !Trailer) return Main;
    TMapTrailerFields Fields{.BuildId = Trailer->BuildId(),
                             .Module = Trailer->Module(),
                             .InlineChains = Trailer->InlineChains(),
                             .SymbolsOnly = Trailer->SymbolsOnly()};
    for (const std::string& Module : Modules)
        Fields.ModuleMaps.emplace_back(Module);
    const std::optional<std::string> Encoded = EncodeMapTrailer(Fields);
    EXPECT_TRUE(Encoded.has_value());
    return Main.substr(0, *End) + Encoded.value_or("");
}

// quarnel's answers, one for each routine line and its "File: " line.
std::vector<TShown> QuarnelFrames(const std::string& Base) {
    const TRunResult Run = RunProgram("", {Base});
    EXPECT_EQ(Run.Signal, 0);
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    EXPECT_EQ(Run.Err, "");
    EXPECT_EQ(Run.Out.rfind(LoadedPrologue, 0), 0u) << Run.Out;
    std::vector<TShown> Frames;
    std::istringstream Lines(Run.Out.substr(std::min(Run.Out.size(), LoadedPrologue.size())));
    TShown Next;
    for (std::string Line; std::getline(Lines, Line);) {
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        if (Line.rfind("File: ", 0) != 0) {
            Next.Routine = Line;
            continue;
        }
        const std::size_t Comma = Line.rfind(", Line: ");
        EXPECT_NE(Comma, std::string::npos) << Line;
        if (Comma == std::string::npos) break;
        Next.File = LastPart(Line.substr(6, Comma - 6));
        Next.Line = static_cast<unsigned>(std::stoul(Line.substr(Comma + 8)));
        Frames.push_back(Next);
        Next = {};
    }
    return Frames;
}

class LibraryCrash
    : public ::testing::TestWithParam<std::tuple<TPlug, const char*>> {};

// The JSON of the report Base, which Python's JSON parser reads, holds every frame the text
// holds, from the frame list; the backtrace names the C library for its frames where Libc.
void ExpectThePrintersHoldTheFrames(const TTempDir& Dir, const std::string& Base, bool Libc) {
    const TRunResult Text = RunProgram("", {Base});
    const TRunResult Json = RunProgram("", {"--format=json", Base});
    EXPECT_EQ(Json.Status, 0) << Json.Err;
    EXPECT_NE(Json.Out.find("\"source\":\"frame-list\""), std::string::npos) << Json.Out;
    Dir.Write("printed.json", Json.Out);
    Dir.Write("printed.txt", Text.Out);
    if (!std::string(PYTHON3).empty()) {
        const TRunResult Checked = RunProgram(
            PYTHON3, {JSON_REPORT, Dir.File("printed.json"), Dir.File("printed.txt")});
        EXPECT_EQ(Checked.Status, 0) << Checked.Err;
    }
    const TRunResult Backtrace = RunProgram("", {"--format=backtrace", Base});
    EXPECT_EQ(Backtrace.Status, 0) << Backtrace.Err;
    EXPECT_EQ(Backtrace.Out.find(" from libc.so.6\n") != std::string::npos, Libc)
        << Backtrace.Out;
}

TEST_P(LibraryCrash, EveryFrameIsAnsweredAsGdbsBacktraceShowsIt) {
    if (!WhyNoCores().empty()) GTEST_SKIP() << WhyNoCores();
    if (std::string(GDB).empty()) GTEST_SKIP() << "gdb is missing";
    const auto& [Plug, Way] = GetParam();
    TTempDir Dir;
    const std::string App = std::string(Plug.Dir) + "/app";
    const TFailure Crash = RunFailing(App, {"strlen", Way}, Dir, true);
    ASSERT_EQ(Crash.Run.Signal, SIGSEGV) << Crash.Run.Err;
    if (Crash.CorePath.empty())
        GTEST_SKIP() << "the crash wrote no core file (the core size limit may be fixed)";
    std::string GdbText;
    const std::vector<TShown> Bt = GdbBt(App, Crash.CorePath, GdbText);
    // strlen, the library's two routines, main, the C library's start and _start at least.
    ASSERT_GE(Bt.size(), 6u) << GdbText;

    // The report of every module's frames, and a map of each module in its table.
    const TRunResult Made = RunMakeErr({"-o", Dir.File("app.ERR"), App, Crash.CorePath});
    ASSERT_EQ(Made.Status, 0) << Made.Err;
    const TReportTrailer Trailer = ReadReportTrailer(Dir.Read("app.ERR"));
    ASSERT_GE(Trailer.FrameCount(), 6u);
    std::string Main;
    std::vector<std::string> Others, WithoutLibc;
    for (std::size_t I = 0; I < Trailer.ModuleCount(); ++I) {
        const TReportModule Module = Trailer.ModuleAt(I);
        const std::string Map = "module" + std::to_string(I) + ".MPP";
        RunTool(MKMAP_BINARY, {"--inlines=chain", std::string(Module.Path), Dir.File(Map)});
        if (I == Trailer.OwnModule()) {
            Main = Dir.Read(Map);
            continue;
        }
        Others.push_back(Dir.Read(Map));
        if (Module.Name != "libc.so.6") WithoutLibc.push_back(Others.back());
    }
    ASSERT_EQ(WithoutLibc.size() + 1, Others.size()) << "libc.so.6 is one of the modules";
    Dir.Write("app.MPP", MapWithModules(Main, Others));
    EXPECT_EQ(QuarnelFrames(Dir.File("app")), Bt) << GdbText;
    ExpectThePrintersHoldTheFrames(Dir, Dir.File("app"), true);

    // Without the C library's map, its frames each say so, and the others are answered still.
    std::vector<TShown> Expected = Bt;
    ASSERT_EQ(Trailer.FrameCount(), Bt.size()) << "no inlined frame in these programs";
    for (std::size_t I = 0; I < Trailer.FrameCount(); ++I) {
        const TReportFrame Frame = Trailer.FrameAt(I);
        if (Frame.Module == TReportFrame::NoModule ||
            Trailer.ModuleAt(Frame.Module).Name != "libc.so.6")
            continue;
        char Offset[48];
        std::snprintf(Offset, sizeof Offset, "libc.so.6+0x%llx (no map)",
                      static_cast<unsigned long long>(Frame.Offset));
        Expected[I] = {Offset, "??", 0};
    }
    Dir.Write("app.MPP", MapWithModules(Main, WithoutLibc));
    EXPECT_EQ(QuarnelFrames(Dir.File("app")), Expected);
    ExpectThePrintersHoldTheFrames(Dir, Dir.File("app"), false);
}

INSTANTIATE_TEST_SUITE_P(Programs, LibraryCrash,
                         ::testing::Combine(::testing::ValuesIn(PlugsWith(false)),
                                            ::testing::Values("direct", "plugin")),
                         [](const auto& Info) {
                             std::string Name = std::string(std::get<0>(Info.param).Name) + "_" +
                                                std::get<1>(Info.param);
                             std::replace(Name.begin(), Name.end(), '-', '_');
                             return Name;
                         });

} // namespace
} // namespace quarnel::test
