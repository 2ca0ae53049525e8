// The README's walk-through: the shapes example fails, writes its report, and quarnel reads it.
#include "tools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace quarnel::test {
namespace {

TEST(Example, TheShapesReportResolvesToItsCallChain) {
    TTempDir Dir;
    std::ifstream In(std::string(SAMPLE_OUT) + "/shapes-example", std::ios::binary);
    std::ostringstream Bytes;
    Bytes << In.rdbuf();
    Dir.Write("shapes", Bytes.str());
    ASSERT_EQ(::chmod(Dir.File("shapes").c_str(), 0755), 0);

    TRunResult Run = RunProgram(Dir.File("shapes"), {"square", "2", "triangle", "-1"});
    ASSERT_EQ(Run.Status, 1) << Run.Err;
    EXPECT_NE(Run.Err.find("triangle of size -1 makes no sense"), std::string::npos) << Run.Err;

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
            const std::string& Routine = Routines.back();
            if (Routine == "_start") continue;
            const char* File =
                Routine == "WriteErrorReport" ? "/trace.c, Line: " : "/shapes.c, Line: ";
            EXPECT_NE(Line.find(File), std::string::npos) << Line;
        } else {
            Routines.push_back(Line);
        }
    }
    const std::vector<std::string> Chain{"WriteErrorReport", "Fail",      "CheckedSize",
                                         "AreaOf",           "TotalArea", "main"};
    ASSERT_GE(Routines.size(), Chain.size()) << Resolved.Out;
    EXPECT_EQ(std::vector<std::string>(Routines.begin(), Routines.begin() + 6), Chain)
        << Resolved.Out;
}

} // namespace
} // namespace quarnel::test
