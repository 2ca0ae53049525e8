// SPDX-License-Identifier: MIT
// Every module's frames in a crash report, compared with gdb's backtrace of the same crash's core.
#include "listed.h"
#include "tools.h"

#include <quarnel/crash.h>

#include "quarnel/reporttrailer.h"
#include "quarnel/support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace quarnel::test {
namespace {

// A build of app, libplug.so and libaddon.so, all in one folder.
struct TVariant {
    const char* Name;
    const char* Folder;
};

const std::vector<TVariant> Variants = {
#include "frames.inc"
};

// A frame the backtrace must show, innermost first: the module's file name and the routine
// (any where empty); Many: one frame or more of that module.
struct TLead {
    const char* Module;
    const char* Routine = "";
    bool Many = false;
};

struct TCase {
    const char* Name; // app's argument
    int Signal;       // the signal that ends it
    std::vector<TLead> Lead;
    bool Deep = false;      // a stack overflow: more frames than the list keeps
    bool OwnFrames = true;  // app has frames on the crashing stack
    bool Chain = false;     // through more modules than the table holds
};

const TLead Run{"app", "Run"}, Main{"app", "main"}, InLibc{"libc.so.6", "", true};

const std::vector<TCase> Cases = {
    // strlen(NULL) in the C library, called from the program's library.
    {"strlen", SIGSEGV, {InLibc, {"libplug.so", "PlugLength"}, Run, Main}},
    {"write", SIGSEGV, {{"libplug.so", "PlugWrite"}, Run, Main}},
    {"abort", SIGABRT, {InLibc, {"libplug.so", "PlugAbort"}, Run, Main}},
    // In a plug-in loaded after install.
    {"addon",
     SIGSEGV,
     {{"libaddon.so", "AddonDeref"}, {"libaddon.so", "AddonRead"}, {"app", "CrashInAddon"}, Run,
      Main}},
    // A stack overflow in the library: main is among the outermost frames kept.
    {"overflow", SIGSEGV, {{"libplug.so", "PlugDeep", true}}, true},
    // A thread of the library: no frame of the program, and still its report.
    {"thread", SIGSEGV, {{"libplug.so", "PlugWrite"}, {"libplug.so", "PlugThread"}, InLibc},
     false, false},
    // Inside a signal handler: the frame its signal interrupted is an exact address too.
    {"handler",
     SIGSEGV,
     {{"libplug.so", "PlugWrite"}, {"app", "CrashingHandler"}, InLibc, {"app", "CrashInHandler"},
      Run, Main}},
    // Through 300 modules loaded after install: the table holds app and the innermost 255 of
    // them, and the frames of the others are bare addresses.
    {"chain", SIGSEGV, {{"step299.so", "Step"}, {"step298.so", "Step"}}, false, true, true},
};

// How many copies of libstep.so the chain loads, as steps.h says.
constexpr std::size_t StepCount = 300;

// Makes the folder of the chain's steps below Dir, Parts folders of names of Length bytes deep,
// and puts StepCount copies of Variant's libstep.so there, step0.so and on; returns its path.
std::string MakeSteps(const TTempDir& Dir, const TVariant& Variant, std::size_t Parts,
                      std::size_t Length) {
    std::string Folder = Dir.Path();
    for (std::size_t Part = 0; Part < Parts; ++Part) {
        Folder += "/" + std::string(Length, static_cast<char>('a' + Part));
        EXPECT_EQ(::mkdir(Folder.c_str(), 0755), 0) << Folder;
    }
    const std::string Step = FileBytes(std::string(Variant.Folder) + "/libstep.so");
    for (std::size_t I = 0; I < StepCount; ++I) {
        const std::string Copy = Folder + "/step" + std::to_string(I) + ".so";
        std::ofstream(Copy, std::ios::binary) << Step;
        EXPECT_EQ(::chmod(Copy.c_str(), 0755), 0);
    }
    return Folder;
}

// One frame of gdb's backtrace, but for the frames it makes up from the debug information
// (inlined calls, which share their caller's address, and the callers of tail calls, which left
// no frame on the stack).
struct TGdbFrame {
    std::uint64_t Pc = 0;
    bool Exact = false;  // the innermost frame, or the one a signal interrupted
    std::string Path;    // the file of its module
    std::string BuildId; // that file's, as gdb read it; "" where none
    std::string Routine; // "" where gdb names none
};

// What gdb says of a core: its frames, and the modules in their load order.
struct TGdbCore {
    std::vector<TGdbFrame> Frames;
    std::vector<std::string> Loaded; // the program, then each shared object
    std::string Text;                // the whole output, for messages
};

// The gdb script: the backtrace's frames (as "bt -past-main" walks them), one line each, then
// the shared objects in the loader's order.
constexpr const char* GdbScript = R"(import gdb
gdb.execute("set backtrace past-main on")
ids = {o.filename: o.build_id or "" for o in gdb.objfiles()}
program = gdb.current_progspace().filename
print("LOADED " + program)
for line in gdb.execute("info sharedlibrary", to_string=True).splitlines():
    if line.startswith("0x"):
        print("LOADED " + line.split()[-1])
frame = gdb.newest_frame()
after_signal = True
while frame is not None:
    if frame.type() not in (gdb.INLINE_FRAME, gdb.TAILCALL_FRAME):
        pc = frame.pc()
        path = gdb.solib_name(pc) or program
        print("FRAME %x %d %s %s %s" % (pc, after_signal, path, ids.get(path) or "-",
                                        frame.name() or "-"))
        after_signal = frame.type() == gdb.SIGTRAMP_FRAME
    try:
        frame = frame.older()
    except gdb.error:
        break
)";

