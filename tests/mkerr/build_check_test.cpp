// SPDX-License-Identifier: MIT
// Two builds of one program that differ by one line, gcc and clang, -O0 and -O2: a crash of the
// first, as a core through quarnel-mkerr and as the crash library's report, is resolved with its
// own map and refused with the other's.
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
    for (const char* Name : {"main.c", "chain.h", "copymaps.h"})
        Dir.Write(Folder + "/" + Name, FileBytes(Sources + "/" + Name));
    Dir.Write(Folder + "/chain.c", Extra + FileBytes(Sources + "/chain.c"));
    RunTool(B.Compiler, {"-g", B.Level, "main.c", "chain.c", "-o", "prog"}, Dir.File(Folder));
    return Dir.File(Folder + "/prog");
}

// Maps both builds, First (whose crash Report is beside it, as First.ERR) and Second, and
// resolves the report with each: its own map gives the answers, the first of them CrashLine
// (a routine line and a File line), the same as the report without its trailer; the other map
// gives the refusal and status 1.
void ExpectThePairChecked(const TTempDir& Dir, const std::string& First, const std::string& Second,
                          const std::string& CrashLine) {
    ASSERT_EQ(RunMakeMap({First}).Status, 0);
    ASSERT_EQ(RunMakeMap({Second}).Status, 0);
    std::string FirstId = RunMakeMap({"--print-build-id", First + ".MPP"}).Out;
    std::string SecondId = RunMakeMap({"--print-build-id", Second + ".MPP"}).Out;
    ASSERT_FALSE(FirstId.empty());
    ASSERT_FALSE(SecondId.empty());
    FirstId.pop_back();
    SecondId.pop_back();
    ASSERT_NE(FirstId, SecondId) << "one line more makes another build";

    const std::string Report = FileBytes(First + ".ERR");
    ASSERT_NE(Report.find("\x1A\nTrailer: 1\n"), std::string::npos) << Report;
    ASSERT_NE(Report.find("\nBuild-ID: " + FirstId + "\n"), std::string::npos) << Report;
    TRunResult Right = RunProgram("", {First});
    EXPECT_EQ(Right.Signal, 0);
    EXPECT_EQ(Right.Status, 0) << Right.Err;
    EXPECT_EQ(Right.Err, "");
    EXPECT_EQ(Right.Out.rfind(std::string(LoadedPrologue) + CrashLine, 0), 0u) << Right.Out;
    Dir.Write("plain.ERR", Report.substr(0, Report.find('\x1A')));
    Dir.Write("plain.MPP", FileBytes(First + ".MPP"));
    EXPECT_EQ(Right.Out, RunProgram("", {Dir.File("plain")}).Out);

    Dir.Write(Second.substr(Dir.Path().size() + 1) + ".ERR", Report);
    TRunResult Wrong = RunProgram("", {Second});
    EXPECT_EQ(Wrong.Signal, 0);
    EXPECT_EQ(Wrong.Status, 1);
    EXPECT_EQ(Wrong.Out, LoadedPrologue);
    EXPECT_EQ(Wrong.Err, "quarnel: " + Second + ".ERR comes from build " + FirstId + ", " + Second +
                             ".MPP from build " + SecondId +
                             "\r\nquarnel: make the map of the report's build with: "
                             "quarnel-mkmap --for-report " +
                             Second + ".ERR\r\n");
}

TEST_P(TwoBuilds, ACoreThroughMkerrIsResolvedWithItsOwnMapOnly) {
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
    ExpectThePairChecked(Dir, First, Second,
                         "Act\r\nFile: " + Dir.File("first/chain.c") +
                             ", Line: " + std::to_string(MarkedLine("chain.c", "crash")) + "\r\n");
}

// The failing program of the crash library's case: Act traps on line 5 (one more in the
// second build, which has a line before everything).
constexpr const char* LibraryProgram = "#include <quarnel/crash.h>\n"
                                       "#include <stdio.h>\n"
                                       "\n"
                                       "__attribute__((noinline)) void Act(void) {\n"
                                       "    __builtin_trap();\n"
                                       "}\n"
                                       "\n"
                                       "int main(void) {\n"
                                       "    if (quarnel_crash_install(NULL) != 0) return 2;\n"
                                       "    Act();\n"
                                       "    return 0;\n"
                                       "}\n";

TEST_P(TwoBuilds, ACrashReportOfTheLibraryIsResolvedWithItsOwnMapOnly) {
    const TBuild& B = GetParam();
    if (B.Compiler[0] == '\0') GTEST_SKIP() << "the compiler is missing";
    TTempDir Dir;
    auto Build = [&](const std::string& Folder, const std::string& Extra) {
        EXPECT_EQ(::mkdir(Dir.File(Folder).c_str(), 0755), 0);
        Dir.Write(Folder + "/prog.c", Extra + LibraryProgram);
        RunTool(
            B.Compiler,
            {"-g", B.Level, "-pthread", "-I", CRASH_INCLUDE, "prog.c", CRASH_LIBRARY, "-o", "prog"},
            Dir.File(Folder));
        return Dir.File(Folder + "/prog");
    };
    const std::string First = Build("first", "");
    const std::string Second = Build("second", "int SecondBuild(int X) { return X + 1; }\n");
    if (::testing::Test::HasFailure()) return;
    TRunOptions Crash;
    Crash.Program = First;
    Crash.WorkDir = Dir.File("first");
    TRunResult Crashed = quarnel::test::Run(Crash);
    ASSERT_EQ(Crashed.Signal, SIGILL) << Crashed.Err;
    ExpectThePairChecked(Dir, First, Second,
                         "Act\r\nFile: " + Dir.File("first/prog.c") + ", Line: 5\r\n");
}

INSTANTIATE_TEST_SUITE_P(Compilers, TwoBuilds,
                         ::testing::Values(TBuild{"gcc_O0", GCC, "-O0"},
                                           TBuild{"gcc_O2", GCC, "-O2"},
                                           TBuild{"clang_O0", CLANG, "-O0"},
                                           TBuild{"clang_O2", CLANG, "-O2"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace
} // namespace quarnel::test
