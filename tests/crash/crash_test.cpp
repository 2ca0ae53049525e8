// SPDX-License-Identifier: MIT
// Crash reports of real programs: each case crashes a child, then quarnel reads what it left.
#include "listed.h"
#include "tools.h"

#include <quarnel/crash.h>

#include "quarnel/reporttrailer.h"
#include "quarnel/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace quarnel::test {
namespace {

// A build of the crash program: its folder holds crashes and libcrashy.so.
struct TVariant {
    const char* Name;
    const char* Folder;
    const char* Language; // "c" or "c++"
    const char* Optimise; // "-O0" or "-O2"
};

const std::vector<TVariant> Variants = {
#include "variants.inc"
};

// One frame a report must lead with: a routine quarnel must name (C++ names are mangled, so
// this is a part of the name) and the marker of its line ("" where the line is the compiler's
// choice, as for the instruction that overflows the stack).
struct TWant {
    const char* Routine;
    const char* Marker;
};

struct TReportWant {
    const char* Module;        // the file whose report it is, "NAME.ERR" beside it
    std::vector<TWant> Frames; // innermost first
    bool Whole = false;        // Frames are every frame of the report
    bool Capped = false;       // the report holds the library's cap of frames
    bool InState = false;      // it lies in the user's state folder instead
    // For a capped report (a stack deeper than its room): a routine among its last frames, the
    // outermost ones it keeps.
    const char* Outermost = nullptr;
};

struct TCase {
    const char* Name;
    int Signal;      // the signal that ends the program, 0 when it exits
    int Status;      // the exit status, when it exits
    const char* Err; // its standard error
    std::vector<TReportWant> Reports;
    bool FirstInstruction = false; // the fault is on the first instruction of its routine, when
                                   // optimised (else the frame's setup comes first)
    bool CxxOnly = false;
    bool Unwritable = false; // the report path lies in a folder that doesn't exist: the report
                             // goes to the user's state folder
    bool X86Only = false;    // the case is written in x86-64 instructions
    bool PlantFifo = false;  // a FIFO waits under the temporary name an older library used
};

#if defined(__x86_64__) || defined(__i386__)
constexpr int TrapSignal = SIGILL; // __builtin_trap is ud2
#else
constexpr int TrapSignal = SIGTRAP;
#endif

const TWant Main{"main", "call-main"};
constexpr const char* ChainedTwice = "chaining handler\nchaining handler\n";
constexpr const char* SmashedErr = "*** stack smashing detected ***: terminated\n";

const std::vector<TCase> Cases = {
    {"null",
     SIGSEGV,
     0,
     "",
     {{"crashes", {{"ReadNull", "fault-null"}, {"Run", "call-null"}, Main}}}},
    {"readonly",
     SIGSEGV,
     0,
     "",
     {{"crashes", {{"WriteReadOnly", "fault-readonly"}, {"Run", "call-readonly"}, Main}}}},
    {"deep",
     SIGSEGV,
     0,
     "",
     {{"crashes",
       {{"Deep", ""}, {"Deep", "call-deep"}, {"Deep", "call-deep"}},
       false,
       true,
       false,
       "main"}}},
    {"abort",
     SIGABRT,
     0,
     "",
     {{"crashes", {{"Abort", "fault-abort"}, {"Run", "call-abort"}, Main}}}},
    {"divide",
     SIGFPE,
     0,
     "",
     {{"crashes", {{"Divide", "fault-divide"}, {"Run", "call-divide"}, Main}}}},
    {"trap",
     TrapSignal,
     0,
     "",
     {{"crashes", {{"Trap", "fault-trap"}, {"Run", "call-trap"}, Main}}}},
    {"first",
     SIGSEGV,
     0,
     "",
     {{"crashes", {{"Deref", "fault-first"}, {"Run", "call-first"}, Main}}},
     true},
    {"throw",
     SIGABRT,
     0,
     "terminate called after throwing an instance of 'int'\n",
     {{"crashes", {{"Throw", "fault-throw"}, {"Run", "call-throw"}, Main}}},
     false,
     true},
    {"check",
     0,
     0,
     "check failed: Value > 0; reports written: 1\n",
     {{"crashes",
       {{"CheckFailed", "fault-check"},
        {"CheckPositive", "call-check"},
        {"Run", "call-check-first"},
        Main}}}},
    {"thread",
     SIGSEGV,
     0,
     "",
     {{"crashes", {{"ReadNull", "fault-null"}, {"ArmedThread", "call-thread"}}, true}}},
    {"thread-deep",
     SIGSEGV,
     0,
     "",
     {{"crashes", {{"Deep", ""}, {"Deep", "call-deep"}}, false, true, false, "ArmedDeepThread"}}},
    // Without an alternate stack the kernel has nowhere to run the handler: no report.
    {"unarmed-thread-deep", SIGSEGV, 0, "", {}},
    // Two threads fault at once: one report, of either, whole.
    {"together",
     SIGSEGV,
     0,
     "",
     {{"crashes", {{"ReadNull", "fault-null"}, {"TogetherThread", "call-together"}}, true}}},
    {"lib",
     SIGSEGV,
     0,
     "",
     {{"libcrashy.so", {{"LibRead", "fault-lib"}, {"LibEntry", "call-lib-entry"}}, true},
      {"crashes", {{"Run", "call-lib"}, Main}}}},
    // A stack overflow inside the library: the walk goes past the library's frames to the
    // program's, whose report fits, and the library's keeps its outermost frames.
    {"lib-deep",
     SIGSEGV,
     0,
     "",
     {{"libcrashy.so",
       {{"LibDeep", ""}, {"LibDeep", "call-lib-deep"}},
       false,
       true,
       false,
       "LibDeep"},
      {"crashes", {{"Run", "call-lib-deep-first"}, Main}}}},
    // The program's own handler, installed first, still gets the signal with its information.
    {"own-null",
     0,
     42,
     "own handler: signal 11 code 1 address 4\n",
     {{"crashes", {{"ReadNull", "fault-null"}, {"Run", "call-null"}, Main}}}},
    {"own-abort",
     0,
     42,
     "own handler: signal 6 code -6\n",
     {{"crashes", {{"Abort", "fault-abort"}, {"Run", "call-abort"}, Main}}}},
    {"null",
     SIGSEGV,
     0,
     "",
     {{"crashes", {{"ReadNull", "fault-null"}, {"Run", "call-null"}, Main}, false, false, true}},
     false,
     false,
     true},
    // The unwinder faults inside the handler: the report holds the faulting frame, taken from
    // the signal's context, and the crash ends by its own signal (unoptimised, the frame
    // pointers still lead to the callers).
    {"lost-stack", SIGSEGV, 0, "", {{"crashes", {{"LoseStack", ""}}}}, false, false, false, true},
    {"lost-stack-ill",
     SIGILL,
     0,
     "",
     {{"crashes", {{"LoseStackIll", ""}}}},
     false,
     false,
     false,
     true},
    // The stack protector aborts, and the unwinder faults on the smashed return address: the
    // frames before it are written, and the crash ends by SIGABRT.
    {"smash", SIGABRT, 0, SmashedErr, {{"crashes", {{"Smash", ""}}, true}}},
    // The program gave the thread a 4 KiB alternate stack, too small for the handler: install
    // replaces it.
    {"small-deep",
     SIGSEGV,
     0,
     "",
     {{"crashes",
       {{"Deep", ""}, {"Deep", "call-deep"}, {"Deep", "call-deep"}},
       false,
       true,
       false,
       "main"}}},
    {"small-smash", SIGABRT, 0, SmashedErr, {{"crashes", {{"Smash", ""}}, true}}},
    // The program's handler, installed after the library's, calls it and returns: the second
    // entry ends the crash by its signal instead of faulting again for ever.
    {"chain-null",
     SIGSEGV,
     0,
     ChainedTwice,
     {{"crashes", {{"ReadNull", "fault-null"}, {"Run", "call-null"}, Main}}}},
    {"chain-abort",
     SIGABRT,
     0,
     ChainedTwice,
     {{"crashes", {{"Abort", "fault-abort"}, {"Run", "call-abort"}, Main}}}},
    // A plug-in that armed with its own copy of the static library was unloaded: it stays
    // mapped, and the host's crash still gets its report.
    {"plugin-abort",
     SIGABRT,
     0,
     "",
     {{"crashes", {{"Abort", "fault-abort"}, {"Run", "call-abort"}, Main}}}},
    // Every descriptor is in use when the crash comes: the one kept in reserve takes the report.
    {"full-null",
     SIGSEGV,
     0,
     "",
     {{"crashes", {{"ReadNull", "fault-null"}, {"Run", "call-null"}, Main}}}},
    // A thread of an unarmed library crashes, with no frame of the program: the program's report
    // holds no address of its own, and every module's frames in its trailer.
    {"foreign-thread", SIGSEGV, 0, "", {{"crashes", {}, true}}},
    // Nothing planted in the folder can stop the crash or take its report.
    {"null",
     SIGSEGV,
     0,
     "",
     {{"crashes", {{"ReadNull", "fault-null"}, {"Run", "call-null"}, Main}}},
     false,
     false,
     false,
     false,
     true},
};

// The line of every marker "@name" in the crash programs' sources.
std::map<std::string, std::uint32_t> ReadMarkers() {
    std::map<std::string, std::uint32_t> Lines;
    for (const char* Source : {"crashes.c", "libcrashy.c"}) {
        std::ifstream In(std::string(CRASH_SOURCES) + "/" + Source);
        std::string Text;
        for (std::uint32_t Number = 1; std::getline(In, Text); ++Number) {
            std::size_t At = Text.find("/* @");
            if (At == std::string::npos) continue;
            std::size_t End = Text.find(' ', At + 4);
            Lines[Text.substr(At + 4, End - At - 4)] = Number;
        }
    }
    return Lines;
}

std::string Base(const std::string& Path) {
    return Path.substr(Path.rfind('/') + 1);
}

std::string ReadAll(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream Bytes;
    Bytes << In.rdbuf();
    return Bytes.str();
}

// The addresses of a report, after checking that it is whole: "Addr:", then lines of eight or
// more upper-case hexadecimal digits, every line ended, up to the line of the byte 26 that
// begins the trailer; the trailer's "Name: value" lines go to Trailer.
std::vector<std::uint64_t> ReportAddresses(const std::string& Text,
                                           std::map<std::string, std::string>* Trailer = nullptr) {
    std::vector<std::uint64_t> Addresses;
    EXPECT_EQ(Text.compare(0, 6, "Addr:\n"), 0) << Text;
    EXPECT_EQ(Text.back(), '\n') << Text;
    std::istringstream Lines(Text.substr(std::min<std::size_t>(6, Text.size())));
    std::string Line;
    while (std::getline(Lines, Line)) {
        if (Line == "\x1a") {
            EXPECT_TRUE(std::getline(Lines, Line));
            EXPECT_EQ(Line, "Trailer: 1");
            while (Trailer != nullptr && std::getline(Lines, Line)) {
                std::size_t Colon = Line.find(": ");
                EXPECT_NE(Colon, std::string::npos) << Line;
                if (Colon == std::string::npos) continue;
                EXPECT_TRUE(Trailer->emplace(Line.substr(0, Colon), Line.substr(Colon + 2)).second)
                    << "repeated: " << Line;
            }
            break;
        }
        EXPECT_GE(Line.size(), 8u) << Line;
        EXPECT_LE(Line.size(), 16u) << Line;
        EXPECT_EQ(Line.find_first_not_of("0123456789ABCDEF"), std::string::npos) << Line;
        Addresses.push_back(std::stoull(Line, nullptr, 16));
    }
    return Addresses;
}

// The build ID of Program in hexadecimal, as readelf -n prints it; "" when it has none.
std::string BuildId(const std::string& Program) {
    TRunResult Run = RunProgram(READELF, {"-n", Program});
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    const std::string Key = "Build ID: ";
    const std::size_t At = Run.Out.find(Key);
    if (At == std::string::npos) return "";
    const std::size_t End = Run.Out.find('\n', At);
    return Run.Out.substr(At + Key.size(), End - At - Key.size());
}

// The time now, from the clock the library reads (time() may lag it by a tick).
std::time_t NowSeconds() {
    timespec Now{};
    ::clock_gettime(CLOCK_REALTIME, &Now);
    return Now.tv_sec;
}

// The time as the trailer writes it, "YYYY-MM-DDTHH:MM:SSZ".
std::string IsoTime(std::time_t Time) {
    char Text[32];
    std::tm Civil{};
    ::gmtime_r(&Time, &Civil);
    std::strftime(Text, sizeof Text, "%Y-%m-%dT%H:%M:%SZ", &Civil);
    return Text;
}

// Checks a report's trailer: the module's build ID and file name, the signal the handler caught
// (none when 0: a report written on request) with its fault address, the thread, and the time
// within the run.
void CheckTrailer(const std::map<std::string, std::string>& Trailer, const std::string& Module,
                  int Signal, const std::string& CaseName, std::time_t Before, std::time_t After) {
    auto Field = [&Trailer](const char* Name) {
        auto Found = Trailer.find(Name);
        return Found == Trailer.end() ? std::string("(absent)") : Found->second;
    };
    std::string Id = BuildId(Module);
    EXPECT_EQ(Field("Build-ID"), Id.empty() ? "(absent)" : Id);
    EXPECT_EQ(Field("Module"), Base(Module));
    if (Signal == 0) {
        EXPECT_EQ(Field("Signal"), "(absent)");
    } else {
        std::string Name = Signal == SIGSEGV   ? "SIGSEGV"
                           : Signal == SIGBUS  ? "SIGBUS"
                           : Signal == SIGILL  ? "SIGILL"
                           : Signal == SIGFPE  ? "SIGFPE"
                           : Signal == SIGABRT ? "SIGABRT"
                                               : "SIGTRAP";
        std::string Want = Name + " (" + std::to_string(Signal) + ")";
        if (Signal == SIGSEGV || Signal == SIGBUS) {
            std::string Pattern =
                Name + R"( \()" + std::to_string(Signal) + R"(\), address 0x[0-9a-f]{16})";
            EXPECT_TRUE(std::regex_match(Field("Signal"), std::regex(Pattern))) << Field("Signal");
        } else {
            EXPECT_EQ(Field("Signal"), Want);
        }
        // ReadNull reads the second int after a null pointer.
        if (CaseName.size() >= 4 && CaseName.compare(CaseName.size() - 4, 4, "null") == 0) {
            EXPECT_EQ(Field("Signal"), "SIGSEGV (11), address 0x0000000000000004");
        }
    }
    // Threads are named as the program, which names none of its own.
    EXPECT_TRUE(std::regex_match(Field("Thread"), std::regex("[1-9][0-9]* crashes")))
        << Field("Thread");
    EXPECT_GE(Field("Time"), IsoTime(Before));
    EXPECT_LE(Field("Time"), IsoTime(After));
    // The lines of the module table and the frame list, which the reader checks, aside.
    const auto Plain = std::count_if(Trailer.begin(), Trailer.end(), [](const auto& Line) {
        return Line.first.rfind("Modules", 0) != 0 && Line.first.rfind("Module-", 0) != 0 &&
               Line.first.rfind("Frames", 0) != 0;
    });
    EXPECT_EQ(static_cast<std::size_t>(Plain),
              3u + !Id.empty() + (Signal != 0) + Trailer.contains("Left-Out"));
}

// Err split into the lines that begin with Prefix (the library's, as the program names them)
// and the others, in their order.
std::pair<std::string, std::multiset<std::string>> SplitLibraryLines(const std::string& Err,
                                                                     const std::string& Prefix) {
    std::pair<std::string, std::multiset<std::string>> Split;
    std::istringstream Lines(Err);
    std::string Line;
    while (std::getline(Lines, Line)) {
        if (Line.rfind(Prefix, 0) == 0)
            Split.second.insert(Line);
        else
            Split.first += Line + "\n";
    }
    return Split;
}

// What quarnel printed for each address of Module's report.
std::vector<TResolved> ResolveReport(const std::string& Module) {
    TRunResult Run = RunProgram("", {Module});
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    EXPECT_EQ(Run.Err, "");
    EXPECT_EQ(Run.Out.compare(0, LoadedPrologue.size(), LoadedPrologue), 0) << Run.Out;
    std::vector<TResolved> Resolved;
    std::istringstream Lines(Run.Out.substr(std::min(LoadedPrologue.size(), Run.Out.size())));
    std::string Line;
    while (std::getline(Lines, Line)) {
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        std::size_t Comma = Line.rfind(", Line: ");
        if (Line.rfind("File: ", 0) != 0 || Comma == std::string::npos) {
            Resolved.push_back({true, Line, "", 0});
        } else if (!Resolved.empty()) {
            Resolved.back().File = Line.substr(6, Comma - 6);
            Resolved.back().Line = static_cast<std::uint32_t>(std::stoul(Line.substr(Comma + 8)));
        }
    }
    return Resolved;
}

// The signal the library's handler caught in Case: the one that ends it, or for the cases whose
// own handler exits, the one they name.
int CaughtSignal(const TCase& Case) {
    if (Case.Signal != 0) return Case.Signal;
    return std::string(Case.Name) == "own-abort" ? SIGABRT : SIGSEGV;
}

class TCrash : public ::testing::TestWithParam<std::pair<std::size_t, std::size_t>> {};

TEST_P(TCrash, ReportLeadsToTheFaultAndItsCallers) {
    const TVariant& Variant = Variants[GetParam().first];
    const TCase& Case = Cases[GetParam().second];
    TTempDir Dir;
    std::set<std::string> Expected{"crashes", "libcrashy.so", "libplugin.so"};
    for (const std::string& Name : Expected) {
        Dir.Write(Name, ReadAll(std::string(Variant.Folder) + "/" + Name));
        ASSERT_EQ(::chmod(Dir.File(Name).c_str(), 0755), 0);
    }

    // The user's state folder and the temporary one, where reports go when the first place
    // fails.
    TTempDir State, Temporary;
    const std::string StateFolder = State.File("quarnel");

    TRunOptions Options;
    Options.Program = Dir.File("crashes");
    Options.Arguments = {Case.Name};
    if (Case.Unwritable) Options.Arguments.push_back(Dir.File("missing/crashes.ERR"));
    Options.WorkDir = Dir.Path();
    const std::string Planted = Dir.File("crashes.ERR.tmp.");
    Options.BeforeExec = [&Case, &Planted, &State, &Temporary] {
        rlimit NoCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &NoCore);
        ::setenv("XDG_STATE_HOME", State.Path().c_str(), 1);
        ::setenv("TMPDIR", Temporary.Path().c_str(), 1);
        if (Case.PlantFifo) {
            // The program's process and main thread ids are this child's.
            std::string Pid = std::to_string(::getpid());
            if (::mkfifo((Planted + Pid + "." + Pid).c_str(), 0666) != 0) ::_exit(120);
        }
    };
    Options.TimeoutSeconds = 20;
    std::time_t Before = NowSeconds();
    TRunResult Run = quarnel::test::Run(Options);
    std::time_t After = NowSeconds();
    EXPECT_EQ(Run.Signal, Case.Signal) << Run.Err;
    if (Case.Signal == 0) {
        EXPECT_EQ(Run.Status, Case.Status) << Run.Err;
    }
    EXPECT_EQ(Run.Out, "");
    // Standard error holds the program's own lines and one line of the library's for each
    // report, naming where it went.
    auto [Own, Said] = SplitLibraryLines(Run.Err, "crashes: ");
    EXPECT_EQ(Own, Case.Err);
    std::multiset<std::string> Reported;
    // A run that goes on (write-now, then a clean exit) says nothing.
    bool Crashed = Case.Signal != 0 || Case.Status != 0;
    for (const TReportWant& Report : Crashed ? Case.Reports : std::vector<TReportWant>{})
        Reported.insert("crashes: crash report written to " +
                        (Report.InState ? StateFolder + "/" : Dir.Path() + "/") + Report.Module +
                        ".ERR");
    EXPECT_EQ(Said, Reported) << Run.Err;