TGdbCore ReadCore(const TTempDir& Dir, const std::string& Program, const std::string& Core) {
    Dir.Write("frames.py", GdbScript);
    const TRunResult Run =
        RunProgram(GDB, {"-batch", "-nx", "-x", Dir.File("frames.py"), Program, Core});
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    TGdbCore Read;
    Read.Text = Run.Out + Run.Err;
    std::istringstream Lines(Run.Out);
    for (std::string Line; std::getline(Lines, Line);) {
        std::istringstream Words(Line);
        std::string Kind;
        Words >> Kind;
        if (Kind == "LOADED") {
            std::string Path;
            Words >> Path;
            Read.Loaded.push_back(Path);
        } else if (Kind == "FRAME") {
            TGdbFrame Frame;
            std::string Pc;
            int Exact = 0;
            Words >> Pc >> Exact >> Frame.Path >> Frame.BuildId >> Frame.Routine;
            Frame.Pc = std::stoull(Pc, nullptr, 16);
            Frame.Exact = Exact != 0;
            if (Frame.BuildId == "-") Frame.BuildId.clear();
            if (Frame.Routine == "-") Frame.Routine.clear();
            Read.Frames.push_back(Frame);
        }
    }
    return Read;
}

std::string Base(const std::string& Path) {
    return Path.substr(Path.rfind('/') + 1);
}

// The same file, wherever each path leads.
bool SameFile(const std::string& One, const std::string& Other) {
    std::error_code Error;
    return std::filesystem::equivalent(One, Other, Error);
}

// Whether the innermost frames of Frames are Lead.
testing::AssertionResult Leads(const std::vector<TGdbFrame>& Frames,
                               const std::vector<TLead>& Lead) {
    std::size_t At = 0;
    for (const TLead& Want : Lead) {
        auto Matches = [&Want, &Frames](std::size_t F) {
            return F < Frames.size() && Base(Frames[F].Path) == Want.Module &&
                   (*Want.Routine == '\0' || Frames[F].Routine == Want.Routine);
        };
        if (!Matches(At))
            return testing::AssertionFailure()
                   << "frame " << At << " is not " << Want.Module << " " << Want.Routine;
        ++At;
        while (Want.Many && Matches(At))
            ++At;
    }
    return testing::AssertionSuccess();
}

// The report's main section: the addresses before its byte 26.
std::vector<std::uint64_t> MainSection(const std::string& Report) {
    std::vector<std::uint64_t> Addresses;
    EXPECT_EQ(Report.rfind("Addr:\n", 0), 0u) << Report;
    std::istringstream Lines(Report.substr(std::min<std::size_t>(6, Report.size())));
    for (std::string Line; std::getline(Lines, Line) && Line != "\x1a";)
        Addresses.push_back(std::stoull(Line, nullptr, 16));
    return Addresses;
}

