// SPDX-License-Identifier: MIT
// Maps for a build named by its ID without any server: written into a store at release time,
// taken from it or made from a program kept under its build ID for each report, and the
// refusals, each one line with status 1.
#include "stores.h"
#include "tools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace quarnel::test {
namespace {

// Makes the folders of Path that are missing.
void MakeFolders(const std::string& Path) {
    // The search starts at index 1, so the leading slash of an absolute path isn't taken for a
    // folder with an empty name. For /a/b/c the loop makes /a and /a/b, and the call after it
    // makes /a/b/c. What mkdir returns is ignored, because a folder that exists already is no
    // error here.
    for (std::size_t Slash = Path.find('/', 1); Slash != std::string::npos;
         Slash = Path.find('/', Slash + 1))
        ::mkdir(Path.substr(0, Slash).c_str(), 0755);
    ::mkdir(Path.c_str(), 0755);
}

// Dir/.build-id/xx/rest for Id, its folder made.
std::string UnderId(const std::string& Dir, const std::string& Id, const std::string& Suffix) {
    // The first two digits of the ID name the folder and the others the file: abcdef with the
    // suffix .debug gives .build-id/ab/cdef.debug. An ID of fewer than two characters, such as the
    // empty one BuildIdOf returns on failure, makes substr(2) throw.
    MakeFolders(Dir + "/.build-id/" + Id.substr(0, 2));
    return Dir + "/.build-id/" + Id.substr(0, 2) + "/" + Id.substr(2) + Suffix;
}

TEST(Store, MapsStoredAtReleaseServeEveryReportOfTheirBuildWithNoServer) {
    TTempDir Dir;
    const std::string Store = Dir.File("store");
    for (const std::string& Name : ServedBuilds()) {
        const std::string Id = BuildIdOf(Served(Name));
        const std::string Local = LocalMap(Dir, Name);
        // Local is what the stored map is compared with below; two empty maps would be equal and
        // prove nothing.
        ASSERT_FALSE(Local.empty()) << Name;
        // The store is named relative to the run's working folder here and by its full path in the
        // later run, so both ways of naming it are covered.
        EXPECT_TRUE(Quiet(RunMakeMapIn(Dir.Path(), {"--store", "store", Served(Name)}, {})))
            << Name;
        EXPECT_EQ(FileBytes(Store + "/.build-id/" + Id.substr(0, 2) + "/" + Id.substr(2) + ".MPP"),
                  Local)
            << Name;
        // A server is set but never asked: the store answers first.
        Dir.Write(Name + "-crash.ERR", ReportWith({"Build-ID: " + Id, "Module: " + Name}));
        const TEnvironment Env{{"DEBUGINFOD_URLS", "http://127.0.0.1:9"},
                               {"DEBUGINFOD_CACHE_PATH", Dir.File("cache")}};
        EXPECT_TRUE(Quiet(
            RunMakeMapIn(Dir.Path(), {"--store", Store, "--for-report", Name + "-crash.ERR"}, Env)))
            << Name;
        EXPECT_EQ(Dir.Read(Name + "-crash.MPP"), Local) << Name;
    }
    // The client's cache was pointed into Dir for this check: a fetch would have left its traces
    // there.
    EXPECT_TRUE(FolderEntries(Dir.File("cache")).empty());
}

// A map taken from a store or made from a kept program, written where quarnel won't look for it,
// is written with the warning that a program's map gets there.
TEST(Store, AnOutputThatQuarnelWontFindIsWrittenWithAWarningOnEveryRoute) {
    TTempDir Dir;
    const std::string Name = ServedBuilds().front();
    const std::string Id = BuildIdOf(Served(Name));
    ASSERT_TRUE(Quiet(RunMakeMapIn(Dir.Path(), {"--store", "store", Served(Name)}, {})));
    MakeFolders(Dir.File("kept"));
    // The kept folder holds the program itself and no map, so the route that names only
    // --debug-dir has to make its map.
    CopyFile(Served(Name), UnderId(Dir.File("kept"), Id, ""));
    Dir.Write("crash.ERR", ReportWith({"Build-ID: " + Id}));
    struct TRoute {
        const char* Name;
        std::vector<std::string> Arguments;
    };
    // The routes share one output name, out.map, which lacks the ending .MPP that the warning is
    // about.
    for (const TRoute& Route : {
             TRoute{"stored map, --build-id", {"--store", "store", "--build-id", Id, "out.map"}},
             TRoute{"stored map, --for-report",
                    {"--store", "store", "--for-report", "crash.ERR", "out.map"}},
             TRoute{"kept program, --build-id",
                    {"--debug-dir", "kept", "--build-id", Id, "out.map"}},
         }) {
        SCOPED_TRACE(Route.Name);
        const TRunResult Made = RunMakeMapIn(Dir.Path(), Route.Arguments, {});
        EXPECT_EQ(Made.Signal, 0);
        EXPECT_EQ(Made.Status, 0);
        EXPECT_EQ(Made.Out, "");
        EXPECT_EQ(Made.Err, "quarnel-mkmap: out.map: warning: the map is written, but quarnel BASE "
                            "looks for the map of BASE as BASE.MPP\n");
        // The map must be there in spite of the warning. It is removed afterwards, so that the
        // next route can't pass on the file this one left.
        EXPECT_FALSE(Dir.Read("out.map").empty());
        ::unlink(Dir.File("out.map").c_str());
    }
}

TEST(Store, ProgramsKeptUnderTheirBuildIdGiveTheMapOfTheirOwnFiles) {
    TTempDir Dir;
    const std::string Kept = Dir.File("kept");
    for (const std::string& Name : ServedBuilds()) {
        const std::string Id = BuildIdOf(Served(Name));
        const std::string Local = LocalMap(Dir, Name);
        // Linked to the program under its own name, as /usr/lib/debug/.build-id is; the map
        // names the module by it.
        MakeFolders(Kept + "/bin");
        CopyFile(Served(Name), InFolder(Kept + "/bin", Name));
        // The link's target is relative to the link's own folder: from kept/.build-id/xx two steps
        // up lead to kept, then down into bin. UnderId has made that folder by the time symlink
        // runs, since arguments are evaluated before the call.
        ASSERT_EQ(::symlink(("../../bin/" + Name).c_str(), UnderId(Kept, Id, "").c_str()), 0);
        // The link leads to kept/bin, which has no debug file beside the program, so the stripped
        // one gets its debug file under the same ID.
        if (Name == "stripped") CopyFile(Served("stripped.debug"), UnderId(Kept, Id, ".debug"));
        Dir.Write(Name + ".ERR", ReportWith({"Build-ID: " + Id}));
        EXPECT_TRUE(Quiet(RunMakeMapIn(
            Dir.Path(), {"--debug-dir", Kept, "--for-report", Name + ".ERR", Name + "-report.MPP"},
            {})))
            << Name;
        EXPECT_EQ(Dir.Read(Name + "-report.MPP"), Local) << Name;
        // By hand, in capitals too; the kept folder as a store of its own.
        std::string Upper = Id;
        // Digits stay as they are and only a to f change. The cast to unsigned char is needed
        // because toupper is undefined for negative values other than EOF.
        for (char& C : Upper)
            C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
        // No .MPP file lies under the ID in this folder, so the map comes from the linked program
        // although the folder is given as a store.
        EXPECT_TRUE(Quiet(
            RunMakeMapIn(Dir.Path(), {"--store", Kept, "--build-id", Upper, Name + "-id.MPP"}, {})))
            << Name;
        EXPECT_EQ(Dir.Read(Name + "-id.MPP"), Local) << Name;
    }
}

TEST(Store, AProgramOfAnotherBuildUnderTheIdIsPassedOver) {
    TTempDir Dir;
    const std::string Id = BuildIdOf(Served("gcc-pie-O0"));
    CopyFile(Served("gcc-nopie-O2"), UnderId(Dir.File("wrong"), Id, ""));
    // A link rather than a copy, so that the file leads back to the name gcc-pie-O0, which Local
    // carries as its module.
    ASSERT_EQ(::symlink((Served("gcc-pie-O0")).c_str(), UnderId(Dir.File("right"), Id, "").c_str()),
              0);
    const std::string Local = LocalMap(Dir, "gcc-pie-O0");
    // The folder with the wrong program is given first, so the run reaches the right one only by
    // passing the first over.
    const TRunResult Made = RunMakeMapIn(
        Dir.Path(), {"--debug-dir", "wrong", "--debug-dir", "right", "--build-id", Id, "m.MPP"},
        {});
    EXPECT_EQ(Made.Status, 0);
    EXPECT_EQ(Made.Signal, 0);
    EXPECT_EQ(Made.Out, "");
    // The warning names the file by the relative folder given on the command line, not by its full
    // path.
    EXPECT_EQ(Made.Err, "quarnel-mkmap: wrong/.build-id/" + Id.substr(0, 2) + "/" + Id.substr(2) +
                            ": warning: it is not of build ID " + Id + ", so it is passed over\n");
    EXPECT_EQ(Dir.Read("m.MPP"), Local);
}

TEST(Store, AStoredMapOfAnotherBuildIsPassedOver) {
    TTempDir Dir;
    const std::string Id = BuildIdOf(Served("gcc-pie-O0"));
    const std::string Local = LocalMap(Dir, "gcc-pie-O0");
    ASSERT_EQ(::symlink((Served("gcc-pie-O0")).c_str(), UnderId(Dir.File("kept"), Id, "").c_str()),
              0);
    // Called only for the folder it makes; Dir.Write below takes a name inside Dir, so the
    // returned path isn't used.
    UnderId(Dir.File("store"), Id, ".MPP");
    Dir.Write("store/.build-id/" + Id.substr(0, 2) + "/" + Id.substr(2) + ".MPP",
              LocalMap(Dir, "gcc-nopie-O2"));
    // The store holds just the other build's map, and the right program is in the kept folder. The
    // run must therefore go on from the store to the program instead of stopping at the map it
    // found.
    const TRunResult Made = RunMakeMapIn(
        Dir.Path(), {"--store", "store", "--debug-dir", "kept", "--build-id", Id, "m.MPP"}, {});
    EXPECT_EQ(Made.Status, 0);
    EXPECT_EQ(Made.Signal, 0);
    EXPECT_EQ(Made.Out, "");
    EXPECT_EQ(Made.Err, "quarnel-mkmap: store/.build-id/" + Id.substr(0, 2) + "/" + Id.substr(2) +
                            ".MPP: warning: it is the map of build ID " +
                            BuildIdOf(Served("gcc-nopie-O2")) + ", so it is passed over\n");
    EXPECT_EQ(Dir.Read("m.MPP"), Local);
}

TEST(Store, RefusalsSayWhyInOneLine) {
    TTempDir Dir;
    const std::string Id = BuildIdOf(Served("stripped"));
    // The debug file alone does not give the program's map.
    CopyFile(Served("stripped.debug"), UnderId(Dir.File("debug"), Id, ".debug"));
    Dir.Write("none.ERR", "Addr:\n0000000000401136\n");
    Dir.Write("empty.ERR", ReportWith({"Module: stripped"}));
    // Three hex digits don't make whole bytes, so this line counts as naming no build, the same as
    // the report without a trailer and the one whose trailer lacks the line.
    Dir.Write("broken.ERR", ReportWith({"Build-ID: abc"}));
    Dir.Write("ok.ERR", ReportWith({"Build-ID: " + Id}));
    const std::string NoBuild =
        ": the report names no build (its trailer has no Build-ID line), so the map of its build "
        "can't be looked for; make it with quarnel-mkmap PROGRAM";
    // The folders are listed in the order of the search, the one from --debug-dir before
    // /usr/lib/debug. The text holds only where /usr/lib/debug has no program of this build.
    const std::string NotFound = "quarnel-mkmap: build ID " + Id +
                                 ": no program of this build in debug, /usr/lib/debug, and no "
                                 "debuginfod server was asked (DEBUGINFOD_URLS or --server URL "
                                 "names one)";
    const struct {
        std::vector<std::string> Arguments;
        std::string Line;
    } Cases[] = {
        {{"--for-report", "none.ERR"}, "quarnel-mkmap: none.ERR" + NoBuild},
        {{"--for-report", "empty.ERR"}, "quarnel-mkmap: empty.ERR" + NoBuild},
        {{"--for-report", "broken.ERR"}, "quarnel-mkmap: broken.ERR" + NoBuild},
        {{"--for-report", "gone.ERR"},
         "quarnel-mkmap: gone.ERR: can't open it: No such file or directory"},
        {{"--debug-dir", "debug", "--for-report", "ok.ERR"}, NotFound},
        {{"--debug-dir", "debug", "--build-id", Id, "out.MPP"}, NotFound},
        {{"--for-report", "ok.ERR", "ok.ERR"},
         "quarnel-mkmap: ok.ERR: is the report itself; the map must go elsewhere"},
    };
    for (const auto& Case : Cases) {
        // RunMakeMapIn clears DEBUGINFOD_URLS even with no changes given, which is why NotFound
        // can say that no server was asked.
        const TRunResult Result = RunMakeMapIn(Dir.Path(), Case.Arguments, {});
        EXPECT_TRUE(Refused(Result, Case.Line)) << Case.Arguments[1];
    }
    // Just the files the test made itself are left: no refusal wrote out.MPP or a map beside its
    // report.
    EXPECT_EQ(FolderEntries(Dir.Path()),
              (std::vector<std::string>{"broken.ERR", "debug", "empty.ERR", "none.ERR", "ok.ERR"}));
}

TEST(Store, CommandLinesThatDontFitAreRefusedWithTheUsage) {
    TTempDir Dir;
    const std::string Program = Served("gcc-pie-O0");
    // In order: an ID of odd length, one that isn't hex, a missing output, two options without
    // their value, both ways of naming a build at once, two outputs, two stores, a store together
    // with an output, a colon in the store's name, a server for a plain program, and two servers
    // in one value.
    const std::vector<std::string> Cases[] = {
        {"--build-id", "abc", "out.MPP"},
        {"--build-id", "12zz", "out.MPP"},
        {"--build-id", "abcd"},
        {"--build-id"},
        {"--for-report"},
        {"--for-report", "r.ERR", "--build-id", "abcd", "out.MPP"},
        {"--for-report", "r.ERR", "a.MPP", "b.MPP"},
        {"--store", "a", "--store", "b", Program},
        {"--store", "a", Program, "out.MPP"},
        {"--store", "a:b", Program},
        {"--server", "http://127.0.0.1:9", Program},
        {"--server", "http://a http://b", "--build-id", "abcd", "out.MPP"},
    };
    for (const std::vector<std::string>& Arguments : Cases) {
        const TRunResult Result = RunMakeMapIn(Dir.Path(), Arguments, {});
        // The number of arguments tells apart cases that start with the same option.
        EXPECT_EQ(Result.Status, 1) << Arguments[0] << " " << Arguments.size();
        EXPECT_EQ(Result.Signal, 0);
        EXPECT_EQ(Result.Out, "");
        EXPECT_NE(Result.Err.find("Usage: quarnel-mkmap"), std::string::npos) << Result.Err;
    }
    // The stores named in the cases must not have been made either, as the arguments are refused
    // before anything is written.
    EXPECT_TRUE(FolderEntries(Dir.Path()).empty());
}

TEST(Store, AProgramWithoutBuildIdCantBeStored) {
    TTempDir Dir;
    // The explicit none matters with compilers set up to pass --build-id to the linker by
    // themselves.
    RunTool(GCC,
            {"-g", "-Wl,--build-id=none", std::string("-I") + SAMPLE_DIR + "/c",
             std::string(SAMPLE_DIR) + "/c/main.c", std::string(SAMPLE_DIR) + "/c/shapes.c",
             std::string(SAMPLE_DIR) + "/c/text.c", "-o", "noid"},
            Dir.Path());
    EXPECT_TRUE(Refused(RunMakeMapIn(Dir.Path(), {"--store", "store", "noid"}, {}),
                        "quarnel-mkmap: noid: it has no build ID, so it can't be stored by one "
                        "(link it with -Wl,--build-id)"));
    // The refusal comes before the store's folder is made, so only the program is left.
    EXPECT_EQ(FolderEntries(Dir.Path()), std::vector<std::string>{"noid"});
}

} // namespace
} // namespace quarnel::test
