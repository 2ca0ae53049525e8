// SPDX-License-Identifier: MIT
// Helpers of the quarnel-mkerr tests: the failing programs, their runs, and runs of the tools.
#include "chain_run.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quarnel::test {

const std::vector<TChain>& Chains() {
    static const std::vector<TChain> All = {
#include "chains.inc"
    };
    return All;
}

const TChain& ChainNamed(const std::string& Name) {
    for (const TChain& C : Chains())
        if (Name == C.Name) return C;
    ADD_FAILURE() << "no program variant " << Name;
    return Chains().front();
}

void PrintTo(const TPlug& P, std::ostream* Out) {
    *Out << P.Name;
}

std::vector<TPlug> PlugsWith(bool Sanitizer) {
    static const TPlug All[] = {
#include "plugs.inc"
    };
    std::vector<TPlug> Chosen;
    for (const TPlug& P : All)
        if (P.Sanitizer == Sanitizer) Chosen.push_back(P);
    return Chosen;
}

TFailure RunFailing(const std::string& Program, const std::vector<std::string>& Arguments,
                    const TTempDir& Dir, bool Crash, bool Symbolize, std::size_t StackBytes) {
    TFailure Result;
    Result.MapsPath = Dir.File("maps");
    TRunOptions Options;
    Options.Program = Program;
    Options.Arguments = Arguments;
    Options.WorkDir = Dir.Path();
    Options.BeforeExec = [Crash, Symbolize, StackBytes] {
        if (Crash) {
            struct rlimit Unlimited = {RLIM_INFINITY, RLIM_INFINITY};
            ::setrlimit(RLIMIT_CORE, &Unlimited);
        }
        // The sanitizer stage's own options (a log folder, another exit status) are not the
        // program's: clang's runtime reads UBSAN_OPTIONS too.
        ::setenv("ASAN_OPTIONS",
                 Symbolize ? "symbolize=1:detect_leaks=0" : "symbolize=0:detect_leaks=0", 1);
        ::unsetenv("UBSAN_OPTIONS");
        if (LLVM_SYMBOLIZER[0] != '\0') ::setenv("ASAN_SYMBOLIZER_PATH", LLVM_SYMBOLIZER, 1);
        // The small stack comes last, right before the program starts: the test's own stack may
        // already reach past it, and one more page of it would then end the child by SIGSEGV
        // before the program ran (its core then the test's).
        if (StackBytes != 0) {
            struct rlimit Small = {StackBytes, StackBytes};
            ::setrlimit(RLIMIT_STACK, &Small);
        }
    };
    Result.Run = Run(Options);
    if (Crash)
        for (const std::string& Name : FolderEntries(Dir.Path()))
            if (Name.rfind("core", 0) == 0) Result.CorePath = Dir.File(Name);
    return Result;
}

TFailure RunChain(const TChain& Chain, const TTempDir& Dir, const std::string& Mode,
                  bool Symbolize) {
    return RunFailing(Chain.Runner, {Mode, Dir.File("maps")}, Dir,
                      Mode.find("crash") != std::string::npos, Symbolize);
}

std::vector<TGdbFrame> TGdbBacktrace::StackFrames() const {
    std::vector<TGdbFrame> Stack;
    for (const TGdbFrame& Frame : Frames)
        if (!Frame.FromDebugInfo) Stack.push_back(Frame);
    return Stack;
}

std::string TGdbBacktrace::ModuleOf(const TGdbFrame& Frame, bool Innermost,
                                    const std::string& Program) const {
    const std::uint64_t Code = Frame.Pc - (Innermost ? 0 : 1);
    for (const TGdbLibrary& Library : Libraries)
        if (Code >= Library.From && Code < Library.To)
            return Library.Path.substr(Library.Path.rfind('/') + 1);
    return Program.substr(Program.rfind('/') + 1);
}