// A test's folders: the program's, where it runs and its report goes, and the user's state and
// temporary folders, where a report would go that the first place refused.
struct TFolders {
    TTempDir Dir, State, Temporary;
};

// Copies Variant's app and libraries into Folders.Dir and runs app there with Arguments, a core
// file of its crash written where Core, on a stack of 256 KiB.
TRunResult RunApp(const TVariant& Variant, const TFolders& Folders,
                  std::vector<std::string> Arguments, bool Core) {
    for (const char* Name : {"app", "libplug.so", "libaddon.so"}) {
        Folders.Dir.Write(Name, FileBytes(std::string(Variant.Folder) + "/" + Name));
        EXPECT_EQ(::chmod(Folders.Dir.File(Name).c_str(), 0755), 0);
    }
    TRunOptions Options;
    Options.Program = Folders.Dir.File("app");
    Options.Arguments = std::move(Arguments);
    Options.WorkDir = Folders.Dir.Path();
    Options.TimeoutSeconds = 60;
    Options.BeforeExec = [&Folders, Core] {
        rlimit Cores{Core ? RLIM_INFINITY : 0, Core ? RLIM_INFINITY : 0};
        ::setrlimit(RLIMIT_CORE, &Cores);
        ::setenv("XDG_STATE_HOME", Folders.State.Path().c_str(), 1);
        ::setenv("TMPDIR", Folders.Temporary.Path().c_str(), 1);
        // A stack of 256 KiB holds some thousands of the overflow's frames: more than the list
        // keeps, few enough for gdb to walk at once. It comes last, since the test's own stack
        // may reach past it already.
        rlimit Small{rlim_t{256} * 1024, rlim_t{256} * 1024};
        ::setrlimit(RLIMIT_STACK, &Small);
    };
    return quarnel::test::Run(Options);
}

class TFrames : public ::testing::TestWithParam<std::pair<std::size_t, std::size_t>> {};