    // The reports and nothing else: no temporary file is left behind.
    std::set<std::string> InState;
    for (const TReportWant& Report : Case.Reports)
        (Report.InState ? InState : Expected).insert(std::string(Report.Module) + ".ERR");
    std::vector<std::string> Stated = FolderEntries(StateFolder);
    EXPECT_EQ(std::set<std::string>(Stated.begin(), Stated.end()), InState);
    EXPECT_EQ(FolderEntries(Temporary.Path()), std::vector<std::string>{});
    std::vector<std::string> Entries = FolderEntries(Dir.Path());
    std::set<std::string> Found(Entries.begin(), Entries.end());
    if (Case.PlantFifo) {
        // The FIFO is still there, untouched.
        auto Fifo = std::find_if(Found.begin(), Found.end(), [](const std::string& Name) {
            return Name.rfind("crashes.ERR.tmp.", 0) == 0;
        });
        ASSERT_NE(Fifo, Found.end());
        struct stat Node {};
        ASSERT_EQ(::lstat(Dir.File(*Fifo).c_str(), &Node), 0);
        EXPECT_TRUE(S_ISFIFO(Node.st_mode));
        Found.erase(Fifo);
    }
    ASSERT_EQ(Found, Expected);

    static const std::map<std::string, std::uint32_t> Markers = ReadMarkers();
    for (const TReportWant& Report : Case.Reports) {
        SCOPED_TRACE(Report.Module);
        std::string Module = Dir.File(Report.Module);
        // quarnel reads the report beside the map.
        if (Report.InState)
            Dir.Write(std::string(Report.Module) + ".ERR",
                      ReadAll(StateFolder + "/" + Report.Module + ".ERR"));
        std::map<std::string, std::string> Trailer;
        std::vector<std::uint64_t> Addresses = ReportAddresses(ReadAll(Module + ".ERR"), &Trailer);
        CheckTrailer(Trailer, Module, Crashed ? CaughtSignal(Case) : 0, Case.Name, Before, After);
        // What the library writes in its handler, the resolver's reader takes back whole.
        const TReportTrailer Read = ReadReportTrailer(ReadAll(Module + ".ERR"));
        EXPECT_EQ(support::LowerHex(Read.BuildId().data(), Read.BuildId().size()),
                  Trailer.contains("Build-ID") ? Trailer["Build-ID"] : "");
        EXPECT_EQ(Read.Module(), Trailer.contains("Module") ? Trailer["Module"] : "");
        EXPECT_EQ(Read.LeftOut().has_value(), Trailer.contains("Left-Out"));
        if (Read.LeftOut()) {
            EXPECT_EQ(std::to_string(Read.LeftOut()->Count) + " after " +
                          std::to_string(Read.LeftOut()->After),
                      Trailer["Left-Out"]);
        }
        // Every module's frames follow, whole, the report's own module named as its own lines
        // name it and its frames those of the main section.
        ASSERT_GT(Read.ModuleCount(), 0u) << ReadAll(Module + ".ERR");
        EXPECT_GT(Read.FrameCount(), 0u);
        const TReportModule Own = Read.ModuleAt(Read.OwnModule());
        EXPECT_EQ(Own.Name, Read.Module());
        EXPECT_EQ(Own.BuildId, Read.BuildId());
        EXPECT_TRUE(std::filesystem::equivalent(std::string(Own.Path), Module)) << Own.Path;
        ExpectMainSectionIsOwnFrames(Addresses, Read);
        if (Report.Whole) {
            EXPECT_EQ(Addresses.size(), Report.Frames.size());
        }
        if (Report.Capped) {
            EXPECT_EQ(Addresses.size(), std::size_t{QUARNEL_CRASH_MAX_FRAMES});
            // The frames between the innermost ones and the outermost quarter are left out.
            std::smatch Count;
            const std::string LeftOut = Trailer.contains("Left-Out") ? Trailer["Left-Out"] : "";
            ASSERT_TRUE(
                std::regex_match(LeftOut, Count, std::regex("([1-9][0-9]*) after ([0-9]+)")))
                << LeftOut;
            EXPECT_EQ(std::stoul(Count[2].str()),
                      std::size_t{QUARNEL_CRASH_MAX_FRAMES - QUARNEL_CRASH_MAX_FRAMES / 4});
        } else {
            EXPECT_FALSE(Trailer.contains("Left-Out")) << Trailer["Left-Out"];
        }
        ASSERT_GE(Addresses.size(), Report.Frames.size());

        TRunResult Made = RunMakeMap({Module});
        ASSERT_EQ(Made.Status, 0) << Made.Err;
        std::vector<TResolved> Resolved = ResolveReport(Module);
        ASSERT_EQ(Resolved.size(), Addresses.size());

        // Each address stands for the byte before it: the faulting instruction, or the call.
        std::vector<std::uint64_t> Code;
        Code.reserve(Addresses.size());
        for (std::uint64_t A : Addresses)
            Code.push_back(A - 1);
        std::vector<std::vector<TFrame>> Truth = Addr2Line(Module, Code, false);
        ASSERT_EQ(Truth.size(), Addresses.size());
        for (std::size_t I = 0; I < Addresses.size(); ++I) {
            SCOPED_TRACE("frame " + std::to_string(I));
            ASSERT_FALSE(Truth[I].empty());
            const TFrame& Innermost = Truth[I].front();
            std::uint32_t Line = Innermost.Line == "?" ? 0 : std::stoul(Innermost.Line);
            EXPECT_EQ(Resolved[I].Routine, Innermost.Routine);
            EXPECT_EQ(Resolved[I].Line, Line);
            if (Line != 0) {
                EXPECT_EQ(Base(Resolved[I].File), Base(Innermost.File));
            }
            if (I >= Report.Frames.size()) continue;
            const TWant& Want = Report.Frames[I];
            EXPECT_NE(Resolved[I].Routine.find(Want.Routine), std::string::npos)
                << Resolved[I].Routine << " for " << Want.Routine;
            if (*Want.Marker != '\0') {
                EXPECT_EQ(Line, Markers.at(Want.Marker)) << Want.Marker;
            }
        }
        if (Report.Outermost != nullptr) {
            // main (or the thread's start) is among the outermost frames, below the recursion.
            bool Found = false;
            for (std::size_t I = Resolved.size() - 3; I < Resolved.size(); ++I)
                Found = Found || Resolved[I].Routine.find(Report.Outermost) != std::string::npos;
            EXPECT_TRUE(Found) << Resolved.back().Routine;
        }
        if (Case.FirstInstruction && std::string(Variant.Optimise) != "-O0") {
            bool Found = false;
            for (const TSpan& Span : FunctionSymbols(Module))
                if (Span.Start == Code[0]) Found = Span.Name.find("Deref") != std::string::npos;
            EXPECT_TRUE(Found) << "the fault is not at the start of Deref";
        }
    }
}

