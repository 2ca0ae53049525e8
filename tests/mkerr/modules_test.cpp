// SPDX-License-Identifier: MIT
// Every module's frames: a program, its library and a plugin it opens, failing in the library
// and in the C library below it; the report's module table and frame list, from a core against
// gdb's bt of it, and from the traces glibc and AddressSanitizer print.
#include "chain_run.h"
#include "quarnel/mapfile.h"
#include "quarnel/mkerr.h"
#include "quarnel/reporttrailer.h"
#include "quarnel/support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <set>
#include <sstream>

namespace quarnel::test {
namespace {

std::string In(const TPlug& Plug, const std::string& File) {
    return std::string(Plug.Dir) + "/" + File;
}

// Text as a test's name: a '-' becomes '_'.
std::string TestName(std::string Text) {
    for (char& C : Text)
        if (C == '-') C = '_';
    return Text;
}

// The test name of a variant and a case.
template <class TCase> std::string PlugCaseName(const std::tuple<TPlug, TCase>& Param) {
    return TestName(std::string(std::get<0>(Param).Name) + "_" + std::get<1>(Param).Name);
}

// One frame of a report's frame list as its reader gives it, its address in the process.
struct TListed {
    std::string Module; // its module's file name; empty for a bare address
    std::uint64_t Address = 0;
    std::uint64_t Offset = 0; // from the module's load bias
    bool Exact = false;
    std::uint64_t Start = 0, End = 0; // what its module maps
};

std::ostream& operator<<(std::ostream& Out, const TListed& L) {
    return Out << (L.Module.empty() ? "*" : L.Module + "+") << std::hex << L.Offset << " at 0x"
               << L.Address << std::dec << (L.Exact ? "!" : "") << " in " << std::hex << L.Start
               << "-" << L.End << std::dec;
}

std::vector<TListed> FrameList(const TReportTrailer& Trailer) {
    std::vector<TListed> Listed;
    for (std::size_t I = 0; I < Trailer.FrameCount(); ++I) {
        const TReportFrame F = Trailer.FrameAt(I);
        TListed L;
        L.Exact = F.ExactPc;
        if (F.Module == TReportFrame::NoModule) {
            L.Address = F.Offset;
        } else {
            const TReportModule M = Trailer.ModuleAt(F.Module);
            L.Module = M.Name;
            L.Address = M.Bias + F.Offset;
            L.Offset = F.Offset;
            L.Start = M.Start;
            L.End = M.End;
        }
        Listed.push_back(L);
    }
    return Listed;
}

// The module of the table called Name; fails the test where there is none.
TReportModule ModuleNamed(const TReportTrailer& Trailer, const std::string& Name) {
    for (std::size_t I = 0; I < Trailer.ModuleCount(); ++I)
        if (Trailer.ModuleAt(I).Name == Name) return Trailer.ModuleAt(I);
    ADD_FAILURE() << "no module " << Name << " in the report's module table";
    return {};
}

// The build ID of the file at Path, lower-case hexadecimal, as the report maker reads a program.
std::string FileBuildId(const std::string& Path) {
    const TExpected<mkerr::TProgramFile> File = mkerr::ReadProgramFile(Path);
    return File ? File->BuildId : std::string("(unreadable " + Path + ")");
}

// The routine and line addr2line gives in the file at Path for the code Offset names (the
// instruction itself when Exact, else the call before it).
std::pair<std::string, std::string> Place(const std::string& Path, std::uint64_t Offset,
                                          bool Exact) {
    const auto Frames = Addr2Line(Path, {Exact ? Offset : Offset - 1}, false);
    if (Frames.empty() || Frames.front().empty()) return {};
    return {Frames.front().back().Routine, Frames.front().back().Line};
}

std::string Marked(const std::string& File, const std::string& Marker) {
    return std::to_string(MarkedLine(File, Marker));
}

// The routine gdb names in one frame's line: "#1  0x… in Measure () at …" gives Measure.
std::string GdbRoutine(const std::string& Line) {
    const std::size_t In = Line.find(" in ");
    if (In == std::string::npos) return "";
    return Line.substr(In + 4, Line.find(" (", In + 4) - In - 4);
}

// A failure that leaves a core, and what its report's trailer says of the crash.
struct TCoreCase {
    const char* Name;
    const char* Mode; // how libplug.so fails (plug.h)
    const char* Way;  // "direct" from main, or "plugin" through the plugin it opened
    int Signal;
    const char* SignalLine;
};

const TCoreCase CoreCases[] = {
    {"StrlenOfNullInTheCLibrary", "strlen", "direct", SIGSEGV,
     "SIGSEGV (11), address 0x0000000000000000"},
    {"StrlenOfNullThroughThePlugin", "strlen", "plugin", SIGSEGV,
     "SIGSEGV (11), address 0x0000000000000000"},
    {"AbortFromTheLibrary", "abort", "direct", SIGABRT, "SIGABRT (6)"},
    {"AbortFromTheLibraryThroughThePlugin", "abort", "plugin", SIGABRT, "SIGABRT (6)"},
};

void PrintTo(const TCoreCase& C, std::ostream* Out) {
    *Out << C.Name;
}

class ModulesOfACore : public ::testing::TestWithParam<std::tuple<TPlug, TCoreCase>> {};

TEST_P(ModulesOfACore, EveryFrameIsTheModuleAndAddressOfGdbsBacktrace) {
    if (!WhyNoCores().empty()) GTEST_SKIP() << WhyNoCores();
    if (std::string(GDB).empty()) GTEST_SKIP() << "gdb is missing";
    const auto& [Plug, Case] = GetParam();
    TTempDir Dir;
    const std::string App = In(Plug, "app");
    const TFailure Crash = RunFailing(App, {Case.Mode, Case.Way}, Dir, true);
    ASSERT_EQ(Crash.Run.Signal, Case.Signal) << Crash.Run.Err;
    if (Crash.CorePath.empty())
        GTEST_SKIP() << "the crash wrote no core file (the core size limit may be fixed)";
    const TGdbBacktrace Gdb = GdbBacktrace(App, Crash.CorePath);
    // The frames of the stack itself: not those gdb makes of the C library's tail calls.
    const std::vector<TGdbFrame> Stack = Gdb.StackFrames();
    ASSERT_GT(Stack.size(), 4u) << Gdb.Text;

    const TRunResult Made = RunMakeErr({"-o", Dir.File("app.ERR"), App, Crash.CorePath});
    ASSERT_EQ(Made.Signal, 0);
    ASSERT_EQ(Made.Status, 0) << Made.Err;
    EXPECT_EQ(Made.Out, "");
    EXPECT_EQ(Made.Err, "");
    const std::string Report = Dir.Read("app.ERR");
    const TReportTrailer Trailer = ReadReportTrailer(Report);
    const std::vector<TListed> Listed = FrameList(Trailer);
    ASSERT_EQ(Listed.size(), Stack.size()) << Report.substr(Report.find('\x1A')) << Gdb.Text;
    std::set<std::string> Holding;
    for (std::size_t I = 0; I < Listed.size(); ++I) {
        const TGdbFrame& Shown = Stack[I];
        EXPECT_EQ(Listed[I].Address, Shown.Pc) << Shown.Text;
        EXPECT_EQ(Listed[I].Module, Gdb.ModuleOf(Shown, I == 0, App)) << Shown.Text;
        // The crash itself is the running instruction; every caller's is a return address,
        // after the call that its module maps.
        EXPECT_EQ(Listed[I].Exact, I == 0) << Shown.Text;
        const std::uint64_t Code = Listed[I].Address - (I == 0 ? 0 : 1);
        EXPECT_TRUE(Code >= Listed[I].Start && Code < Listed[I].End) << Listed[I];
        Holding.insert(Listed[I].Module);
        // The offset in a module of the test's own names gdb's routine in its file.
        if (Listed[I].Module != "libc.so.6") {
            EXPECT_EQ(Place(In(Plug, Listed[I].Module), Listed[I].Offset, Listed[I].Exact).first,
                      GdbRoutine(Shown.Text))
                << Shown.Text;
        }
    }
    EXPECT_EQ(Listed.front().Module, "libc.so.6");
    // The table holds the modules of the frames and no other (not the loader, nor the
    // plugin of a crash that did not pass through it), PROGRAM's marked as the report's own.
    const std::set<std::string> Expected =
        std::string(Case.Way) == "plugin"
            ? std::set<std::string>{"app", "libc.so.6", "libplug.so", "libplugin.so"}
            : std::set<std::string>{"app", "libc.so.6", "libplug.so"};
    EXPECT_EQ(Holding, Expected);
    ASSERT_EQ(Trailer.ModuleCount(), Expected.size());
    EXPECT_EQ(Trailer.ModuleAt(Trailer.OwnModule()).Name, "app");
    for (const std::string& Name : Expected) {
        const TReportModule M = ModuleNamed(Trailer, Name);
        // The build IDs are the core's own, the same as the files'.
        const std::string Path(M.Path);
        EXPECT_EQ(support::LowerHex(M.BuildId.data(), M.BuildId.size()), FileBuildId(Path)) << Name;
        if (Name != "libc.so.6") {
            EXPECT_EQ(Path, In(Plug, Name));
        }
    }
    EXPECT_EQ(Trailer.Signal(), Case.SignalLine);
    EXPECT_EQ(Trailer.Thread(), Gdb.Thread) << Gdb.Text.substr(0, 400);
    // The main section holds app's frames as before: main's call, then _start's.
    const std::vector<std::uint64_t> Addresses = ReportAddresses(Report);
    ASSERT_EQ(Addresses.size(), 2u) << Report;
    EXPECT_EQ(
        Place(App, Addresses.front(), false),
        std::make_pair(std::string("main"), Marked("plugapp.c", std::string("app-") + Case.Way)));
    // Without a map, quarnel's advice names the program the core says app was loaded from, and
    // the map quarnel looks for.
    const TRunResult Unmapped = RunProgram("", {Dir.File("app")});
    EXPECT_EQ(Unmapped.Signal, 0);
    EXPECT_EQ(Unmapped.Status, 1);
    EXPECT_EQ(Unmapped.Err, "quarnel: can't open " + Dir.File("app") +
                                ".MPP: No such file or directory; make it with: quarnel-mkmap " +
                                App + " " + Dir.File("app") + ".MPP\r\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, ModulesOfACore,
                         ::testing::Combine(::testing::ValuesIn(PlugsWith(false)),
                                            ::testing::ValuesIn(CoreCases)),
                         [](const auto& Info) { return PlugCaseName(Info.param); });

// A crash through the plugin, made a report by quarnel-mkerr and its map by quarnel-mkmap
// --for-report: the map carries the map of every other module of its frames, in the order of
// the module table, each the very map the module gets of its own, the C library's made with its
// debug file.
class MapOfACore : public ::testing::TestWithParam<TPlug> {};

TEST_P(MapOfACore, CarriesTheMapOfEveryOtherModuleOfItsFrames) {
    if (!WhyNoCores().empty()) GTEST_SKIP() << WhyNoCores();
    TTempDir Dir;
    const std::string App = In(GetParam(), "app");
    const TFailure Crash = RunFailing(App, {"strlen", "plugin"}, Dir, true);
    ASSERT_EQ(Crash.Run.Signal, SIGSEGV) << Crash.Run.Err;
    if (Crash.CorePath.empty())
        GTEST_SKIP() << "the crash wrote no core file (the core size limit may be fixed)";
    const TRunResult Made = RunMakeErr({"-o", Dir.File("app.ERR"), App, Crash.CorePath});
    ASSERT_EQ(Made.Status, 0) << Made.Err;
    const TReportTrailer Trailer = ReadReportTrailer(Dir.Read("app.ERR"));
    const std::string Libc(ModuleNamed(Trailer, "libc.so.6").Path);
    const std::string LibcId = FileBuildId(Libc);
    if (::access(("/usr/lib/debug/.build-id/" + LibcId.substr(0, 2) + "/" + LibcId.substr(2) +
                  ".debug")
                     .c_str(),
                 R_OK) != 0)
        GTEST_SKIP() << "no debug file of the C library (Debian: libc6-dbg)";

    const TRunResult Stored = RunMakeMap({"--store", Dir.File("store"), App});
    ASSERT_EQ(Stored.Status, 0) << Stored.Err;
    const TRunResult Mapped =
        RunMakeMap({"--store", Dir.File("store"), "--for-report", Dir.File("app.ERR")});
    EXPECT_EQ(Mapped.Status, 0);
    EXPECT_EQ(Mapped.Signal, 0);
    EXPECT_EQ(Mapped.Out, "");
    EXPECT_EQ(Mapped.Err, "");
    const std::string Map = Dir.Read("app.MPP");
    const std::optional<TMapTrailer> Read = ReadMapTrailer(Map);
    ASSERT_TRUE(Read);
    std::vector<std::string> Expected;
    for (std::size_t I = 0; I < Trailer.ModuleCount(); ++I) {
        if (I == Trailer.OwnModule()) continue;
        const TReportModule Module = Trailer.ModuleAt(I);
        const TRunResult Own = RunMakeMap({std::string(Module.Path), Dir.File("own.MPP")});
        ASSERT_EQ(Own.Status, 0) << Own.Err;
        Expected.push_back(Dir.Read("own.MPP"));
    }
    ASSERT_EQ(Expected.size(), 3u);
    ASSERT_EQ(Read->ModuleMapCount(), Expected.size());
    for (std::size_t I = 0; I < Expected.size(); ++I)
        EXPECT_EQ(Read->ModuleMapAt(I), Expected[I]) << "module map " << I;
}

INSTANTIATE_TEST_SUITE_P(Programs, MapOfACore, ::testing::ValuesIn(PlugsWith(false)),
                         [](const auto& Info) { return TestName(Info.param.Name); });

// The [0xADDR] of each line of a glibc trace, or the 0xADDR of each line of bare addresses.
std::vector<std::uint64_t> TraceAddresses(const std::string& Trace) {
    std::vector<std::uint64_t> Addresses;
    std::istringstream Lines(Trace);
    for (std::string Line; std::getline(Lines, Line);) {
        const std::size_t Open = Line.rfind("[0x");
        if (Open != std::string::npos)
            Addresses.push_back(std::stoull(Line.substr(Open + 1), nullptr, 16));
    }
    return Addresses;
}

// How a glibc trace is read: as printed, with a module's file gone, or as bare addresses
// with the maps.
enum class TGlibcInput : std::uint8_t { AsPrinted, PluginGone, BareWithMaps };

struct TGlibcCase {
    const char* Name;
    TGlibcInput Input;
};

const TGlibcCase GlibcCases[] = {
    {"AsPrinted", TGlibcInput::AsPrinted},
    {"ThePluginsFileGone", TGlibcInput::PluginGone},
    {"BareAddressesWithTheMaps", TGlibcInput::BareWithMaps},
};

void PrintTo(const TGlibcCase& C, std::ostream* Out) {
    *Out << C.Name;
}

class ModulesOfAGlibcTrace : public ::testing::TestWithParam<std::tuple<TPlug, TGlibcCase>> {};

TEST_P(ModulesOfAGlibcTrace, PlacesEveryFrameInItsModule) {
    const auto& [Plug, Case] = GetParam();
    TTempDir Dir;
    const std::string App = In(Plug, "app");
    const TFailure Failure = RunFailing(App, {"backtrace", "plugin", Dir.File("maps")}, Dir, false);
    ASSERT_EQ(Failure.Run.Status, 0) << Failure.Run.Err;
    const std::string& Trace = Failure.Run.Err;
    const std::vector<std::uint64_t> Printed = TraceAddresses(Trace);
    ASSERT_GE(Printed.size(), 5u) << Trace;
    std::string Input = Trace;
    std::vector<std::string> Arguments = {"-o", Dir.File("app.ERR"), App, Dir.File("trace")};
    if (Case.Input == TGlibcInput::PluginGone) {
        // The plugin's path as a file that isn't there: its symbol can't be looked up.
        const std::string Plugin = In(Plug, "libplugin.so");
        ASSERT_NE(Input.find(Plugin + "("), std::string::npos) << Trace;
        Input.replace(Input.find(Plugin + "("), Plugin.size(), Dir.File("gone/libplugin.so"));
    } else if (Case.Input == TGlibcInput::BareWithMaps) {
        Input.clear();
        for (const std::uint64_t Address : Printed) {
            std::ostringstream Line;
            Line << "0x" << std::hex << Address << "\n";
            Input += Line.str();
        }
        Arguments.insert(Arguments.begin(), {"--maps", Dir.File("maps")});
    }
    Dir.Write("trace", Input);
    const TRunResult Made = RunMakeErr(Arguments);
    ASSERT_EQ(Made.Signal, 0);
    ASSERT_EQ(Made.Status, 0) << Made.Err << Input;
    EXPECT_EQ(Made.Out, "");
    EXPECT_EQ(Made.Err, "");
    const std::string Report = Dir.Read("app.ERR");
    const TReportTrailer Trailer = ReadReportTrailer(Report);
    const std::vector<TListed> Listed = FrameList(Trailer);
    ASSERT_EQ(Listed.size(), Printed.size()) << Report.substr(Report.find('\x1A')) << Trace;
    std::set<std::string> Holding;
    for (std::size_t I = 0; I < Listed.size(); ++I) {
        EXPECT_EQ(Listed[I].Address, Printed[I]) << Listed[I];
        // glibc's trace holds return addresses alone.
        EXPECT_FALSE(Listed[I].Exact) << Listed[I];
        Holding.insert(Listed[I].Module);
    }
    // The plugin's frame is a bare address where its file can't be read for its symbol.
    const bool Gone = Case.Input == TGlibcInput::PluginGone;
    EXPECT_EQ(Listed[1].Module, Gone ? "" : "libplugin.so") << Listed[1];
    const std::set<std::string> Expected =
        Gone ? std::set<std::string>{"", "app", "libc.so.6", "libplug.so"}
             : std::set<std::string>{"app", "libc.so.6", "libplug.so", "libplugin.so"};
    EXPECT_EQ(Holding, Expected);
    // One module for each file however its frames place it (by offset, by symbol).
    EXPECT_EQ(Trailer.ModuleCount(), Gone ? 3u : 4u) << Report.substr(Report.find('\x1A'));
    EXPECT_EQ(Trailer.ModuleAt(Trailer.OwnModule()).Name, "app");
    EXPECT_EQ(Place(In(Plug, "libplug.so"), Listed[0].Offset, false),
              std::make_pair(std::string("PlugAct"), Marked("plug.c", "plug-backtrace")));
    if (!Gone) {
        EXPECT_EQ(Place(In(Plug, "libplugin.so"), Listed[1].Offset, false),
                  std::make_pair(std::string("PluginRun"), Marked("plugin.c", "plugin-run")));
    }
    // A glibc trace proves no build: no module has a build ID, nor the report.
    for (std::size_t I = 0; I < Trailer.ModuleCount(); ++I)
        EXPECT_EQ(Trailer.ModuleAt(I).BuildId, "") << Trailer.ModuleAt(I).Name;
    EXPECT_EQ(Trailer.BuildId(), "");
    EXPECT_EQ(Trailer.Signal(), "");
}

INSTANTIATE_TEST_SUITE_P(Programs, ModulesOfAGlibcTrace,
                         ::testing::Combine(::testing::ValuesIn(PlugsWith(false)),
                                            ::testing::ValuesIn(GlibcCases)),
                         [](const auto& Info) { return PlugCaseName(Info.param); });

// Whether a frame of the sanitizer's first stack in Trace gives the module Name's build ID.
bool PrintsBuildId(const std::string& Trace, const std::string& Name) {
    std::istringstream Lines(Trace);
    bool Begun = false;
    for (std::string Line; std::getline(Lines, Line);) {
        const std::size_t Frame = Line.find_first_not_of(' ');
        // The first stack ends at the first line after it that is no frame.
        if (Frame != std::string::npos && Line.compare(Frame, 2, "#0") == 0) Begun = true;
        if (Begun && (Frame == std::string::npos || Line[Frame] != '#')) break;
        if (Line.find("/" + Name + "+0x") != std::string::npos &&
            Line.find("(BuildId: ") != std::string::npos)
            return true;
    }
    return false;
}

class ModulesOfASanitizerTrace : public ::testing::TestWithParam<TPlug> {};

TEST_P(ModulesOfASanitizerTrace, GivesEveryModulesFramesAndBuildIds) {
    if (std::string(GetParam().Name).rfind("clang", 0) == 0 && std::string(LLVM_SYMBOLIZER).empty())
        GTEST_SKIP() << "clang's sanitizer symbolizes with llvm-symbolizer, which is missing";
    const TPlug& Plug = GetParam();
    const std::string App = In(Plug, "app");
    // The same failure, its frames printed with module offsets and then symbolized, the second
    // read with the maps.
    std::vector<TListed> Readings[2];
    for (const bool Symbolized : {false, true}) {
        TTempDir Dir;
        const TFailure Failure =
            RunFailing(App, {"heap", "plugin", Dir.File("maps")}, Dir, false, Symbolized);
        ASSERT_NE(Failure.Run.Status, 0) << Failure.Run.Err;
        Dir.Write("trace", Failure.Run.Err);
        std::vector<std::string> Arguments = {"-o", Dir.File("app.ERR"), App, Dir.File("trace")};
        if (Symbolized) Arguments.insert(Arguments.begin(), {"--maps", Dir.File("maps")});
        const TRunResult Made = RunMakeErr(Arguments);
        ASSERT_EQ(Made.Signal, 0);
        ASSERT_EQ(Made.Status, 0) << Made.Err << Failure.Run.Err;
        EXPECT_EQ(Made.Out, "");
        const std::string Report = Dir.Read("app.ERR");
        const TReportTrailer Trailer = ReadReportTrailer(Report);
        Readings[Symbolized] = FrameList(Trailer);
        const std::vector<TListed>& Listed = Readings[Symbolized];
        ASSERT_GE(Listed.size(), 4u) << Report.substr(Report.find('\x1A')) << Failure.Run.Err;
        // A sanitizer's addresses lie inside their instructions already.
        for (const TListed& L : Listed)
            EXPECT_TRUE(L.Exact) << L;
        EXPECT_EQ(Listed[0].Module, "libplug.so") << Failure.Run.Err;
        EXPECT_EQ(Place(In(Plug, "libplug.so"), Listed[0].Offset, true),
                  std::make_pair(std::string("PlugAct"), Marked("plug.c", "plug-heap")));
        EXPECT_EQ(Listed[1].Module, "libplugin.so");
        EXPECT_EQ(Place(In(Plug, "libplugin.so"), Listed[1].Offset, true),
                  std::make_pair(std::string("PluginRun"), Marked("plugin.c", "plugin-run")));
        EXPECT_EQ(Trailer.ModuleAt(Trailer.OwnModule()).Name, "app");
        // Where a frame of a module carries its build (clang's runtime prints it with a module
        // offset), the table has it, the file's own; else it has none.
        for (const char* Name : {"app", "libplug.so", "libplugin.so", "libc.so.6"}) {
            const TReportModule M = ModuleNamed(Trailer, Name);
            EXPECT_EQ(support::LowerHex(M.BuildId.data(), M.BuildId.size()),
                      PrintsBuildId(Failure.Run.Err, Name) ? FileBuildId(std::string(M.Path))
                                                           : std::string())
                << Name;
        }
    }
    // Both readings place the frames alike: the same modules, offsets and marks.
    ASSERT_EQ(Readings[0].size(), Readings[1].size());
    for (std::size_t I = 0; I < Readings[0].size(); ++I) {
        EXPECT_EQ(Readings[0][I].Module, Readings[1][I].Module) << "frame " << I;
        EXPECT_EQ(Readings[0][I].Offset, Readings[1][I].Offset) << "frame " << I;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ModulesOfASanitizerTrace, ::testing::ValuesIn(PlugsWith(true)),
                         [](const auto& Info) { return TestName(Info.param.Name); });

} // namespace
} // namespace quarnel::test

namespace quarnel::test {
namespace {

// A glibc trace line of the module at Path, at Offset from a load bias of Bias.
std::string GlibcLine(const std::string& Path, std::uint64_t Bias, std::uint64_t Offset) {
    std::ostringstream Line;
    Line << Path << "(+0x" << std::hex << Offset << ")[0x" << Bias + Offset << "]\n";
    return Line.str();
}

// A frame of another module in a trace of the program, and what the report's table makes of
// it: its module's name and path, or a bare address.
struct TOddModule {
    const char* Name;
    std::string Path; // as the trace names it
    std::string TableName;
    std::string TablePath; // empty: none
    bool Bare;
};

std::vector<TOddModule> OddModules() {
    const std::string Long = "/" + std::string(1000, 'd') + "/libx.so";
    return {
        {"AbsolutePath", "/opt/x/libx.so", "libx.so", "/opt/x/libx.so", false},
        {"RelativePathHasNoPath", "./libx.so", "libx.so", "", false},
        {"PathPast1000BytesIsLeftOut", Long, "libx.so", "", false},
        {"NameWithAControlByteIsABareAddress", "/opt/x/li\x01x.so", "", "", true},
        {"PathThatIsNotUtf8IsLeftOut", "/opt/\xff/libx.so", "libx.so", "", false},
    };
}

void PrintTo(const TOddModule& C, std::ostream* Out) {
    *Out << C.Name;
}

class ModuleOfAHandMadeTrace : public ::testing::TestWithParam<TOddModule> {};

TEST_P(ModuleOfAHandMadeTrace, IsWhatTheTableCanHold) {
    const TOddModule& Case = GetParam();
    const TChain& Chain = ChainNamed("gcc-O0");
    std::uint64_t Main = 0;
    for (const TSpan& Span : FunctionSymbols(Chain.Program))
        if (Span.Name == "main") Main = Span.Start;
    ASSERT_NE(Main, 0u);
    TTempDir Dir;
    const std::uint64_t Other = 0x7f1200000000, Own = 0x55aa00000000;
    Dir.Write("trace", GlibcLine(Case.Path, Other, 0x1149) +
                           GlibcLine(Chain.Program, Own, Main + 9) +
                           GlibcLine(Case.Path, Other, 0x1234));
    const TRunResult Made = RunMakeErr({"-o", Dir.File("p.ERR"), Chain.Program, Dir.File("trace")});
    ASSERT_EQ(Made.Signal, 0);
    ASSERT_EQ(Made.Status, 0) << Made.Err;
    EXPECT_EQ(Made.Out, "");
    EXPECT_EQ(Made.Err, "");
    const std::string Report = Dir.Read("p.ERR");
    EXPECT_EQ(ReportAddresses(Report), std::vector<std::uint64_t>{Main + 9});
    const TReportTrailer Trailer = ReadReportTrailer(Report);
    ASSERT_EQ(Trailer.ModuleCount(), Case.Bare ? 1u : 2u) << Report;
    EXPECT_EQ(Trailer.ModuleAt(Trailer.OwnModule()).Name, "prog");
    const std::vector<TListed> Listed = FrameList(Trailer);
    ASSERT_EQ(Listed.size(), 3u) << Report;
    EXPECT_EQ(Listed[1].Module, "prog");
    EXPECT_EQ(Listed[1].Offset, Main + 9);
    EXPECT_EQ(Listed[1].Address, Own + Main + 9);
    for (const std::size_t I : {0, 2}) {
        EXPECT_EQ(Listed[I].Module, Case.TableName) << Listed[I];
        EXPECT_EQ(Listed[I].Address, Other + (I == 0 ? 0x1149 : 0x1234)) << Listed[I];
    }
    if (!Case.Bare) {
        const TReportModule M = ModuleNamed(Trailer, Case.TableName);
        EXPECT_EQ(M.Path, Case.TablePath);
        EXPECT_EQ(M.Bias, Other);
        // A trace without the maps doesn't say what a module maps.
        EXPECT_EQ(M.Start, 0u);
        EXPECT_EQ(M.End, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ModuleOfAHandMadeTrace, ::testing::ValuesIn(OddModules()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace
} // namespace quarnel::test