TEST_P(TFrames, TheFrameListIsTheBacktraceGdbShows) {
    if (std::string(GDB).empty()) GTEST_SKIP() << "gdb is missing";
    if (!WhyNoCores().empty()) GTEST_SKIP() << WhyNoCores();
    const TVariant& Variant = Variants[GetParam().first];
    const TCase& Case = Cases[GetParam().second];
    const TFolders Folders;
    const TTempDir& Dir = Folders.Dir;
    std::vector<std::string> Arguments{Case.Name};
    // Paths of some 450 bytes, as long as gdb reads from a core.
    if (Case.Chain) Arguments.push_back(MakeSteps(Dir, Variant, 2, 200));
    const TRunResult Crashed = RunApp(Variant, Folders, Arguments, true);
    EXPECT_EQ(Crashed.Signal, Case.Signal) << Crashed.Err;
    EXPECT_EQ(Crashed.Out, "");
    EXPECT_EQ(Crashed.Err, "app: crash report written to " + Dir.File("app.ERR") + "\n");
    std::string Core;
    for (const std::string& Name : FolderEntries(Dir.Path()))
        if (Name.rfind("core", 0) == 0) Core = Dir.File(Name);
    ASSERT_FALSE(Core.empty()) << "no core file in " << Dir.Path();

    const TGdbCore Gdb = ReadCore(Dir, Dir.File("app"), Core);
    ASSERT_FALSE(Gdb.Frames.empty()) << Gdb.Text;
    EXPECT_TRUE(Leads(Gdb.Frames, Case.Lead)) << Gdb.Text.substr(0, 4000);

    const std::string Report = FileBytes(Dir.File("app.ERR"));
    const TReportTrailer Trailer = ReadReportTrailer(Report);
    ASSERT_GT(Trailer.ModuleCount(), 0u) << Report.substr(0, 4000);
    ASSERT_GT(Trailer.FrameCount(), 0u) << Report.substr(0, 4000);
    EXPECT_LE(Report.size() - Report.find('\x1a') - 1, TReportTrailer::MaxBytes);

    // The frames kept are gdb's: all of them, or of a deeper stack the innermost and the
    // outermost, with the count of those between.
    std::vector<std::size_t> Kept; // for each frame of the list, the index of gdb's frame
    if (Case.Deep) {
        ASSERT_TRUE(Trailer.FramesLeftOut().has_value()) << Report.substr(0, 2000);
        ASSERT_EQ(Trailer.FrameCount(), std::size_t{QUARNEL_CRASH_LIST_FRAMES});
        const std::size_t Inner = Trailer.FramesLeftOut()->After;
        EXPECT_EQ(Inner, std::size_t{QUARNEL_CRASH_LIST_FRAMES - QUARNEL_CRASH_LIST_FRAMES / 4});
        ASSERT_EQ(Trailer.FrameCount() + Trailer.FramesLeftOut()->Count, Gdb.Frames.size());
        for (std::size_t F = 0; F < Trailer.FrameCount(); ++F)
            Kept.push_back(F < Inner ? F : F + Trailer.FramesLeftOut()->Count);
    } else {
        EXPECT_FALSE(Trailer.FramesLeftOut().has_value());
        ASSERT_EQ(Trailer.FrameCount(), Gdb.Frames.size()) << Report << Gdb.Text;
        for (std::size_t F = 0; F < Trailer.FrameCount(); ++F)
            Kept.push_back(F);
    }
    std::vector<bool> Used(Trailer.ModuleCount(), false);
    Used[Trailer.OwnModule()] = true;
    std::size_t Bare = 0;
    for (std::size_t F = 0; F < Trailer.FrameCount(); ++F) {
        SCOPED_TRACE("frame " + std::to_string(F));
        const TReportFrame Frame = Trailer.FrameAt(F);
        const TGdbFrame& Truth = Gdb.Frames[Kept[F]];
        EXPECT_EQ(Frame.ExactPc, Truth.Exact) << Truth.Routine;
        if (Frame.Module == TReportFrame::NoModule) {
            // A module the full table has no room for: the address as it is.
            ++Bare;
            EXPECT_EQ(Frame.Offset, Truth.Pc) << Truth.Path;
            continue;
        }
        ASSERT_LT(Frame.Module, Trailer.ModuleCount());
        Used[Frame.Module] = true;
        const TReportModule Module = Trailer.ModuleAt(Frame.Module);
        EXPECT_EQ(Module.Bias + Frame.Offset, Truth.Pc) << Truth.Routine;
        EXPECT_GE(Truth.Pc, Module.Start);
        EXPECT_LT(Truth.Pc, Module.End);
        EXPECT_EQ(Module.Name, Base(Truth.Path));
        EXPECT_EQ(support::LowerHex(Module.BuildId.data(), Module.BuildId.size()), Truth.BuildId);
        EXPECT_TRUE(SameFile(std::string(Module.Path), Truth.Path))
            << Module.Path << " is not " << Truth.Path;
    }
    if (Case.Chain) {
        EXPECT_EQ(Trailer.ModuleCount(), MaxReportModules);
        EXPECT_GT(Bare, 0u);
    } else {
        EXPECT_EQ(Bare, 0u);
    }
    // The table holds the modules of the frames and the report's own, app, in load order.
    EXPECT_EQ(Used, std::vector<bool>(Trailer.ModuleCount(), true));
    EXPECT_EQ(Trailer.ModuleAt(Trailer.OwnModule()).Name, "app");
    std::size_t Next = 0;
    for (std::size_t M = 0; M < Trailer.ModuleCount(); ++M) {
        const std::string Name(Trailer.ModuleAt(M).Name);
        while (Next < Gdb.Loaded.size() && Base(Gdb.Loaded[Next]) != Name)
            ++Next;
        EXPECT_LT(Next, Gdb.Loaded.size()) << Name << " is not in its place of the load order";
    }
    if (Case.Deep) {
        // Who started the recursion is kept: main, below the library's frames.
        bool MainKept = false;
        for (std::size_t F : Kept)
            MainKept = MainKept || Gdb.Frames[F].Routine == "main";
        EXPECT_TRUE(MainKept);
    }

    // The main section holds app's frames of the list.
    const std::vector<std::uint64_t> Addresses = MainSection(Report);
    EXPECT_EQ(Addresses.empty(), !Case.OwnFrames);
    ExpectMainSectionIsOwnFrames(Addresses, Trailer);
}

