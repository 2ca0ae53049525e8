// SPDX-License-Identifier: MIT
// End-to-end runs that the golden folders can't hold: names at the file system's length limit,
// directories in place of files, and the example of the README.
#include "support/support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace quarnel::test {
namespace {

// Runs quarnel in Dir with the one argument Base.
TRunResult RunIn(const TTempDir& Dir, const std::string& Base) {
    TRunOptions Options;
    Options.WorkDir = Dir.Path();
    Options.Arguments = {Base};
    return quarnel::test::Run(Options);
}

TEST(Driver, ALongArgumentLeavesNoRoomForTheExtensions) {
    // 300 bytes are cut to 255, so both file names are that base name itself: the map opens
    // and the same file, opened as the report, fails the header test.
    TTempDir Dir;
    const std::string Base(255, 'm');
    TSimpleMap Map;
    Map.Routines = {{"R0", 0x100}};
    Map.Records = {{0, 1, 0x100}};
    Map.Files = {"a.c"};
    Dir.Write(Base, Map.Bytes());
    TRunResult Result = RunIn(Dir, Base + std::string(45, 'x'));
    EXPECT_EQ(Result.Status, 0);
    EXPECT_EQ(Result.Out, LoadedPrologue);
}

TEST(Driver, EachFileNameIsCutTo255BytesWithItsExtension) {
    TSimpleMap Map;
    Map.Routines = {{"R0", 0x100}, {"R1", 0x200}};
    Map.Records = {{0, 1, 0x200}};
    Map.Files = {"a.c"};
    const std::string Resolved = std::string(LoadedPrologue) + "R0\r\nFile: a.c, Line: 1\r\n";
    struct TCase {
        std::size_t Length;
        std::string Out;
        const char* Reason;
    };
    const std::vector<TCase> Cases = {
        {251, Resolved, "BASE.MPP and BASE.ERR, whole"},
        {252, Resolved, "BASE.MP and BASE.ER"},
        {253, Resolved, "BASE.M and BASE.E"},
        {254, std::string(LoadedPrologue), "BASE. is the map and the report, without the header"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Reason);
        TTempDir Dir;
        const std::string Base(Case.Length, 'm');
        const std::string MapName = (Base + ".MPP").substr(0, 255);
        const std::string ReportName = (Base + ".ERR").substr(0, 255);
        Dir.Write(MapName, Map.Bytes());
        if (ReportName != MapName) Dir.Write(ReportName, "Addr:\n180\n");
        TRunResult Result = RunIn(Dir, Base);
        EXPECT_EQ(Result.Status, 0);
        EXPECT_EQ(Result.Out, Case.Out);
        EXPECT_EQ(Result.Err, "");
    }
}

TEST(Driver, ADirectoryInPlaceOfAFile) {
    struct TCase {
        const char* Directory;
        const char* Map; // written as an empty map beside it, or none
        int Status;
        std::string Out;
        const char* Reason;
    };
    const std::vector<TCase> Cases = {
        {"T.ERR", "T.MPP", 0, std::string(LoadedPrologue) + "Nothing to do - T.ERR not found\r\n",
         "a report that is a directory is not found"},
        {"T.MPP", nullptr, 1, std::string(Banner) + " * Loading MPP file\r\n Can't load T.MPP\r\n",
         "a map that is a directory can't be loaded"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Reason);
        TTempDir Dir;
        if (Case.Map != nullptr) Dir.Write(Case.Map, "");
        ASSERT_EQ(::mkdir(Dir.File(Case.Directory).c_str(), 0755), 0);
        TRunResult Result = RunIn(Dir, "T");
        EXPECT_EQ(Result.Status, Case.Status);
        EXPECT_EQ(Result.Out, Case.Out);
    }
}

TEST(Driver, TheExampleGivesTheOutputBesideIt) {
    TRunOptions Options;
    Options.WorkDir = EXAMPLES_DIR;
    Options.Arguments = {"ledger"};
    TRunResult Result = quarnel::test::Run(Options);
    std::ifstream Expected(std::string(EXAMPLES_DIR) + "/ledger.expected", std::ios::binary);
    std::string Text((std::istreambuf_iterator<char>(Expected)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Result.Status, 0);
    EXPECT_EQ(Result.Out, Text);
}

} // namespace
} // namespace quarnel::test
