// SPDX-License-Identifier: MIT
// Split DWARF: maps of -gsplit-dwarf builds, against llvm-symbolizer and against the same build
// without split units, and what a missing .dwo file or a .dwp package gives.
#include "quarnel/mapfile.h"
#include "tools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>

namespace quarnel::test {
namespace {

struct TSplitSample {
    const char* Name;
    const char* Dir; // holds "split", its .dwo files, and "whole", built without -gsplit-dwarf
};

const TSplitSample SplitSamples[] = {
#include "split.inc"
};

void PrintTo(const TSplitSample& S, std::ostream* Out) {
    *Out << S.Name;
}

std::string TestName(std::string Name) {
    for (char& C : Name)
        if (!std::isalnum(static_cast<unsigned char>(C))) C = '_';
    return Name;
}

// Return addresses at the start, the middle and the end of every routine.
std::vector<std::uint64_t> RoutineAddresses(const std::string& Program) {
    std::set<std::uint64_t> Chosen;
    for (const TSpan& S : FunctionSymbols(Program))
        Chosen.insert({S.Start + 1, S.Start + (S.End - S.Start) / 2 + 1, S.End});
    return {Chosen.begin(), Chosen.end()};
}

std::string LastBytes(const std::string& Text) {
    return Text.size() <= 255 ? Text : Text.substr(Text.size() - 255);
}

class SplitSample : public ::testing::TestWithParam<TSplitSample> {};

// Debug information does not change the code, so the map of a split build is the map of the
// same build with its debug information in one piece, which the differential tests check
// against addr2line; binutils can't read split units, so the lines are checked against
// llvm-symbolizer on the split build itself.
TEST_P(SplitSample, GivesTheMapOfTheWholeBuildAndTheLinesOfLlvmSymbolizer) {
    const TSplitSample& S = GetParam();
    const std::string Split = std::string(S.Dir) + "/split";
    TTempDir Dir;
    TRunResult Made = RunMakeMap({"--inlines=inner", Split, Dir.File("split.MPP")});
    ASSERT_EQ(Made.Status, 0) << Made.Err;
    EXPECT_EQ(Made.Err, "");
    TRunResult Whole =
        RunMakeMap({"--inlines=inner", std::string(S.Dir) + "/whole", Dir.File("whole.MPP")});
    ASSERT_EQ(Whole.Status, 0) << Whole.Err;
    // The two are builds of their own, with build IDs of their own in their trailers: the
    // tables are compared.
    const std::string SplitMap = Dir.Read("split.MPP"), WholeMap = Dir.Read("whole.MPP");
    ASSERT_TRUE(MapTablesEnd(SplitMap) && MapTablesEnd(WholeMap));
    EXPECT_EQ(SplitMap.substr(0, *MapTablesEnd(SplitMap)),
              WholeMap.substr(0, *MapTablesEnd(WholeMap)));
    // The split units are read by each thread from their own files.
    ExpectTheSameMapOnAnyThreads({}, Split);

    if (std::string(LLVM_SYMBOLIZER).empty()) GTEST_SKIP() << "llvm-symbolizer is missing";
    const std::vector<std::uint64_t> Addresses = RoutineAddresses(Split);
    ASSERT_GT(Addresses.size(), 20u);
    std::vector<std::uint64_t> Before;
    Before.reserve(Addresses.size());
    for (std::uint64_t A : Addresses)
        Before.push_back(A - 1);
    const std::vector<TResolved> Got = ResolveWithQuarnel(Dir.File("split"), Addresses);
    // The line of the byte is that of the innermost frame, inlined or not.
    std::vector<TFrame> Expected;
    for (const std::vector<TFrame>& Frames : Symbolize(Split, Before, false))
        Expected.push_back(Frames.empty() ? TFrame{} : Frames.front());
    ASSERT_EQ(Got.size(), Addresses.size());
    ASSERT_EQ(Expected.size(), Addresses.size());
    int WithLines = 0;
    for (std::size_t I = 0; I < Addresses.size(); ++I) {
        SCOPED_TRACE(testing::Message() << "at 0x" << std::hex << Addresses[I]);
        if (Expected[I].Line == "?" || Expected[I].Line == "0") {
            EXPECT_EQ(Got[I].Line, 0u);
            continue;
        }
        ++WithLines;
        EXPECT_EQ(std::to_string(Got[I].Line), Expected[I].Line);
        EXPECT_EQ(Got[I].File, LastBytes(Expected[I].File));
    }
    EXPECT_GT(WithLines, static_cast<int>(Addresses.size() / 2));
}

INSTANTIATE_TEST_SUITE_P(Samples, SplitSample, ::testing::ValuesIn(SplitSamples),
                         [](const auto& Info) { return TestName(Info.param.Name); });

// A split build of the C sample made in a folder of the test's own, so that its .dwo files can
// be taken away.
struct TSplitBuild {
    std::string Program;
    std::vector<std::string> DwoFiles; // main.c's, shapes.c's, text.c's
};

TSplitBuild BuildSplit(const TTempDir& Dir, const std::string& Compiler, bool Gcc) {
    const std::string Sources = std::string(SAMPLE_DIR) + "/c/";
    RunTool(Compiler,
            {"-gsplit-dwarf", "-gdwarf-5", "-O2", "-I" + Sources, Sources + "main.c",
             Sources + "shapes.c", Sources + "text.c", "-o", Dir.File("prog")},
            Dir.Path());
    TSplitBuild Build{Dir.File("prog"), {}};
    // gcc names a .dwo after the program and the source, clang after the source alone.
    for (const char* Source : {"main", "shapes", "text"})
        Build.DwoFiles.push_back(
            Dir.File((Gcc ? std::string("prog-") : std::string()) + Source + ".dwo"));
    for (const std::string& File : Build.DwoFiles)
        EXPECT_EQ(::access(File.c_str(), R_OK), 0) << File;
    return Build;
}

enum class TGone {
    Deleted,
    Fifo,     // a FIFO, which libdw would wait on forever
    OtherUnit // the .dwo of another unit, whose ID is not the skeleton's
};

struct TMissingCase {
    const char* Name;
    bool Gcc;
    TGone How;
};

void PrintTo(const TMissingCase& C, std::ostream* Out) {
    *Out << C.Name;
}

class SplitFileMissing : public ::testing::TestWithParam<TMissingCase> {};

TEST_P(SplitFileMissing, KeepsTheLinesNamesFromTheSymbolTableAndWarnsOnce) {
    const TMissingCase& C = GetParam();
    const std::string Compiler = C.Gcc ? GCC : CLANG;
    if (Compiler.empty()) GTEST_SKIP() << "clang is missing";
    TTempDir Dir;
    const TSplitBuild Build = BuildSplit(Dir, Compiler, C.Gcc);
    TRunResult Full = RunMakeMap({"--inlines=inner", Build.Program, Dir.File("full.MPP")});
    ASSERT_EQ(Full.Status, 0) << Full.Err;

    const std::string& Gone = Build.DwoFiles[1];
    ASSERT_EQ(::unlink(Gone.c_str()), 0);
    if (C.How == TGone::Fifo) {
        ASSERT_EQ(::mkfifo(Gone.c_str(), 0600), 0);
    } else if (C.How == TGone::OtherUnit) {
        Dir.Write(Gone.substr(Dir.Path().size() + 1), FileBytes(Build.DwoFiles[2]));
    }
    TRunResult Made = RunMakeMapWithAlarm({"--inlines=inner", Build.Program});
    ASSERT_EQ(Made.Signal, 0);
    ASSERT_EQ(Made.Status, 0) << Made.Err;
    EXPECT_EQ(Made.Err, "quarnel-mkmap: " + Build.Program +
                            ": warning: split debug files missing or of another build, so the "
                            "routines of their units are named from the symbol table: " +
                            Gone + "\n");
    EXPECT_EQ(Made.Out, "");

    const std::vector<std::uint64_t> Addresses = RoutineAddresses(Build.Program);
    const std::vector<TResolved> Expected = ResolveWithQuarnel(Dir.File("full"), Addresses);
    const std::vector<TResolved> Got = ResolveWithQuarnel(Build.Program, Addresses);
    ASSERT_EQ(Got.size(), Addresses.size());
    ASSERT_EQ(Expected.size(), Addresses.size());
    const std::vector<TSpan> Symbols = FunctionSymbols(Build.Program);
    int NamedBySymbol = 0;
    for (std::size_t I = 0; I < Addresses.size(); ++I) {
        SCOPED_TRACE(testing::Message() << "at 0x" << std::hex << Addresses[I]);
        EXPECT_EQ(Got[I].File, Expected[I].File);
        EXPECT_EQ(Got[I].Line, Expected[I].Line);
        if (Got[I].Routine == Expected[I].Routine) continue;
        bool IsSymbol = false;
        for (const TSpan& S : Symbols)
            IsSymbol |= S.Start < Addresses[I] && Addresses[I] <= S.End && S.Name == Got[I].Routine;
        EXPECT_TRUE(IsSymbol) << Got[I].Routine << " instead of " << Expected[I].Routine;
        ++NamedBySymbol;
    }
    // Without its split unit, a clone keeps its symbol's name (".constprop", ".part").
    std::printf("%d of %zu addresses named from the symbol table\n", NamedBySymbol,
                Addresses.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitFileMissing,
                         ::testing::Values(TMissingCase{"GccDeleted", true, TGone::Deleted},
                                           TMissingCase{"GccFifo", true, TGone::Fifo},
                                           TMissingCase{"GccOtherUnit", true, TGone::OtherUnit},
                                           TMissingCase{"ClangDeleted", false, TGone::Deleted},
                                           TMissingCase{"ClangFifo", false, TGone::Fifo}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// llvm-dwp packs clang's .dwo files into PROGRAM.dwp (it can't pack gcc 12's DWARF 5 ones), a
// package libdw 0.188 can't read.
TEST(SplitPackage, KeepsTheLinesAndSaysTheDwpCantBeRead) {
    if (std::string(CLANG).empty() || std::string(LLVM_DWP).empty())
        GTEST_SKIP() << "clang or llvm-dwp is missing";
    TTempDir Dir;
    const TSplitBuild Build = BuildSplit(Dir, CLANG, false);
    TRunResult Full = RunMakeMap({"--inlines=inner", Build.Program, Dir.File("full.MPP")});
    ASSERT_EQ(Full.Status, 0) << Full.Err;
    RunTool(LLVM_DWP, {"-e", Build.Program, "-o", Build.Program + ".dwp"}, Dir.Path());
    for (const std::string& File : Build.DwoFiles)
        ASSERT_EQ(::unlink(File.c_str()), 0);

    TRunResult Made = RunMakeMapWithAlarm({"--inlines=inner", Build.Program});
    ASSERT_EQ(Made.Status, 0) << Made.Err;
    EXPECT_EQ(Made.Err.rfind("quarnel-mkmap: " + Build.Program +
                                 ": warning: its split debug information is in " + Build.Program +
                                 ".dwp, which elfutils ",
                             0),
              0u)
        << Made.Err;
    EXPECT_NE(Made.Err.find(" can't read; the map has its source lines and names its routines "
                            "from the symbol table\n"),
              std::string::npos)
        << Made.Err;

    const std::vector<std::uint64_t> Addresses = RoutineAddresses(Build.Program);
    const std::vector<TResolved> Expected = ResolveWithQuarnel(Dir.File("full"), Addresses);
    const std::vector<TResolved> Got = ResolveWithQuarnel(Build.Program, Addresses);
    ASSERT_EQ(Got.size(), Expected.size());
    for (std::size_t I = 0; I < Got.size(); ++I) {
        EXPECT_EQ(Got[I].File, Expected[I].File);
        EXPECT_EQ(Got[I].Line, Expected[I].Line);
    }
}

// A map written over a .dwo file would take a unit's debug information away: it is refused as
// OUTPUT, as every file the run reads is, and stays as it was.
TEST(SplitFiles, AReadSplitFileIsRefusedAsOutput) {
    TTempDir Dir;
    const TSplitBuild Build = BuildSplit(Dir, GCC, true);
    if (::testing::Test::HasFailure()) return;
    const std::string& Dwo = Build.DwoFiles[1];
    const std::string Before = FileBytes(Dwo);
    const std::vector<std::string> Entries = FolderEntries(Dir.Path());
    const TRunResult Made = RunMakeMapWithAlarm({Build.Program, Dwo});
    EXPECT_EQ(Made.Signal, 0);
    EXPECT_EQ(Made.Status, 1);
    EXPECT_EQ(Made.Err, "quarnel-mkmap: " + Dwo + ": is a split debug file of " + Build.Program +
                            "; the map must go elsewhere\n");
    EXPECT_TRUE(FileBytes(Dwo) == Before);
    EXPECT_EQ(FolderEntries(Dir.Path()), Entries);
}

} // namespace
} // namespace quarnel::test