// The chain through 300 modules of paths of some 960 bytes: all the table's module lines with
// their paths would take the trailer past what a reader takes, so the paths of the last
// modules are left out, and the rest is read whole. (gdb reads no path this long from a core.)
class TLongPaths : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TLongPaths, PathsThatWouldPassTheReadersBoundAreLeftOut) {
    const TVariant& Variant = Variants[GetParam()];
    const TFolders Folders;
    const TTempDir& Dir = Folders.Dir;
    const std::string Folder = MakeSteps(Dir, Variant, 4, 232);
    ASSERT_LE(Folder.size() + 12, MaxReportPathBytes) << "a temporary folder too deep";
    const TRunResult Crashed = RunApp(Variant, Folders, {"chain", Folder}, false);
    EXPECT_EQ(Crashed.Signal, SIGSEGV) << Crashed.Err;
    EXPECT_EQ(Crashed.Out, "");
    EXPECT_EQ(Crashed.Err, "app: crash report written to " + Dir.File("app.ERR") + "\n");
    const std::string Report = FileBytes(Dir.File("app.ERR"));
    EXPECT_LE(Report.size() - Report.find('\x1a') - 1, TReportTrailer::MaxBytes);
    const TReportTrailer Trailer = ReadReportTrailer(Report);
    ASSERT_EQ(Trailer.ModuleCount(), MaxReportModules);
    // app, then the innermost steps in the order they were loaded, step45.so to step299.so, the
    // paths kept up to the first left out.
    EXPECT_EQ(Trailer.ModuleAt(0).Name, "app");
    EXPECT_TRUE(SameFile(std::string(Trailer.ModuleAt(0).Path), Dir.File("app")));
    std::size_t WithPath = 0;
    for (std::size_t M = 1; M < Trailer.ModuleCount(); ++M) {
        const TReportModule Module = Trailer.ModuleAt(M);
        const std::string Name = "step" + std::to_string(StepCount - MaxReportModules + M) + ".so";
        EXPECT_EQ(Module.Name, Name);
        if (Module.Path.empty()) continue;
        EXPECT_EQ(WithPath++, M - 1) << "a path after one left out";
        std::string Path = Folder;
        Path.append("/").append(Name);
        EXPECT_EQ(Module.Path, Path);
    }
    EXPECT_GT(WithPath, 0u);
    EXPECT_LT(WithPath, MaxReportModules - 1);
    // The frames: each step's, innermost first, then the rest.
    ASSERT_GT(Trailer.FrameCount(), StepCount);
    for (std::size_t F = 0; F < StepCount; ++F) {
        const TReportFrame Frame = Trailer.FrameAt(F);
        EXPECT_EQ(Frame.ExactPc, F == 0);
        if (F < MaxReportModules - 1) {
            ASSERT_NE(Frame.Module, TReportFrame::NoModule) << F;
            EXPECT_EQ(Trailer.ModuleAt(Frame.Module).Name,
                      "step" + std::to_string(StepCount - 1 - F) + ".so");
        } else {
            EXPECT_EQ(Frame.Module, TReportFrame::NoModule) << F;
        }
    }
}

// Name as a test's name may be: '-' becomes '_'.
std::string TestName(std::string Name) {
    for (char& C : Name)
        if (C == '-') C = '_';
    return Name;
}

INSTANTIATE_TEST_SUITE_P(Programs, TLongPaths,
                         ::testing::Range(std::size_t{0}, Variants.size()),
                         [](const ::testing::TestParamInfo<std::size_t>& Info) {
                             return TestName(Variants[Info.param].Name);
                         });

std::vector<std::pair<std::size_t, std::size_t>> Runs() {
    std::vector<std::pair<std::size_t, std::size_t>> All;
    for (std::size_t V = 0; V < Variants.size(); ++V)
        for (std::size_t C = 0; C < Cases.size(); ++C)
            All.push_back({V, C});
    return All;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, TFrames, ::testing::ValuesIn(Runs()),
    [](const ::testing::TestParamInfo<std::pair<std::size_t, std::size_t>>& Info) {
        return TestName(std::string(Variants[Info.param.first].Name) + "_" +
                        Cases[Info.param.second].Name);
    });

} // namespace
} // namespace quarnel::test