TGdbBacktrace GdbBacktrace(const std::string& Program, const std::string& Core) {
    TGdbBacktrace Gdb;
    const TRunResult Run = RunProgram(
        GDB, {"-batch", "-nx", "-ex", "set pagination off", "-ex", "set backtrace past-main on",
              "-ex", "set print frame-info location-and-address", "-ex", "bt", "-ex",
              "info sharedlibrary", "-ex",
              // Which of bt's frames gdb made of an inlined call or a tail call.
              R"(python exec("f = gdb.newest_frame()\ni = 0\nwhile f is not None:\n"
              "  print('frame-kind', i, int(f.type() in (gdb.INLINE_FRAME, gdb.TAILCALL_FRAME)))\n"
              "  f = f.older()\n  i += 1"))",
              Program, Core});
    Gdb.Text = Run.Out + Run.Err;
    std::istringstream Lines(Run.Out);
    std::vector<unsigned> Made; // the numbers of the frames made from debug information
    for (std::string Line; std::getline(Lines, Line);) {
        if (Line.rfind("frame-kind ", 0) == 0) {
            std::istringstream Fields(Line.substr(11));
            unsigned Number = 0, FromDebugInfo = 0;
            Fields >> Number >> FromDebugInfo;
            if (FromDebugInfo != 0) Made.push_back(Number);
            continue;
        }
        if (Gdb.Thread.empty() && Line.rfind("[New LWP ", 0) == 0)
            Gdb.Thread = Line.substr(9, Line.find(']') - 9);
        if (Line.rfind("0x", 0) == 0) {
            // From, To, the symbols' state and the path.
            std::istringstream Fields(Line);
            TGdbLibrary Library;
            std::string From, To;
            Fields >> From >> To;
            Library.From = std::stoull(From, nullptr, 16);
            Library.To = std::stoull(To, nullptr, 16);
            Library.Path = Line.substr(Line.rfind(' ') + 1);
            Gdb.Libraries.push_back(Library);
        }
        if (Line.rfind('#', 0) != 0) continue;
        TGdbFrame Frame;
        Frame.Number = static_cast<unsigned>(std::stoul(Line.substr(1)));
        // gdb shows frame #0 once as it opens the core, then again in the backtrace.
        if (Frame.Number == 0) Gdb.Frames.clear();
        const std::size_t Address = Line.find_first_not_of(' ', Line.find(' '));
        if (Address != std::string::npos && Line.compare(Address, 2, "0x") == 0)
            Frame.Pc = std::stoull(Line.substr(Address), nullptr, 16);
        Frame.Text = Line;
        Gdb.Frames.push_back(std::move(Frame));
    }
    for (TGdbFrame& Frame : Gdb.Frames)
        Frame.FromDebugInfo =
            std::find(Made.begin(), Made.end(), Frame.Number) != Made.end();
    return Gdb;
}

TRunResult RunMakeErr(const std::vector<std::string>& Arguments) {
    return RunProgram(MKERR_BINARY, Arguments);
}

std::vector<std::uint64_t> ReportAddresses(const std::string& Report) {
    std::vector<std::uint64_t> Addresses;
    EXPECT_EQ(Report.rfind("Addr:\n", 0), 0u) << Report;
    std::istringstream Lines(Report.substr(Report.find('\n') + 1));
    for (std::string Line; std::getline(Lines, Line);) {
        if (Line == "\x1A") break; // the trailer begins
        EXPECT_EQ(Line.size(), 8u) << Line;
        EXPECT_EQ(Line.find_first_not_of("0123456789ABCDEF"), std::string::npos) << Line;
        Addresses.push_back(std::stoull(Line, nullptr, 16));
    }
    return Addresses;
}

unsigned MarkedLine(const std::string& File, const std::string& Marker) {
    std::ifstream In(std::string(CHAIN_SOURCES) + "/" + File);
    unsigned Number = 0;
    for (std::string Line; std::getline(In, Line);) {
        ++Number;
        if (Line.find("/* @" + Marker + " */") != std::string::npos) return Number;
    }
    ADD_FAILURE() << "no line of " << File << " is marked " << Marker;
    return 0;
}

} // namespace quarnel::test
