// SPDX-License-Identifier: MIT
// The README's walk-through: the shapes example fails or crashes, writes its report, and quarnel
// reads it.
#include "tools.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace quarnel::test {
namespace {

struct TExampleRun {
    std::vector<std::string> Arguments;
    int Signal;                     // the signal that ends it, 0 when it exits with 1
    const char* Err;                // a part of its standard error
    std::vector<std::string> Chain; // the routines quarnel names, innermost first
};

const TExampleRun ExampleRuns[] = {
    // A size that makes no sense: the program writes its report and exits.
    {{"square", "2", "triangle", "-1"},
     0,
     "triangle of size -1 makes no sense; see the report",
     {"Fail", "CheckedSize", "AreaOf", "TotalArea", "main"}},
    // A shape it doesn't know: a crash, and the report of it.
    {{"square", "2", "hexagon", "1"}, SIGSEGV, "", {"AreaOf", "TotalArea", "main"}},
};

TEST(Example, TheShapesReportResolvesToItsCallChain) {
    for (const TExampleRun& Example : ExampleRuns) {
        SCOPED_TRACE(Example.Arguments[2]);
        TTempDir Dir;
        std::ifstream In(std::string(SAMPLE_OUT) + "/shapes-example", std::ios::binary);
        std::ostringstream Bytes;
        Bytes << In.rdbuf();
        Dir.Write("shapes", Bytes.str());
        ASSERT_EQ(::chmod(Dir.File("shapes").c_str(), 0755), 0);

        TRunOptions Options;
        Options.Program = Dir.File("shapes");
        Options.Arguments = Example.Arguments;
        Options.BeforeExec = [] {
            rlimit NoCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &NoCore);
        };
        TRunResult Run = quarnel::test::Run(Options);
        ASSERT_EQ(Run.Signal, Example.Signal) << Run.Err;
        if (Example.Signal == 0) {
            ASSERT_EQ(Run.Status, 1) << Run.Err;
        }
        EXPECT_NE(Run.Err.find(Example.Err), std::string::npos) << Run.Err;

        TRunResult Made = RunMakeMap({Dir.File("shapes")});
        ASSERT_EQ(Made.Status, 0) << Made.Err;

        TRunResult Resolved = RunProgram("", {Dir.File("shapes")});
        ASSERT_EQ(Resolved.Status, 0);
        std::vector<std::string> Routines;
        std::istringstream Lines(Resolved.Out.substr(LoadedPrologue.size()));
        std::string Line;
        while (std::getline(Lines, Line)) {
            if (!Line.empty() && Line.back() == '\r') Line.pop_back();
            if (Line.rfind("File: ", 0) == 0) {
                // Every routine of the chain is the example's own, with its file and line.
                if (Routines.back() != "_start") {
                    EXPECT_NE(Line.find("/shapes.c, Line: "), std::string::npos) << Line;
                }
            } else {
                Routines.push_back(Line);
            }
        }
        ASSERT_GE(Routines.size(), Example.Chain.size()) << Resolved.Out;
        EXPECT_EQ(std::vector<std::string>(Routines.begin(),
                                           Routines.begin() +
                                               static_cast<std::ptrdiff_t>(Example.Chain.size())),
                  Example.Chain)
            << Resolved.Out;
    }
}

} // namespace
} // namespace quarnel::test
