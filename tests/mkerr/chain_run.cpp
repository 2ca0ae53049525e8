// SPDX-License-Identifier: MIT
// Helpers of the quarnel-mkerr tests: the failing programs, their runs, and runs of the tools.
#include "chain_run.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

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

TFailure RunChain(const TChain& Chain, const TTempDir& Dir, const std::string& Mode,
                  bool Symbolize) {
    TFailure Result;
    Result.MapsPath = Dir.File("maps");
    TRunOptions Options;
    Options.Program = Chain.Runner;
    Options.Arguments = {Mode, Result.MapsPath};
    Options.WorkDir = Dir.Path();
    const bool Crash = Mode.find("crash") != std::string::npos;
    Options.BeforeExec = [Crash, Symbolize] {
        if (Crash) AllowCores();
        // The sanitizer stage's own options (a log folder, another exit status) are not the
        // program's: clang's runtime reads UBSAN_OPTIONS too.
        ::setenv("ASAN_OPTIONS",
                 Symbolize ? "symbolize=1:detect_leaks=0" : "symbolize=0:detect_leaks=0", 1);
        ::unsetenv("UBSAN_OPTIONS");
        if (LLVM_SYMBOLIZER[0] != '\0') ::setenv("ASAN_SYMBOLIZER_PATH", LLVM_SYMBOLIZER, 1);
    };
    const std::vector<std::string> Before = FolderEntries(Dir.Path());
    Result.Run = Run(Options);
    if (Crash) Result.CorePath = CoreIn(Dir);
    return Result;
}

void AllowCores() {
    struct rlimit Unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_CORE, &Unlimited);
}

std::string CoreIn(const TTempDir& Dir) {
    for (const std::string& Name : FolderEntries(Dir.Path()))
        if (Name.rfind("core", 0) == 0) return Dir.File(Name);
    return "";
}

std::string WhyNoCores() {
    std::ifstream In("/proc/sys/kernel/core_pattern");
    std::string Pattern;
    std::getline(In, Pattern);
    if (Pattern.empty()) return "/proc/sys/kernel/core_pattern can't be read or is empty";
    if (Pattern[0] == '|')
        return "core files go to a handler, not to a file (core_pattern " + Pattern + ")";
    if (Pattern.find('/') != std::string::npos)
        return "core files go to another folder (core_pattern " + Pattern + ")";
    if (Pattern.rfind("core", 0) != 0)
        return "core files get names that don't start with core (core_pattern " + Pattern + ")";
    return "";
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
