// Two builds of one program that differ by one line, gcc and clang, -O0 and -O2: a core of the
// first through quarnel-mkerr is resolved with its own map and refused with the other's.
#include "chain_run.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace quarnel::test {
namespace {

struct TBuild {
    const char* Name;
    const char* Compiler;
    const char* Level;
};

void PrintTo(const TBuild& B, std::ostream* Out) {
    *Out << B.Name;
}

class TwoBuilds : public ::testing::TestWithParam<TBuild> {};

// Builds the failing program from the chain's sources in Dir/Folder/prog; Extra, when not
// empty, is one more line in chain.c before everything it holds, which moves all of its code.
std::string BuildChain(const TTempDir& Dir, const std::string& Folder, const TBuild& B,
                       const std::string& Extra) {
    const std::string Sources = CHAIN_SOURCES;
    EXPECT_EQ(::mkdir(Dir.File(Folder).c_str(), 0755), 0);
    for (const char* Name : {"main.c", "chain.h"})
        Dir.Write(Folder + "/" + Name, FileBytes(Sources + "/" + Name));
    Dir.Write(Folder + "/chain.c", Extra + FileBytes(Sources + "/chain.c"));
    RunTool(B.Compiler, {"-g", B.Level, "main.c", "chain.c", "-o", "prog"}, Dir.File(Folder));
    return Dir.File(Folder + "/prog");
}

TEST_P(TwoBuilds, TheRightMapAnswersAndTheOtherIsRefused) {
    const TBuild& B = GetParam();
    if (B.Compiler[0] == '\0') GTEST_SKIP() << "the compiler is missing";
    if (!WhyNoCores().empty()) GTEST_SKIP() << WhyNoCores();
    TTempDir Dir;
    const std::string First = BuildChain(Dir, "first", B, "");
    const std::string Second =
        BuildChain(Dir, "second", B, "int SecondBuild(int X) { return X + 1; }\n");
    if (::testing::Test::HasFailure()) return;
    TTempDir RunDir;
    const TChain Chain = {"first", First.c_str(), First.c_str(), false, false};
    TFailure Failure = RunChain(Chain, RunDir, "crash");
    ASSERT_EQ(Failure.Run.Signal, SIGILL) << Failure.Run.Err;
    if (Failure.CorePath.empty()) GTEST_SKIP() << "the crash wrote no core file";
    TRunResult Made = RunMakeErr({First, Failure.CorePath});
    ASSERT_EQ(Made.Status, 0) << Made.Err;
    ASSERT_EQ(RunMakeMap({First}).Status, 0);
    ASSERT_EQ(RunMakeMap({Second}).Status, 0);
    const std::string FirstId = RunMakeMap({"--print-build-id", First + ".MPP"}).Out;
    const std::string SecondId = RunMakeMap({"--print-build-id", Second + ".MPP"}).Out;
    ASSERT_NE(FirstId, "");
    ASSERT_NE(SecondId, "");
    ASSERT_NE(FirstId, SecondId) << "one line more makes another build";

    // Its own map: the trap in Act, and the same answers as the report without its trailer.
    const std::string Report = Dir.Read("first/prog.ERR");
    ASSERT_NE(Report.find("\x1A\nTrailer: 1\nBuild-ID: " + FirstId), std::string::npos) << Report;
    TRunResult Right = RunProgram("", {First});
    EXPECT_EQ(Right.Signal, 0);
    EXPECT_EQ(Right.Status, 0) << Right.Err;
    EXPECT_EQ(Right.Err, "");
    const std::string Crash = "Act\r\nFile: " + Dir.File("first/chain.c") +
                              ", Line: " + std::to_string(MarkedLine("chain.c", "crash")) + "\r\n";
    EXPECT_EQ(Right.Out.rfind(std::string(LoadedPrologue) + Crash, 0), 0u) << Right.Out;
    Dir.Write("first/plain.ERR", Report.substr(0, Report.find('\x1A')));
    Dir.Write("first/plain.MPP", Dir.Read("first/prog.MPP"));
    EXPECT_EQ(Right.Out, RunProgram("", {Dir.File("first/plain")}).Out);

    // The other build's map: no answer, the two builds named, status 1.
    Dir.Write("second/prog.ERR", Report);
    TRunResult Wrong = RunProgram("", {Second});
    EXPECT_EQ(Wrong.Signal, 0);
    EXPECT_EQ(Wrong.Status, 1);
    EXPECT_EQ(Wrong.Out, LoadedPrologue);
    EXPECT_EQ(Wrong.Err, "quarnel: " + Second + ".ERR comes from build " +
                             FirstId.substr(0, FirstId.size() - 1) + ", " + Second +
                             ".MPP from build " + SecondId.substr(0, SecondId.size() - 1) + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(Compilers, TwoBuilds,
                         ::testing::Values(TBuild{"gcc_O0", GCC, "-O0"},
                                           TBuild{"gcc_O2", GCC, "-O2"},
                                           TBuild{"clang_O0", CLANG, "-O0"},
                                           TBuild{"clang_O2", CLANG, "-O2"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace
} // namespace quarnel::test