std::vector<std::pair<std::size_t, std::size_t>> Runs() {
    std::vector<std::pair<std::size_t, std::size_t>> All;
    for (std::size_t V = 0; V < Variants.size(); ++V)
        for (std::size_t C = 0; C < Cases.size(); ++C) {
            bool Language = !Cases[C].CxxOnly || std::string(Variants[V].Language) == "c++";
#if defined(__x86_64__)
            bool Machine = true;
#else
            bool Machine = !Cases[C].X86Only;
#endif
            if (Language && Machine) All.push_back({V, C});
        }
    return All;
}

std::string RunName(const ::testing::TestParamInfo<std::pair<std::size_t, std::size_t>>& Info) {
    const TCase& Case = Cases[Info.param.second];
    std::string Name = std::string(Variants[Info.param.first].Name) + "_" + Case.Name +
                       (Case.Unwritable ? "_unwritable" : "") + (Case.PlantFifo ? "_fifo" : "");
    for (char& C : Name)
        if (C == '-') C = '_';
    return Name;
}

INSTANTIATE_TEST_SUITE_P(Programs, TCrash, ::testing::ValuesIn(Runs()), RunName);

// Where a crash's report goes, and under which name: the first place that takes it, as an
// ordinary user where the program's folder is root's.
enum class TFolder { Program, State, Home, Temporary, Nowhere };
enum class TThere { Nothing, OlderReport, Fifo, ForeignFile };

struct TPlaceCase {
    const char* Name;
    bool AsNobody;           // run under uid and gid 65534, the program's folder root's
    const char* Path;        // the report path given to install, nullptr for the default
    bool StateWritable;      // XDG_STATE_HOME names a folder the user may write, else root's
    bool XdgSet;             // else only HOME is set (to a folder the user may write)
    bool TemporaryWritable;  // TMPDIR names a folder the user may write, else root's
    TThere There;            // what lies under the report's name before the crash (ForeignFile:
                             // in the temporary folder, shared as /tmp is: mode 1777)
    TFolder Where;           // where the report goes
    const char* NamePattern; // its name, a regular expression
    const char* Reason;      // without a report, the end of the line on standard error, with
                             // {state} and {temporary} for those folders
};

constexpr std::uint32_t NobodyId = 65534;
// Another user, who exists nowhere but in the ids of the files the test gives them.
constexpr std::uint32_t OtherId = 65533;
// 2026-01-02T03:04:05Z, the time of the older report.
constexpr std::time_t OlderTime = 1767323045;

const std::vector<TPlaceCase> PlaceCases = {
    {"state-folder", true, nullptr, true, true, true, TThere::Nothing, TFolder::State,
     "crashes\\.ERR", ""},
    {"home-state-folder", true, nullptr, true, false, true, TThere::Nothing, TFolder::Home,
     "crashes\\.ERR", ""},
    {"temporary-folder", true, nullptr, false, true, true, TThere::Nothing, TFolder::Temporary,
     "crashes\\.ERR", ""},
    // Every place tried is named, with its reason.
    {"nowhere", true, nullptr, false, true, false, TThere::Nothing, TFolder::Nowhere, "",
     "{state}/quarnel: Permission denied; {temporary}/crashes.ERR: Permission denied"},
    // Another user's file at the name in a shared folder is left alone; the report takes the
    // next name, the user's own.
    {"shared-foreign-file", true, nullptr, false, true, false, TThere::ForeignFile,
     TFolder::Temporary, "crashes\\.20[0-9]{6}T[0-9]{6}Z\\.ERR", ""},
    {"given-unwritable", true, "report.ERR", true, true, true, TThere::Nothing, TFolder::State,
     "report\\.ERR", ""},
    {"pattern", false, "%e-%p-%t-%%-%x.ERR", true, true, true, TThere::Nothing, TFolder::Program,
     "crashes-[0-9]+-20[0-9]{6}T[0-9]{6}Z-%-%x\\.ERR", ""},
    // The newest report is at the name; the older one is moved to a name of its own time.
    {"older-report", false, nullptr, true, true, true, TThere::OlderReport, TFolder::Program,
     "crashes\\.ERR", ""},
    {"fifo-under-name", false, nullptr, true, true, true, TThere::Fifo, TFolder::Program,
     "crashes\\.20[0-9]{6}T[0-9]{6}Z\\.ERR", ""},
};

class TPlaces : public ::testing::TestWithParam<std::pair<std::size_t, std::size_t>> {};

TEST_P(TPlaces, TheReportGoesToTheFirstPlaceThatTakesIt) {
    const TVariant& Variant = Variants[GetParam().first];
    const TPlaceCase& Case = PlaceCases[GetParam().second];
    if (Case.AsNobody && (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0))
        GTEST_SKIP() << "needs root and setpriv to run the program as another user";
    TTempDir Dir, State, Home, Temporary;
    std::set<std::string> Programs{"crashes", "libcrashy.so", "libplugin.so"};
    for (const std::string& Name : Programs) {
        Dir.Write(Name, ReadAll(std::string(Variant.Folder) + "/" + Name));
        ASSERT_EQ(::chmod(Dir.File(Name).c_str(), 0755), 0);
    }
    // The user's own folders, and root's that the user may only read.
    for (const TTempDir* Folder : {&Dir, &State, &Home, &Temporary})
        ASSERT_EQ(::chmod(Folder->Path().c_str(), 0755), 0);
    if (Case.AsNobody) {
        if (Case.StateWritable) {
            ASSERT_EQ(::chown(State.Path().c_str(), NobodyId, NobodyId), 0);
        }
        ASSERT_EQ(::chown(Home.Path().c_str(), NobodyId, NobodyId), 0);
        if (Case.TemporaryWritable) {
            ASSERT_EQ(::chown(Temporary.Path().c_str(), NobodyId, NobodyId), 0);
        }
    }
    const std::string Older = "Addr:\n00001234\n";
    if (Case.There == TThere::OlderReport) {
        Dir.Write("crashes.ERR", Older);
        timespec Times[2] = {{OlderTime, 0}, {OlderTime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, Dir.File("crashes.ERR").c_str(), Times, 0), 0);
    }
    if (Case.There == TThere::Fifo) {
        ASSERT_EQ(::mkfifo(Dir.File("crashes.ERR").c_str(), 0644), 0);
    }
    const std::string Foreign = "another user's file\n";
    if (Case.There == TThere::ForeignFile) {
        ASSERT_EQ(::chmod(Temporary.Path().c_str(), 01777), 0);
        Temporary.Write("crashes.ERR", Foreign);
        ASSERT_EQ(::chown(Temporary.File("crashes.ERR").c_str(), OtherId, OtherId), 0);
    }

    TRunOptions Options;
    Options.Arguments = {Dir.File("crashes"), "null"};
    if (Case.Path != nullptr) Options.Arguments.push_back(Case.Path);
    if (Case.AsNobody) {
        Options.Program = "/usr/bin/setpriv";
        Options.Arguments.insert(Options.Arguments.begin(),
                                 {"--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    } else {
        Options.Program = Options.Arguments[0];
        Options.Arguments.erase(Options.Arguments.begin());
    }
    Options.WorkDir = Dir.Path();
    Options.TimeoutSeconds = 20;
    Options.BeforeExec = [&Case, &State, &Home, &Temporary] {
        rlimit NoCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &NoCore);
        if (Case.XdgSet)
            ::setenv("XDG_STATE_HOME", State.Path().c_str(), 1);
        else
            ::unsetenv("XDG_STATE_HOME");
        ::setenv("HOME", Home.Path().c_str(), 1);
        ::setenv("TMPDIR", Temporary.Path().c_str(), 1);
    };
    std::time_t Before = NowSeconds();
    TRunResult Run = quarnel::test::Run(Options);
    std::time_t After = NowSeconds();
    EXPECT_EQ(Run.Signal, SIGSEGV) << Run.Err;
    EXPECT_EQ(Run.Out, "");

    // Every folder's entries, the report's found by its name.
    std::map<TFolder, std::string> Folders{{TFolder::Program, Dir.Path()},
                                           {TFolder::State, State.File("quarnel")},
                                           {TFolder::Home, Home.File(".local/state/quarnel")},
                                           {TFolder::Temporary, Temporary.Path()}};
    std::string Report;
    for (const auto& [Folder, Path] : Folders) {
        SCOPED_TRACE(Path);
        std::set<std::string> Left;
        for (const std::string& Name : FolderEntries(Path))
            if (Folder != TFolder::Program || !Programs.count(Name)) Left.insert(Name);
        if (Folder == TFolder::Program && Case.There == TThere::Fifo) {
            // The FIFO is left where it was.
            struct stat Node {};
            ASSERT_EQ(::lstat(Dir.File("crashes.ERR").c_str(), &Node), 0);
            EXPECT_TRUE(S_ISFIFO(Node.st_mode));
            Left.erase("crashes.ERR");
        }
        if (Folder == TFolder::Program && Case.There == TThere::OlderReport) {
            // The older report is kept beside, named by its own time, and keeps that time.
            const std::string KeptAs = "crashes.20260102T030405Z.ERR";
            struct stat Node {};
            ASSERT_EQ(::lstat(Dir.File(KeptAs).c_str(), &Node), 0);
            EXPECT_TRUE(S_ISREG(Node.st_mode));
            EXPECT_EQ(Node.st_mtime, OlderTime);
            EXPECT_EQ(Dir.Read(KeptAs), Older);
            Left.erase(KeptAs);
        }
        if (Folder == TFolder::Temporary && Case.There == TThere::ForeignFile) {
            struct stat Node {};
            ASSERT_EQ(::lstat(Temporary.File("crashes.ERR").c_str(), &Node), 0);
            EXPECT_EQ(Node.st_uid, OtherId);
            EXPECT_EQ(Temporary.Read("crashes.ERR"), Foreign);
            Left.erase("crashes.ERR");
        }
        if (Folder != Case.Where) {
            EXPECT_EQ(Left, std::set<std::string>{});
            continue;
        }
        ASSERT_EQ(Left.size(), 1u);
        Report = Path + "/" + *Left.begin();
        EXPECT_TRUE(std::regex_match(*Left.begin(), std::regex(Case.NamePattern))) << Report;
        struct stat Node {};
        ASSERT_EQ(::lstat(Report.c_str(), &Node), 0);
        EXPECT_TRUE(S_ISREG(Node.st_mode));
        // The user's alone, wherever it lies.
        EXPECT_EQ(Node.st_mode & 07777, 0600u);
        if (Case.AsNobody) {
            EXPECT_EQ(Node.st_uid, NobodyId);
        }
        EXPECT_EQ(ReadAll(Report).compare(0, 6, "Addr:\n"), 0);
    }
    if (Case.Where == TFolder::Nowhere) {
        std::string Reason =
            std::regex_replace(Case.Reason, std::regex("\\{state\\}"), State.Path());
        Reason = std::regex_replace(Reason, std::regex("\\{temporary\\}"), Temporary.Path());
        EXPECT_EQ(Run.Err, "crashes: no crash report: " + Reason + "\n");
    } else {
        EXPECT_EQ(Run.Err, "crashes: crash report written to " + Report + "\n");
    }
    if (std::string(Case.Name) == "pattern") {
        // %p is the crashed process, %t the time of the crash.
        std::smatch Parts;
        std::string Name = Report.substr(Report.rfind('/') + 1);
        ASSERT_TRUE(std::regex_match(Name, Parts, std::regex("crashes-([0-9]+)-(.*Z)-.*")));
        EXPECT_GT(std::stoul(Parts[1]), 0u);
        auto Stamp = [](std::time_t Time) {
            char Text[32];
            std::tm Civil{};
            ::gmtime_r(&Time, &Civil);
            std::strftime(Text, sizeof Text, "%Y%m%dT%H%M%SZ", &Civil);
            return std::string(Text);
        };
        EXPECT_GE(Parts[2].str(), Stamp(Before));
        EXPECT_LE(Parts[2].str(), Stamp(After));
    }
}

// Runs Dir's crashes with Arguments, without a core file, its state and temporary folders
// State's and Temporary's, for 20 s at most.
TRunResult RunCrashes(const TTempDir& Dir, std::vector<std::string> Arguments,
                      const TTempDir& State, const TTempDir& Temporary) {
    TRunOptions Options;
    Options.Program = Dir.File("crashes");
    Options.Arguments = std::move(Arguments);
    Options.WorkDir = Dir.Path();
    Options.TimeoutSeconds = 20;
    Options.BeforeExec = [&State, &Temporary] {
        rlimit NoCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &NoCore);
        ::setenv("XDG_STATE_HOME", State.Path().c_str(), 1);
        ::setenv("TMPDIR", Temporary.Path().c_str(), 1);
    };
    return quarnel::test::Run(Options);
}

// Copies the crash programs of Variant into Dir, for a case to run them there.
void CopyPrograms(const TVariant& Variant, const TTempDir& Dir) {
    for (const char* Name : {"crashes", "libcrashy.so", "libplugin.so"}) {
        Dir.Write(Name, ReadAll(std::string(Variant.Folder) + "/" + Name));
        ASSERT_EQ(::chmod(Dir.File(Name).c_str(), 0755), 0);
    }
}

// Each crash keeps the report before it, named by that report's own time: a leap day, the turn
// of a century, the epoch, and the same second again and again, past the ten names a second once
// had.
class TOlder : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TOlder, ReportsAreKeptUnderTheirOwnTimes) {
    const TVariant& Variant = Variants[GetParam()];
    TTempDir Dir, State, Temporary;
    CopyPrograms(Variant, Dir);
    struct TOlderReport {
        std::time_t Time;
        std::string KeptAs;
    };
    std::vector<TOlderReport> Olders = {
        {1709251199, "crashes.20240229T235959Z.ERR"},
        {951868800, "crashes.20000301T000000Z.ERR"},
        {0, "crashes.19700101T000000Z.ERR"},
        {4102444799, "crashes.20991231T235959Z.ERR"},
        {4102444799, "crashes.20991231T235959Z-1.ERR"},
    };
    for (int Repeat = 2; Repeat <= 11; ++Repeat)
        Olders.push_back(
            {4102444799, "crashes.20991231T235959Z-" + std::to_string(Repeat) + ".ERR"});
    std::set<std::string> Expected{"crashes", "libcrashy.so", "libplugin.so", "crashes.ERR"};
    std::map<std::string, std::string> Kept; // each older report's name, and its bytes
    for (std::size_t I = 0; I < Olders.size(); ++I) {
        SCOPED_TRACE(Olders[I].KeptAs);
        const std::string Older = "Addr:\n" + std::to_string(10000000 + I) + "\n";
        Dir.Write("crashes.ERR", Older);
        timespec Times[2] = {{Olders[I].Time, 0}, {Olders[I].Time, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, Dir.File("crashes.ERR").c_str(), Times, 0), 0);
        TRunResult Run = RunCrashes(Dir, {"null"}, State, Temporary);
        EXPECT_EQ(Run.Signal, SIGSEGV) << Run.Err;
        EXPECT_EQ(Run.Out, "");
        EXPECT_EQ(Run.Err, "crashes: crash report written to " + Dir.File("crashes.ERR") + "\n");
        EXPECT_EQ(Dir.Read("crashes.ERR").compare(0, 6, "Addr:\n"), 0);
        EXPECT_NE(Dir.Read("crashes.ERR"), Older);
        struct stat Node {};
        ASSERT_EQ(::lstat(Dir.File(Olders[I].KeptAs).c_str(), &Node), 0);
        EXPECT_EQ(Node.st_mtime, Olders[I].Time);
        Kept[Olders[I].KeptAs] = Older;
        Expected.insert(Olders[I].KeptAs);
        std::vector<std::string> Entries = FolderEntries(Dir.Path());
        EXPECT_EQ(std::set<std::string>(Entries.begin(), Entries.end()), Expected);
        for (const auto& [Name, Bytes] : Kept)
            EXPECT_EQ(Dir.Read(Name), Bytes) << Name;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, TOlder, ::testing::Range(std::size_t{0}, Variants.size()),
                         [](const ::testing::TestParamInfo<std::size_t>& Info) {
                             std::string Name = Variants[Info.param].Name;
                             for (char& C : Name)
                                 if (C == '-') C = '_';
                             return Name;
                         });

std::vector<std::pair<std::size_t, std::size_t>> PlaceRuns() {
    std::vector<std::pair<std::size_t, std::size_t>> All;
    for (std::size_t V = 0; V < Variants.size(); ++V)
        for (std::size_t C = 0; C < PlaceCases.size(); ++C)
            All.push_back({V, C});
    return All;
}

std::string
PlaceRunName(const ::testing::TestParamInfo<std::pair<std::size_t, std::size_t>>& Info) {
    std::string Name =
        std::string(Variants[Info.param.first].Name) + "_" + PlaceCases[Info.param.second].Name;
    for (char& C : Name)
        if (C == '-') C = '_';
    return Name;
}

INSTANTIATE_TEST_SUITE_P(Programs, TPlaces, ::testing::ValuesIn(PlaceRuns()), PlaceRunName);

// A report path whose folder holds a pattern: its parts with a '%' are made at the crash, each
// only where no one can lead the report elsewhere.
enum class TPlanted { Nothing, Link, ForeignFolder };

struct TPatternCase {
    const char* Name;
    const char* Path;    // given to install, from the program's folder, which holds "reports"
    TPlanted Planted;    // what lies at reports/crashes before the crash
    const char* Report;  // the report's path under the program's folder, a regular expression;
                         // "" where it goes to the user's state folder instead
    const char* Refusal; // then the reason for leaving the first place, "" where none is said
};

const std::vector<TPatternCase> PatternCases = {
    {"pid", "reports/%p/crash.ERR", TPlanted::Nothing, "reports/[1-9][0-9]*/crash\\.ERR", ""},
    {"name-time", "reports/%e-%t/crash.ERR", TPlanted::Nothing,
     "reports/crashes-20[0-9]{6}T[0-9]{6}Z/crash\\.ERR", ""},
    {"two-parts", "reports/%e/%p/%p.ERR", TPlanted::Nothing,
     "reports/crashes/([1-9][0-9]*)/\\1\\.ERR", ""},
    // Only the parts with a pattern are made; a folder given as it is must be there.
    {"missing-fixed-part", "missing/%p/crash.ERR", TPlanted::Nothing, "", ""},
    // A link at a part to make is not followed, nor a folder of another user's taken.
    {"link", "reports/%e/crash.ERR", TPlanted::Link, "", ""},
    {"foreign-folder", "reports/%e/crash.ERR", TPlanted::ForeignFolder, "", ""},
};

class TPatterns : public ::testing::TestWithParam<std::pair<std::size_t, std::size_t>> {};

TEST_P(TPatterns, TheFolderOfAPatternIsMadeSafely) {
    const TVariant& Variant = Variants[GetParam().first];
    const TPatternCase& Case = PatternCases[GetParam().second];
    if (Case.Planted == TPlanted::ForeignFolder && ::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    TTempDir Dir, State, Temporary, Elsewhere;
    CopyPrograms(Variant, Dir);
    ASSERT_EQ(::mkdir(Dir.File("reports").c_str(), 0755), 0);
    if (Case.Planted == TPlanted::Link) {
        ASSERT_EQ(::symlink(Elsewhere.Path().c_str(), Dir.File("reports/crashes").c_str()), 0);
    }
    if (Case.Planted == TPlanted::ForeignFolder) {
        ASSERT_EQ(::mkdir(Dir.File("reports/crashes").c_str(), 0777), 0);
        ASSERT_EQ(::chmod(Dir.File("reports/crashes").c_str(), 0777), 0);
        ASSERT_EQ(::chown(Dir.File("reports/crashes").c_str(), OtherId, OtherId), 0);
    }
    TRunResult Run = RunCrashes(Dir, {"null", Case.Path}, State, Temporary);
    EXPECT_EQ(Run.Signal, SIGSEGV) << Run.Err;
    EXPECT_EQ(Run.Out, "");
    const std::string Said = "crashes: crash report written to ";
    ASSERT_EQ(Run.Err.rfind(Said, 0), 0u) << Run.Err;
    const std::string Report = Run.Err.substr(Said.size(), Run.Err.size() - Said.size() - 1);
    EXPECT_EQ(Run.Err, Said + Report + "\n");
    if (*Case.Report == '\0') {
        std::string Name = Case.Path;
        EXPECT_EQ(Report, State.File("quarnel/") + Name.substr(Name.rfind('/') + 1));
    } else {
        ASSERT_EQ(Report.rfind(Dir.Path() + "/", 0), 0u) << Report;
        EXPECT_TRUE(std::regex_match(Report.substr(Dir.Path().size() + 1), std::regex(Case.Report)))
            << Report;
    }
    std::map<std::string, std::string> Trailer;
    std::vector<std::uint64_t> Addresses = ReportAddresses(ReadAll(Report), &Trailer);
    EXPECT_FALSE(Addresses.empty());
    EXPECT_EQ(Trailer["Signal"], "SIGSEGV (11), address 0x0000000000000004");
    struct stat Node {};
    ASSERT_EQ(::lstat(Report.c_str(), &Node), 0);
    EXPECT_EQ(Node.st_mode & 07777, 0600u);
    // Each folder the crash made is the user's alone; nothing was made elsewhere.
    for (std::string Folder = Report.substr(0, Report.rfind('/'));
         Folder.size() > Dir.File("reports").size() && *Case.Report != '\0';
         Folder = Folder.substr(0, Folder.rfind('/'))) {
        ASSERT_EQ(::lstat(Folder.c_str(), &Node), 0) << Folder;
        EXPECT_TRUE(S_ISDIR(Node.st_mode)) << Folder;
        EXPECT_EQ(Node.st_mode & 07777, 0700u) << Folder;
    }
    EXPECT_EQ(FolderEntries(Elsewhere.Path()), std::vector<std::string>{});
    EXPECT_EQ(FolderEntries(Temporary.Path()), std::vector<std::string>{});
    if (*Case.Report == '\0') {
        std::vector<std::string> Reports = FolderEntries(Dir.File("reports"));
        EXPECT_EQ(Reports, Case.Planted == TPlanted::Nothing ? std::vector<std::string>{}
                                                             : std::vector<std::string>{"crashes"});
        EXPECT_EQ(FolderEntries(Dir.File("reports/crashes")), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, TPatterns, ::testing::ValuesIn([] {
        std::vector<std::pair<std::size_t, std::size_t>> All;
        for (std::size_t V = 0; V < Variants.size(); ++V)
            for (std::size_t C = 0; C < PatternCases.size(); ++C)
                All.push_back({V, C});
        return All;
    }()),
    [](const ::testing::TestParamInfo<std::pair<std::size_t, std::size_t>>& Info) {
        std::string Name = std::string(Variants[Info.param.first].Name) + "_" +
                           PatternCases[Info.param.second].Name;
        for (char& C : Name)
            if (C == '-') C = '_';
        return Name;
    });

// The variants the tests of crashes at once run: one of each compiler, since what they test is
// the library's, which is the same in each.
std::vector<std::size_t> OnePerCompiler() {
    std::vector<std::size_t> Chosen;
    std::set<std::string> Compilers;
    for (std::size_t V = 0; V < Variants.size(); ++V) {
        std::string Name = Variants[V].Name;
        if (Compilers.insert(Name.substr(0, Name.find('-'))).second) Chosen.push_back(V);
    }
    return Chosen;
}

std::string VariantName(const ::testing::TestParamInfo<std::size_t>& Info) {
    std::string Name = Variants[Info.param].Name;
    for (char& C : Name)
        if (C == '-') C = '_';
    return Name;
}

// Eight processes crash at once under one report name, round after round in the same folder:
// every crash's report is there, whole, each once; the one at the name is of the last round, and
// every other is under a name of its own time (the first free one of that second).
class TAtOnce : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TAtOnce, NoReportIsLost) {
    const TVariant& Variant = Variants[GetParam()];
    TTempDir Dir, State, Temporary;
    CopyPrograms(Variant, Dir);
    constexpr std::size_t Rounds = 20, Processes = 8;
    // The environment of every run, set here rather than in the children, which start from
    // several threads.
    ::setenv("XDG_STATE_HOME", State.Path().c_str(), 1);
    ::setenv("TMPDIR", Temporary.Path().c_str(), 1);
    rlimit NoCore{0, 0}, Before{};
    ::getrlimit(RLIMIT_CORE, &Before);
    ::setrlimit(RLIMIT_CORE, &NoCore);
    std::set<std::string> Earlier; // the reports of the rounds before, by their bytes
    for (std::size_t Round = 0; Round < Rounds; ++Round) {
        SCOPED_TRACE("round " + std::to_string(Round));
        timespec Now{};
        ::clock_gettime(CLOCK_REALTIME, &Now);
        // Long enough for every process to start and wait.
        long long Start =
            (static_cast<long long>(Now.tv_sec) * 1000000000 + Now.tv_nsec) + 200000000;
        ::setenv("CRASH_AT", std::to_string(Start).c_str(), 1);
        std::vector<TRunResult> Results(Processes);
        std::vector<std::thread> Threads;
        Threads.reserve(Processes);
        for (std::size_t P = 0; P < Processes; ++P)
            Threads.emplace_back([&Results, &Dir, P] {
                TRunOptions Options;
                Options.Program = Dir.File("crashes");
                Options.Arguments = {"null"};
                Options.WorkDir = Dir.Path();
                Options.TimeoutSeconds = 20;
                Results[P] = quarnel::test::Run(Options);
            });
        for (std::thread& Thread : Threads)
            Thread.join();
        // Each report went to the name, the newest there when it was placed.
        for (const TRunResult& Result : Results) {
            EXPECT_EQ(Result.Signal, SIGSEGV) << Result.Err;
            EXPECT_EQ(Result.Out, "");
            EXPECT_EQ(Result.Err,
                      "crashes: crash report written to " + Dir.File("crashes.ERR") + "\n");
        }

        std::map<std::string, std::string> Reports;   // bytes, and the name they are under
        std::map<std::string, std::set<int>> Repeats; // each time's names taken: 0, 1 for -1 ...
        for (const std::string& Name : FolderEntries(Dir.Path())) {
            if (Name == "crashes" || Name.find(".so") != std::string::npos) continue;
            std::smatch Parts;
            ASSERT_TRUE(std::regex_match(
                Name, Parts,
                std::regex("crashes(\\.(20[0-9]{6}T[0-9]{6}Z)(-([1-9][0-9]*))?)?\\.ERR")))
                << Name;
            const std::string Bytes = Dir.Read(Name);
            EXPECT_TRUE(Reports.emplace(Bytes, Name).second) << Name << " twice";
            std::map<std::string, std::string> Trailer;
            ReportAddresses(Bytes, &Trailer);
            EXPECT_EQ(Trailer["Signal"], "SIGSEGV (11), address 0x0000000000000004") << Name;
            if (Parts[1].matched) {
                // An older report, under a name of its own modification time.
                struct stat Node {};
                ASSERT_EQ(::lstat(Dir.File(Name).c_str(), &Node), 0);
                EXPECT_EQ(Parts[2].str(),
                          std::regex_replace(IsoTime(Node.st_mtime), std::regex("[-:]"), ""))
                    << Name;
                Repeats[Parts[2].str()].insert(Parts[3].matched ? std::stoi(Parts[4].str()) : 0);
            }
        }
        EXPECT_EQ(Reports.size(), (Round + 1) * Processes);
        for (const std::string& Bytes : Earlier)
            EXPECT_TRUE(Reports.count(Bytes)) << "a report of an earlier round is lost";
        std::size_t AtName = 0;
        for (const auto& [Bytes, Name] : Reports)
            if (Name == "crashes.ERR") {
                ++AtName;
                EXPECT_FALSE(Earlier.count(Bytes)) << "the report at the name is not the newest";
            }
        EXPECT_EQ(AtName, 1u);
        // The first free names of each second: none is skipped.
        for (const auto& [Time, Taken] : Repeats)
            EXPECT_EQ(static_cast<std::size_t>(*Taken.rbegin()) + 1, Taken.size()) << Time;
        for (const auto& [Bytes, Name] : Reports)
            Earlier.insert(Bytes);
    }
    ::unsetenv("CRASH_AT");
    ::setrlimit(RLIMIT_CORE, &Before);
}

INSTANTIATE_TEST_SUITE_P(Programs, TAtOnce, ::testing::ValuesIn(OnePerCompiler()), VariantName);

// 32 threads crash at once, by four signals in turn: the process ends by the signal its report
// names, run after run.
class TMixed : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TMixed, TheProcessEndsByTheSignalOfItsReport) {
    const TVariant& Variant = Variants[GetParam()];
    TTempDir Dir, State, Temporary;
    CopyPrograms(Variant, Dir);
    const std::map<int, std::string> Names = {
        {SIGSEGV, "SIGSEGV (11), address "},
        {SIGABRT, "SIGABRT (6)"},
        {SIGFPE, "SIGFPE (8)"},
        {TrapSignal, TrapSignal == SIGILL ? "SIGILL (4)" : "SIGTRAP (5)"}};
    for (int Round = 0; Round < 20; ++Round) {
        SCOPED_TRACE("round " + std::to_string(Round));
        TRunResult Run = RunCrashes(Dir, {"mixed"}, State, Temporary);
        EXPECT_EQ(Run.Out, "");
        EXPECT_EQ(Run.Err, "crashes: crash report written to " + Dir.File("crashes.ERR") + "\n");
        ASSERT_TRUE(Names.count(Run.Signal)) << Run.Signal << " " << Run.Err;
        std::map<std::string, std::string> Trailer;
        ReportAddresses(Dir.Read("crashes.ERR"), &Trailer);
        EXPECT_EQ(Trailer["Signal"].substr(0, Names.at(Run.Signal).size()), Names.at(Run.Signal))
            << "the process ended by signal " << Run.Signal;
        ASSERT_EQ(::unlink(Dir.File("crashes.ERR").c_str()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, TMixed, ::testing::ValuesIn(OnePerCompiler()), VariantName);

// The C variants, gcc and clang at -O0 and -O2.
std::vector<std::size_t> CVariants() {
    std::vector<std::size_t> Chosen;
    for (std::size_t V = 0; V < Variants.size(); ++V) {
        std::string Name = Variants[V].Name;
        if (Name.find("-c") != std::string::npos && Name.find("build-id") == std::string::npos &&
            Name.find("cxx") == std::string::npos)
            Chosen.push_back(V);
    }
    return Chosen;
}

// A stack overflow inside libcrashy.so, and gdb's backtrace of the core of the same crash: the
// library's report keeps as many frames plus those it says it left out as gdb shows of the
// library, and the program's report holds the program's frames gdb shows.
class TDeepAgainstGdb : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TDeepAgainstGdb, KeptAndLeftOutFramesAreTheFramesGdbShows) {
    const std::string Gdb = GDB;
    if (Gdb.empty()) GTEST_SKIP() << "gdb is missing";
    if (!WhyNoCores().empty()) GTEST_SKIP() << WhyNoCores();
    const TVariant& Variant = Variants[GetParam()];
    TTempDir Dir, State, Temporary;
    CopyPrograms(Variant, Dir);
    TRunOptions Options;
    Options.Program = Dir.File("crashes");
    Options.Arguments = {"lib-deep"};
    Options.WorkDir = Dir.Path();
    Options.TimeoutSeconds = 60;
    Options.BeforeExec = [&State, &Temporary] {
        rlimit Unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &Unlimited);
        ::setenv("XDG_STATE_HOME", State.Path().c_str(), 1);
        ::setenv("TMPDIR", Temporary.Path().c_str(), 1);
    };
    TRunResult Crashed = quarnel::test::Run(Options);
    EXPECT_EQ(Crashed.Signal, SIGSEGV);
    EXPECT_EQ(Crashed.Out, "");
    EXPECT_EQ(Crashed.Err, "crashes: crash report written to " + Dir.File("crashes.ERR") +
                               "\ncrashes: crash report written to " +
                               Dir.File("libcrashy.so.ERR") + "\n");
    std::string Core;
    for (const std::string& Name : FolderEntries(Dir.Path()))
        if (Name.rfind("core", 0) == 0) Core = Dir.File(Name);
    ASSERT_FALSE(Core.empty()) << "no core file in " << Dir.Path();

    TRunOptions Debug;
    Debug.Program = Gdb;
    Debug.Arguments = {"-batch", "-nx", "-ex", "bt -frame-info location", Dir.File("crashes"),
                       Core};
    Debug.TimeoutSeconds = 240;
    TRunResult Bt = quarnel::test::Run(Debug);
    ASSERT_EQ(Bt.Status, 0) << Bt.Err;
    // gdb's frames, innermost first: how many are the library's, and the routines of the others.
    // gdb prints frame 0 once more on loading the core, before the backtrace.
    std::size_t LibraryFrames = 0;
    std::vector<std::string> Others;
    std::istringstream Lines(Bt.Out);
    const std::regex Frame(R"(^#([0-9]+) +(0x[0-9a-f]+ in )?([A-Za-z_][A-Za-z0-9_]*) .*)");
    std::set<std::string> Numbers;
    for (std::string Line; std::getline(Lines, Line);) {
        std::smatch Match;
        if (!std::regex_match(Line, Match, Frame) || !Numbers.insert(Match[1]).second) continue;
        if (Match[3] == "LibDeep")
            ++LibraryFrames;
        else
            Others.push_back(Match[3]);
    }
    ASSERT_GT(LibraryFrames, std::size_t{QUARNEL_CRASH_MAX_FRAMES}) << Bt.Out.substr(0, 2000);
    EXPECT_EQ(Others, (std::vector<std::string>{"Run", "main"}));

    std::map<std::string, std::string> Trailer;
    std::vector<std::uint64_t> Kept = ReportAddresses(Dir.Read("libcrashy.so.ERR"), &Trailer);
    std::smatch Count;
    const std::string LeftOut = Trailer["Left-Out"];
    ASSERT_TRUE(std::regex_match(LeftOut, Count, std::regex("([0-9]+) after ([0-9]+)"))) << LeftOut;
    EXPECT_EQ(Kept.size() + std::stoul(Count[1].str()), LibraryFrames);
    std::map<std::string, std::string> ProgramTrailer;
    EXPECT_EQ(ReportAddresses(Dir.Read("crashes.ERR"), &ProgramTrailer).size(),
              Others.size() + 1); // and _start, below main, which gdb doesn't show
    EXPECT_FALSE(ProgramTrailer.contains("Left-Out"));
}

INSTANTIATE_TEST_SUITE_P(Programs, TDeepAgainstGdb, ::testing::ValuesIn(CVariants()), VariantName);

// ---- The backtrace and the JSON of real crashes, against gdb's bt of the same crash

// The inlined crash program of each variant, by the variant's name.
struct TInlined {
    const char* Name;
    const char* Program;
};
const TInlined InlinedPrograms[] = {
#include "inlined.inc"
};

// One frame as a debugger names it: the routine up to its parameters, and its source line (0
// where none is shown).
struct TShownFrame {
    std::string Routine;
    std::uint32_t Line = 0;
    bool Known = true; // false for a frame a report left out
    bool operator==(const TShownFrame&) const = default;
};

void PrintTo(const TShownFrame& Frame, std::ostream* Out) {
    *Out << (Frame.Known ? Frame.Routine + ":" + std::to_string(Frame.Line) : "(left out)");
}

// Name up to its parameter list: "Abort()" and gdb's "Abort" alike.
std::string Unparameterised(const std::string& Name) {
    const std::size_t Open = Name.find('(');
    return Open == std::string::npos || Open == 0 ? Name : Name.substr(0, Open);
}

// The frames of gdb's bt of Core, past main, that are of the program's own sources (the crash
// programs') or its start-up code: innermost first, each once.
std::vector<TShownFrame> GdbProgramFrames(const std::string& Program, const std::string& Core) {
    TRunOptions Debug;
    Debug.Program = "/usr/bin/gdb";
    Debug.Arguments = {"-batch", "-nx", "-ex", "set backtrace past-main on", "-ex", "set width 0",
                       "-ex", "bt", Program, Core};
    Debug.TimeoutSeconds = 240;
    const TRunResult Bt = quarnel::test::Run(Debug);
    EXPECT_EQ(Bt.Status, 0) << Bt.Err;
    const std::regex Frame(R"(^#([0-9]+) +(0x[0-9a-f]+ in )?(\S+) \(.*?\)( at (\S+):([0-9]+))?$)");
    std::vector<TShownFrame> Frames;
    std::set<std::string> Numbers;
    std::istringstream Lines(Bt.Out);
    for (std::string Line; std::getline(Lines, Line);) {
        std::smatch Match;
        // gdb shows frame 0 once as it opens the core, then again in the backtrace.
        if (!std::regex_match(Line, Match, Frame) || !Numbers.insert(Match[1]).second) continue;
        const bool Own = Match[5].str().rfind(CRASH_SOURCES, 0) == 0;
        if (!Own && Match[3] != "_start") continue;
        const std::uint32_t Number = Match[4].matched ? std::stoul(Match[6]) : 0;
        Frames.push_back({Match[3], Number, true});
    }
    return Frames;
}

// The frames of a backtrace of the program's own module (those without "from"), innermost
// first, a run folded into one line given as many times as it stands for, and a frame left out as
// one not known; and the signature of its header. Fails the test on a line of another shape.
std::vector<TShownFrame> BacktraceProgramFrames(const std::string& Text, std::string& Signature) {
    std::vector<TShownFrame> Frames;
    const std::regex Numbered(R"(^#([0-9]+)(-#([0-9]+))?  (.*)$)");
    const std::regex Repeated(R"(^(.*) … repeated ([0-9,]+) times$)");
    const std::regex LeftOut(R"(^… ([0-9,]+) frames? left out$)");
    const std::regex Place(R"(^(.*?)( at (.*):([0-9]+))?( from \S+)?( \[inlined\])?$)");
    std::istringstream Lines(Text);
    std::uint64_t Next = 0;
    bool Header = true;
    for (std::string Line; std::getline(Lines, Line);) {
        if (Header) {
            if (Line.rfind("Signature: ", 0) == 0) Signature = Line.substr(11);
            if (Line.empty()) Header = false;
            continue;
        }
        if (Line.empty()) break;
        std::smatch Match, Part;
        if (!std::regex_match(Line, Match, Numbered)) {
            ADD_FAILURE() << "not a frame's line: " << Line;
            continue;
        }
        const std::uint64_t First = std::stoull(Match[1]);
        const std::uint64_t Last = Match[2].matched ? std::stoull(Match[3]) : First;
        EXPECT_EQ(First, Next) << Line;
        Next = Last + 1;
        std::string Body = Match[4];
        if (std::regex_match(Body, Part, LeftOut)) {
            for (std::uint64_t I = First; I <= Last; ++I)
                Frames.push_back({"", 0, false});
            continue;
        }
        if (std::regex_match(Body, Part, Repeated)) {
            std::string Count = Part[2];
            std::erase(Count, ',');
            EXPECT_EQ(std::stoull(Count), Last - First + 1) << Line;
            Body = Part[1];
        }
        EXPECT_TRUE(std::regex_match(Body, Part, Place)) << Line;
        if (Part[5].matched) continue; // another module's
        const std::uint32_t Number = Part[2].matched ? std::stoul(Part[4]) : 0;
        for (std::uint64_t I = First; I <= Last; ++I)
            Frames.push_back({Unparameterised(Part[1]), Number, true});
    }
    return Frames;
}

// A real crash the printers show: the program, how it is run, the signal it ends by, and the
// routine its signature begins with.
struct TPrinted {
    const char* Name;
    const char* Program; // "crashes" or "inlined"
    const char* Argument;
    int Signal;
    bool SmallStack; // a stack of 256 KiB, for the overflow to end in a moment
    const char* Innermost;
};

const TPrinted PrintedCrashes[] = {
    {"through_libc", "crashes", "abort", SIGABRT, false, "Abort"},
    {"stack_overflow", "crashes", "deep", SIGSEGV, true, "Deep"},
    {"inlined_main", "inlined", nullptr, SIGSEGV, false, "ProcessSection"},
};

// The -O2 variants, gcc and clang, C and C++, that have an inlined program beside them.
std::vector<std::pair<std::size_t, std::size_t>> PrintedRuns() {
    std::vector<std::pair<std::size_t, std::size_t>> Runs;
    for (std::size_t V = 0; V < Variants.size(); ++V)
        for (const TInlined& Inlined : InlinedPrograms)
            if (std::string(Variants[V].Name) == Inlined.Name)
                for (std::size_t C = 0; C < std::size(PrintedCrashes); ++C)
                    Runs.emplace_back(V, C);
    return Runs;
}

// Crashes Crash's program of Variant in Dir with cores written, and makes its map with the
// inline chains; returns the base name of its map and report.
std::string CrashForPrinters(const TVariant& Variant, const TPrinted& Crash, const TTempDir& Dir,
                             const TTempDir& State) {
    CopyPrograms(Variant, Dir);
    for (const TInlined& Inlined : InlinedPrograms)
        if (std::string(Inlined.Name) == Variant.Name) {
            Dir.Write("inlined", ReadAll(Inlined.Program));
            EXPECT_EQ(::chmod(Dir.File("inlined").c_str(), 0755), 0);
        }
    TRunOptions Options;
    Options.Program = Dir.File(Crash.Program);
    if (Crash.Argument != nullptr) Options.Arguments = {Crash.Argument};
    Options.WorkDir = Dir.Path();
    Options.TimeoutSeconds = 60;
    const bool Small = Crash.SmallStack;
    Options.BeforeExec = [&State, Small] {
        rlimit Unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &Unlimited);
        ::setenv("XDG_STATE_HOME", State.Path().c_str(), 1);
        // The small stack comes last, since the test's own stack may reach past it already.
        if (Small) {
            rlimit Stack{rlim_t{256} * 1024, rlim_t{256} * 1024};
            ::setrlimit(RLIMIT_STACK, &Stack);
        }
    };
    const TRunResult Crashed = quarnel::test::Run(Options);
    EXPECT_EQ(Crashed.Signal, Crash.Signal) << Crashed.Err;
    std::string Base = Dir.File(Crash.Program);
    const TRunResult Made = RunMakeMap({"--inlines=chain", "--demangle", Base});
    EXPECT_EQ(Made.Status, 0) << Made.Err;
    EXPECT_EQ(Made.Err, "");
    return Base;
}

// Runs quarnel on Base with the arguments before it; fails the test unless it succeeds quietly.
std::string Printed(const std::vector<std::string>& Options, const std::string& Base) {
    TRunOptions Run;
    Run.Arguments = Options;
    Run.Arguments.push_back(Base);
    const TRunResult Result = quarnel::test::Run(Run);
    EXPECT_EQ(Result.Signal, 0);
    EXPECT_EQ(Result.Status, 0) << Result.Err;
    EXPECT_EQ(Result.Err, "");
    return Result.Out;
}

// The JSON of Base, checked by Python's JSON parser against the schema and against the text of
// the same report; returns the document's signature.
std::string CheckedJson(const std::string& Base, const TTempDir& Dir) {
    if (std::string(PYTHON3).empty()) {
        ADD_FAILURE() << "python3 is missing";
        return "";
    }
    Dir.Write("out.json", Printed({"--format=json"}, Base));
    Dir.Write("out.txt", Printed({}, Base));
    TRunOptions Check;
    Check.Program = PYTHON3;
    Check.Arguments = {JSON_REPORT, Dir.File("out.json"), Dir.File("out.txt")};
    const TRunResult Checked = quarnel::test::Run(Check);
    EXPECT_EQ(Checked.Status, 0) << Checked.Err << Dir.Read("out.json").substr(0, 4000);
    return Checked.Out.empty() ? "" : Checked.Out.substr(0, Checked.Out.size() - 1);
}

// A crash through the C library, a stack overflow and a crash three inlined calls under main: the
// backtrace shows the program's frames gdb shows, numbered in order, a run of the overflow folded
// and the frames the report left out counted; the JSON holds what the text holds, and both
// give one signature, which starts at the crash site.
class TPrinters : public ::testing::TestWithParam<std::pair<std::size_t, std::size_t>> {};

TEST_P(TPrinters, TheBacktraceIsGdbsAndTheJsonHoldsTheText) {
    if (::access("/usr/bin/gdb", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/gdb";
    const std::string NoCores = WhyNoCores();
    if (!NoCores.empty()) GTEST_SKIP() << NoCores;
    const TVariant& Variant = Variants[GetParam().first];
    const TPrinted& Crash = PrintedCrashes[GetParam().second];
    TTempDir Dir, State, Outputs;
    const std::string Base = CrashForPrinters(Variant, Crash, Dir, State);
    std::string Core;
    for (const std::string& Name : FolderEntries(Dir.Path()))
        if (Name.rfind("core", 0) == 0) Core = Dir.File(Name);
    ASSERT_FALSE(Core.empty()) << "no core file in " << Dir.Path();

    const std::string Backtrace = Printed({"--format=backtrace"}, Base);
    std::string Signature;
    const std::vector<TShownFrame> Shown = BacktraceProgramFrames(Backtrace, Signature);
    const std::vector<TShownFrame> Gdb = GdbProgramFrames(Base, Core);
    ASSERT_EQ(Shown.size(), Gdb.size()) << Backtrace;
    for (std::size_t I = 0; I < Shown.size(); ++I)
        if (Shown[I].Known) {
            EXPECT_EQ(Shown[I], Gdb[I]) << "frame " << I << "\n" << Backtrace;
        }
    EXPECT_NE(Backtrace.find("Signal: " + std::string(Crash.Signal == SIGABRT ? "SIGABRT" : "SIGSEGV")),
              std::string::npos)
        << Backtrace;
    if (Crash.SmallStack) {
        EXPECT_NE(Backtrace.find(" frames left out\n"), std::string::npos) << Backtrace;
        EXPECT_NE(Backtrace.find(" … repeated "), std::string::npos) << Backtrace;
    }
    if (std::string(Crash.Program) == "inlined") {
        EXPECT_NE(Backtrace.find(" [inlined]\n"), std::string::npos) << Backtrace;
    }

    EXPECT_EQ(CheckedJson(Base, Outputs), Signature);
    EXPECT_EQ(Signature.rfind(Crash.Innermost, 0), 0u) << Signature;
}

std::string PrintedRunName(const ::testing::TestParamInfo<std::pair<std::size_t, std::size_t>>& Info) {
    std::string Name = std::string(Variants[Info.param.first].Name) + "_" +
                       PrintedCrashes[Info.param.second].Name;
    for (char& C : Name)
        if (C == '-') C = '_';
    return Name;
}

INSTANTIATE_TEST_SUITE_P(Programs, TPrinters, ::testing::ValuesIn(PrintedRuns()), PrintedRunName);

// The signature of the crash of the inlined program built by Compiler from Source, run in Dir.
std::string SignatureOfBuild(const std::string& Compiler, const std::string& Source,
                             const TTempDir& Dir) {
    Dir.Write("inlined.c", Source);
    const std::string Include = std::string("-I") + CRASH_INCLUDE;
    const TRunResult Built = RunProgram(Compiler, {"-g", "-O2", "-pthread", Include,
                                                   Dir.File("inlined.c"), "-o", Dir.File("inlined"),
                                                   CRASH_LIBRARY});
    EXPECT_EQ(Built.Status, 0) << Built.Err;
    TRunOptions Options;
    Options.Program = Dir.File("inlined");
    Options.WorkDir = Dir.Path();
    Options.BeforeExec = [] {
        rlimit NoCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &NoCore);
    };
    EXPECT_EQ(quarnel::test::Run(Options).Signal, SIGSEGV);
    const TRunResult Made = RunMakeMap({"--inlines=chain", Dir.File("inlined")});
    EXPECT_EQ(Made.Status, 0) << Made.Err;
    TTempDir Outputs;
    return CheckedJson(Dir.File("inlined"), Outputs);
}

// The same crash of two builds of one program, one with a routine added above it and a line
// before the call that crashes, has one signature although its addresses and lines differ; a
// crash at another site has another.
class TSignatures : public ::testing::TestWithParam<const char*> {};

TEST_P(TSignatures, TheSameCrashOfTwoBuildsIsOneAndAnotherSiteIsAnother) {
    const std::string Compiler = GetParam();
    if (Compiler.empty()) GTEST_SKIP() << "no such compiler";
    const std::string Source = ReadAll(std::string(CRASH_SOURCES) + "/inlined.c");
    const std::size_t Static = Source.find("static int* volatile");
    ASSERT_NE(Static, std::string::npos);
    std::string Added = Source;
    const std::size_t Crash = Source.find("    return ProcessFile(");
    ASSERT_NE(Crash, std::string::npos);
    Added.insert(Crash, "    Sink = argc * 7 + 1;\n");
    Added.insert(Static, "int Scale(int Value);\nint Scale(int Value) {\n    return Value * 3 + 1;\n}\n\n");
    std::string Elsewhere = Source;
    const std::size_t Fault = Elsewhere.find("return Data[Index]; /* @fault */");
    ASSERT_NE(Fault, std::string::npos);
    // The same fault, made in the routine that called the first one's.
    Elsewhere.replace(Fault, std::strlen("return Data[Index];"), "return Index;");
    const std::size_t Call = Elsewhere.find("int Sum = ProcessSection(Data, Count + 1);");
    ASSERT_NE(Call, std::string::npos);
    Elsewhere.insert(Call, "Sink = Data[Count];\n    ");

    TTempDir First, Second, Third;
    const std::string One = SignatureOfBuild(Compiler, Source, First);
    const std::string Two = SignatureOfBuild(Compiler, Added, Second);
    const std::string Other = SignatureOfBuild(Compiler, Elsewhere, Third);
    EXPECT_EQ(One.rfind("ProcessSection | ProcessObject | ProcessFile | main", 0), 0u) << One;
    EXPECT_EQ(One, Two);
    EXPECT_EQ(Other.rfind("ProcessObject | ProcessFile | main", 0), 0u) << Other;
    // The two builds are not the same code: their reports differ.
    EXPECT_NE(First.Read("inlined.ERR").substr(0, 40), Second.Read("inlined.ERR").substr(0, 40));
}

INSTANTIATE_TEST_SUITE_P(Compilers, TSignatures, ::testing::Values(GCC, CLANG),
                         [](const auto& Info) { return Info.index == 0 ? "gcc" : "clang"; });

} // namespace
} // namespace quarnel::test
