// SPDX-License-Identifier: MIT
// Maps fetched from a real debuginfod server, run with its clients in a private network
// namespace of this test's own: the same map as from the local files, from the client's cache
// once the server is gone; files of another build refused, also from the cache; a server that
// never answers given up within DEBUGINFOD_TIMEOUT; and plain runs that never ask a server.
#include "quarnel/mapfile.h"
#include "quarnel/reporttrailer.h"
#include "quarnel/support.h"
#include "stores.h"
#include "tools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>

namespace quarnel::test {
namespace {

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string(DEBUGINFOD).empty())
            GTEST_SKIP() << "no debuginfod or no libdebuginfod (Debian: debuginfod "
                            "libdebuginfod-dev)";
        // The namespace is the whole process's, once.
        static std::string Why;
        static const bool Private = EnterPrivateNetwork(Why);
        if (!Private) GTEST_SKIP() << "no private network namespace: " << Why;
    }

    // A folder of real copies of every served build, the stripped one's debug file beside it.
    std::string ServedFolder() const {
        std::string Folder = Dir.File("served");
        MakeFolder(Folder);
        for (const std::string& Name : ServedBuilds())
            CopyFile(Served(Name), InFolder(Folder, Name));
        CopyFile(Served("stripped.debug"), Folder + "/stripped.debug");
        return Folder;
    }

    static void MakeFolder(const std::string& Path) { ASSERT_EQ(::mkdir(Path.c_str(), 0755), 0); }

    TEnvironment Client() const { return {{"DEBUGINFOD_CACHE_PATH", Dir.File("cache")}}; }

    TTempDir Dir;
};

// The start of every refusal of a build that no local folder holds.
std::string NotHere(const std::string& Id, const std::string& Servers) {
    return "quarnel-mkmap: build ID " + Id +
           ": no program of this build in /usr/lib/debug; from the debuginfod servers " + Servers +
           ": ";
}

TEST_F(ServerTest, FetchedMapsAreTheLocalOnesAndComeFromTheCacheOnceTheServerIsGone) {
    const int Port = FreePort();
    const std::string Url = "http://127.0.0.1:" + std::to_string(Port);
    TDebuginfod Server(ServedFolder(), Port, Dir.File("debuginfod.log"));
    std::string Why;
    ASSERT_TRUE(Server.WaitIndexed(Why)) << Why;

    std::vector<std::string> Locals;
    for (const std::string& Name : ServedBuilds()) {
        Locals.push_back(LocalMap(Dir, Name));
        const std::string Id = BuildIdOf(Served(Name));
        Dir.Write(Name + ".ERR", ReportWith({"Build-ID: " + Id, "Module: " + Name}));
        EXPECT_TRUE(Quiet(
            RunMakeMapIn(Dir.Path(), {"--server", Url, "--for-report", Name + ".ERR"}, Client())))
            << Name;
        EXPECT_EQ(Dir.Read(Name + ".MPP"), Locals.back()) << Name;
    }
    // The servers of DEBUGINFOD_URLS, when no --server is given.
    TEnvironment Urls = Client();
    Urls.emplace_back("DEBUGINFOD_URLS", Url);
    EXPECT_TRUE(Quiet(RunMakeMapIn(Dir.Path(), {"--for-report", "stripped.ERR", "env.MPP"}, Urls)));
    EXPECT_EQ(Dir.Read("env.MPP"), Dir.Read("stripped.MPP"));
    const std::string Unknown = std::string(40, 'e');
    EXPECT_TRUE(Refused(
        RunMakeMapIn(Dir.Path(), {"--server", Url, "--build-id", Unknown, "u.MPP"}, Client()),
        NotHere(Unknown, Url) + "its executable can't be fetched: they don't have it"));

    Server.Stop();
    for (std::size_t I = 0; I < ServedBuilds().size(); ++I) {
        const std::string& Name = ServedBuilds()[I];
        EXPECT_TRUE(Quiet(RunMakeMapIn(
            Dir.Path(), {"--server", Url, "--for-report", Name + ".ERR", Name + "-again.MPP"},
            Client())))
            << Name;
        EXPECT_EQ(Dir.Read(Name + "-again.MPP"), Locals[I]) << Name;
    }
    const std::string Other = std::string(40, 'd');
    EXPECT_TRUE(
        Refused(RunMakeMapIn(Dir.Path(), {"--server", Url, "--build-id", Other, "u.MPP"}, Client()),
                NotHere(Other, Url) + "its executable can't be fetched: Connection refused"));
}

TEST_F(ServerTest, AReportsFurtherModuleIsFetchedWhereNoLocalFileHoldsIt) {
    // The app and its own library, neither at the path the report names: the server has both.
    const std::string Folder = Dir.File("served");
    MakeFolder(Folder);
    for (const char* Name : {"app", "libplug.so"})
        CopyFile(std::string(PLUG_DIR) + "/" + Name, InFolder(Folder, Name));
    const int Port = FreePort();
    const std::string Url = "http://127.0.0.1:" + std::to_string(Port);
    TDebuginfod Server(Folder, Port, Dir.File("debuginfod.log"));
    std::string Why;
    ASSERT_TRUE(Server.WaitIndexed(Why)) << Why;

    std::string Ids[2], Paths[2];
    TReportTrailerFields Fields;
    const char* Names[] = {"app", "libplug.so"};
    for (int I = 0; I < 2; ++I) {
        unsigned char Raw[support::MaxBuildIdBytes];
        const std::size_t Bytes =
            support::DecodeBuildId(BuildIdOf(InFolder(Folder, Names[I])), Raw);
        Ids[I].assign(reinterpret_cast<const char*>(Raw), Bytes);
        Paths[I] = std::string("/gone/") + Names[I];
        const std::uint64_t Bias = 0x7f0000000000 + std::uint64_t{0x1000000} * I;
        Fields.Modules.push_back({Ids[I], Names[I], Paths[I], Bias, Bias, Bias + 0x10000});
    }
    Fields.BuildId = Ids[0];
    Fields.Module = "app";
    Fields.Frames = {{1, 0x1100, false}, {0, 0x1140, false}};
    const std::optional<std::string> Trailer = EncodeReportTrailer(Fields);
    ASSERT_TRUE(Trailer);
    Dir.Write("r.ERR", "Addr:\n00001140\n" + *Trailer);
    EXPECT_TRUE(Quiet(RunMakeMapIn(
        Dir.Path(), {"--server", Url, "--inlines=chain", "--for-report", "r.ERR"}, Client())));
    const TRunResult Own = RunMakeMapIn(
        Dir.Path(), {"--inlines=chain", InFolder(Folder, "libplug.so"), "plug.MPP"}, {});
    ASSERT_EQ(Own.Status, 0) << Own.Err;
    const std::string Map = Dir.Read("r.MPP");
    const std::optional<TMapTrailer> Read = ReadMapTrailer(Map);
    ASSERT_TRUE(Read);
    ASSERT_EQ(Read->ModuleMapCount(), 1u);
    EXPECT_EQ(Read->ModuleMapAt(0), Dir.Read("plug.MPP"));
}

TEST_F(ServerTest, ADwzSupplementaryFileIsFetchedWithTheDebugFile) {
    if (std::string(DWZ).empty() || std::string(OBJCOPY).empty())
        GTEST_SKIP() << "no dwz or objcopy (Debian: dwz binutils)";
    // Two stripped programs whose debug files share what dwz moved into common.debug, recorded
    // at a name where it is not, so that only its build ID finds it.
    const std::string Folder = Dir.File("served");
    MakeFolder(Folder);
    const std::string Sources = std::string(SAMPLE_DIR) + "/c/";
    for (const char* Level : {"-O1", "-O2"}) {
        const std::string Name = std::string("prog") + Level;
        RunTool(GCC,
                {"-g", Level, "-Wl,--build-id", "-I" + Sources, Sources + "main.c",
                 Sources + "shapes.c", Sources + "text.c", "-o", Name},
                Folder);
        RunTool(OBJCOPY, {"--only-keep-debug", Name, Name + ".debug"}, Folder);
        RunTool(OBJCOPY, {"--strip-debug", "--add-gnu-debuglink=" + Name + ".debug", Name}, Folder);
    }
    RunTool(
        DWZ,
        {"-m", "common.debug", "-M", "/nonexistent/common.debug", "prog-O1.debug", "prog-O2.debug"},
        Folder);
    const TRunResult Made =
        RunMakeMapIn(Dir.Path(), {"--debug-dir", Folder, "served/prog-O2", "local.MPP"}, {});
    ASSERT_EQ(Made.Status, 0) << Made.Err;

    const int Port = FreePort();
    const std::string Url = "http://127.0.0.1:" + std::to_string(Port);
    TDebuginfod Server(Folder, Port, Dir.File("debuginfod.log"));
    std::string Why;
    ASSERT_TRUE(Server.WaitIndexed(Why)) << Why;
    const std::string Id = BuildIdOf(InFolder(Folder, "prog-O2"));
    Dir.Write("r.ERR", ReportWith({"Build-ID: " + Id, "Module: prog-O2"}));
    EXPECT_TRUE(
        Quiet(RunMakeMapIn(Dir.Path(), {"--server", Url, "--for-report", "r.ERR"}, Client())));
    EXPECT_EQ(Dir.Read("r.MPP"), Dir.Read("local.MPP"));
    // The program's folder and that of the supplementary file, beside the client's own file.
    EXPECT_EQ(FolderEntries(Dir.File("cache")).size(), 3u);
    EXPECT_EQ(FolderEntries(Dir.File("cache/" + Id)),
              (std::vector<std::string>{"debuginfo", "executable"}));
}

TEST_F(ServerTest, PlainRunsNeverAskAServer) {
    const int Port = FreePort();
    const std::string Url = "http://127.0.0.1:" + std::to_string(Port);
    TDebuginfod Server(ServedFolder(), Port, Dir.File("debuginfod.log"));
    std::string Why;
    ASSERT_TRUE(Server.WaitIndexed(Why)) << Why;
    // The stripped program without its debug file, which only the server has.
    MakeFolder(Dir.File("alone"));
    CopyFile(Served("stripped"), Dir.File("alone/stripped"));
    TEnvironment Urls = Client();
    Urls.emplace_back("DEBUGINFOD_URLS", Url);
    const TRunResult Plain = RunMakeMapIn(Dir.Path(), {"alone/stripped"}, Urls);
    EXPECT_EQ(Plain.Status, 0);
    EXPECT_EQ(Plain.Signal, 0);
    EXPECT_NE(Plain.Err.find("alone/stripped: warning: no separate debug file matches"),
              std::string::npos)
        << Plain.Err;
    EXPECT_TRUE(FolderEntries(Dir.File("cache")).empty());
}

TEST_F(ServerTest, AFileOfAnotherBuildIsRefusedAlsoFromTheCache) {
    const std::string Id = BuildIdOf(Served("gcc-pie-O0"));
    const std::string OtherId = BuildIdOf(Served("gcc-nopie-O2"));
    Dir.Write("r.ERR", ReportWith({"Build-ID: " + Id}));
    std::string Url;
    const std::string Line = [&] {
        const TFakeServer Wrong(FileBytes(Served("gcc-nopie-O2")), true);
        Url = Wrong.Url();
        std::string Refusal = NotHere(Id, Url) + "the executable fetched for it, " +
                              Dir.File("cache") + "/" + Id + "/executable, is of build ID " +
                              OtherId + "; refused";
        EXPECT_TRUE(
            Refused(RunMakeMapIn(Dir.Path(), {"--server", Url, "--for-report", "r.ERR"}, Client()),
                    Refusal));
        EXPECT_EQ(const_cast<TFakeServer&>(Wrong).Requests(),
                  std::vector<std::string>{"GET /buildid/" + Id + "/executable HTTP/1.1"});
        return Refusal;
    }();
    // The client kept the wrong file under the asked ID and gives it again without a server.
    EXPECT_TRUE(Refused(
        RunMakeMapIn(Dir.Path(), {"--server", Url, "--for-report", "r.ERR"}, Client()), Line));
    EXPECT_EQ(FolderEntries(Dir.Path()), (std::vector<std::string>{"cache", "r.ERR"}));
}

TEST_F(ServerTest, ADownloadThatTakesAMomentShowsItsProgressOnATerminal) {
    const std::string Id = BuildIdOf(Served("gcc-pie-O0"));
    Dir.Write("r.ERR", ReportWith({"Build-ID: " + Id, "Module: gcc-pie-O0"}));
    const std::string Program = FileBytes(Served("gcc-pie-O0"));
    const TFakeServer Slow(Program, true, true);
    const TRunResult Result = RunMakeMapOnTerminal(
        Dir.Path(), {"--server", Slow.Url(), "--for-report", "r.ERR"}, Client());
    EXPECT_EQ(Result.Status, 0) << Result.Err;
    EXPECT_EQ(Result.Signal, 0);
    // A line that keeps being rewritten, ended once the download is done.
    const std::string Shown = "\rquarnel-mkmap: fetching its executable: ";
    EXPECT_EQ(Result.Err.rfind(Shown, 0), 0u) << Result.Err;
    EXPECT_NE(Result.Err.find(" of " + std::to_string(Program.size() / 1024) + " KiB "),
              std::string::npos)
        << Result.Err;
    EXPECT_TRUE(Result.Err.ends_with("\r\n")) << Result.Err;
    EXPECT_EQ(Result.Err.find('\n'), Result.Err.size() - 1) << Result.Err;
    EXPECT_EQ(Dir.Read("r.MPP"), LocalMap(Dir, "gcc-pie-O0"));
}

TEST_F(ServerTest, AServerThatNeverAnswersIsGivenUpWithinTheTimeout) {
    const std::string Id = BuildIdOf(Served("gcc-pie-O0"));
    Dir.Write("r.ERR", ReportWith({"Build-ID: " + Id}));
    const TFakeServer Silent("", false);
    TEnvironment Env = Client();
    Env.emplace_back("DEBUGINFOD_TIMEOUT", "2");
    const auto Start = std::chrono::steady_clock::now();
    const TRunResult Result =
        RunMakeMapIn(Dir.Path(), {"--server", Silent.Url(), "--for-report", "r.ERR"}, Env, 30);
    const auto Took = std::chrono::steady_clock::now() - Start;
    EXPECT_TRUE(Refused(Result, NotHere(Id, Silent.Url()) +
                                    "its executable can't be fetched: no answer within "
                                    "DEBUGINFOD_TIMEOUT"));
    // --server asks once: within the time-out, with room for a loaded machine.
    EXPECT_LT(Took, std::chrono::seconds(2 + 3));
    EXPECT_GE(Took, std::chrono::seconds(2));
}

TEST_F(ServerTest, AServerIsAskedThoughAnotherLackedTheBuild) {
    const std::string Id = BuildIdOf(Served("gcc-pie-O0"));
    Dir.Write("r.ERR", ReportWith({"Build-ID: " + Id, "Module: gcc-pie-O0"}));
    TFakeAnswer Missing;
    Missing.Status = 404;
    TFakeServer Lacking(Missing);
    EXPECT_TRUE(Refused(
        RunMakeMapIn(Dir.Path(), {"--server", Lacking.Url(), "--for-report", "r.ERR"}, Client()),
        NotHere(Id, Lacking.Url()) + "its executable can't be fetched: they don't have it"));
    EXPECT_FALSE(Lacking.Requests().empty());
    // The client now records the build as missing, for any server; this one is asked all the
    // same, once.
    TFakeServer Having(FileBytes(Served("gcc-pie-O0")), true);
    EXPECT_TRUE(Quiet(
        RunMakeMapIn(Dir.Path(), {"--server", Having.Url(), "--for-report", "r.ERR"}, Client())));
    EXPECT_EQ(Having.Requests(),
              std::vector<std::string>{"GET /buildid/" + Id + "/executable HTTP/1.1"});
    EXPECT_EQ(Dir.Read("r.MPP"), LocalMap(Dir, "gcc-pie-O0"));
}

TEST_F(ServerTest, AFetchEndsAtItsBoundsInTimeAndSize) {
    const std::string Id = BuildIdOf(Served("gcc-pie-O0"));
    Dir.Write("r.ERR", ReportWith({"Build-ID: " + Id}));
    const std::string Program = FileBytes(Served("gcc-pie-O0"));
    const std::string TookLonger =
        "its executable can't be fetched: it took longer than DEBUGINFOD_MAXTIME (2 seconds)";
    const std::string Larger =
        "its executable can't be fetched: it is larger than DEBUGINFOD_MAXSIZE (300000 bytes)";
    const struct {
        const char* Name;
        bool SayLength;
        TEnvironment Bounds;
        std::string Line;
    } Cases[] = {
        // A gigabyte said, sent faster than DEBUGINFOD_TIMEOUT asks: only the bound ends it.
        {"a long body at its pace", true, {{"DEBUGINFOD_MAXTIME", "2"}}, TookLonger},
        {"a long body of no said size", false, {{"DEBUGINFOD_MAXTIME", "2"}}, TookLonger},
        {"a body said larger than the bound", true, {{"DEBUGINFOD_MAXSIZE", "300000"}}, Larger},
        {"a body that grows past the bound", false, {{"DEBUGINFOD_MAXSIZE", "300000"}}, Larger},
    };
    for (const auto& Case : Cases) {
        TFakeAnswer Endless;
        Endless.Body = Program;
        Endless.Trickle = true;
        Endless.SayLength = Case.SayLength;
        Endless.Length = std::uint64_t{1} << 30;
        TFakeServer Server(Endless);
        TEnvironment Env = Client();
        Env.emplace_back("DEBUGINFOD_TIMEOUT", "2");
        Env.insert(Env.end(), Case.Bounds.begin(), Case.Bounds.end());
        const auto Start = std::chrono::steady_clock::now();
        const TRunResult Result =
            RunMakeMapIn(Dir.Path(), {"--server", Server.Url(), "--for-report", "r.ERR"}, Env, 30);
        const auto Took = std::chrono::steady_clock::now() - Start;
        EXPECT_TRUE(Refused(Result, NotHere(Id, Server.Url()) + Case.Line)) << Case.Name;
        EXPECT_LT(Took, std::chrono::seconds(2 + 4)) << Case.Name;
        // Nothing of the body is kept in the cache (the client may record a miss there).
        const std::string Kept = Dir.File("cache/" + Id);
        if (::access(Kept.c_str(), F_OK) == 0) {
            for (const std::string& Entry : FolderEntries(Kept))
                EXPECT_EQ(FileBytes(InFolder(Kept, Entry)), "") << Case.Name << ": " << Entry;
        }
        EXPECT_EQ(FolderEntries(Dir.Path()), (std::vector<std::string>{"cache", "r.ERR"}))
            << Case.Name;
    }
}

TEST_F(ServerTest, TheBoundsReachTheClientAndItsServer) {
    const std::string Id = BuildIdOf(Served("gcc-pie-O0"));
    Dir.Write("r.ERR", ReportWith({"Build-ID: " + Id}));
    const std::string Program = FileBytes(Served("gcc-pie-O0"));
    // The server is told the size it may send, and the client takes the time a download may
    // take (its own account, on DEBUGINFOD_VERBOSE): by default 8 GiB and ten minutes, else
    // what the user set.
    const struct {
        TEnvironment Bounds;
        std::string Header;
        std::string Time;
    } Cases[] = {
        {{}, "X-DEBUGINFOD-MAXSIZE: 8589934592", "using max time 600s"},
        {{{"DEBUGINFOD_MAXSIZE", "123456789"}, {"DEBUGINFOD_MAXTIME", "45"}},
         "X-DEBUGINFOD-MAXSIZE: 123456789",
         "using max time 45s"},
    };
    for (std::size_t I = 0; I < std::size(Cases); ++I) {
        const auto& Case = Cases[I];
        TFakeServer Server(Program, true);
        // A cache of each run's own, so that each asks the server.
        TEnvironment Env{{"DEBUGINFOD_CACHE_PATH", Dir.File("cache-" + std::to_string(I))},
                         {"DEBUGINFOD_VERBOSE", "1"}};
        Env.insert(Env.end(), Case.Bounds.begin(), Case.Bounds.end());
        const TRunResult Result =
            RunMakeMapIn(Dir.Path(), {"--server", Server.Url(), "--for-report", "r.ERR"}, Env);
        EXPECT_EQ(Result.Status, 0) << Result.Err;
        EXPECT_EQ(Result.Signal, 0);
        EXPECT_EQ(Result.Out, "");
        EXPECT_NE(Result.Err.find("\n" + Case.Time + "\n"), std::string::npos) << Result.Err;
        const std::vector<std::string> Heads = Server.Heads();
        ASSERT_EQ(Heads.size(), 1u);
        EXPECT_NE(Heads[0].find("\r\n" + Case.Header + "\r\n"), std::string::npos) << Heads[0];
    }
    // A bound that is no number is refused before any server is asked.
    TFakeServer Unasked(Program, true);
    const struct {
        const char* Name;
        const char* Value;
        std::string Line;
    } Wrong[] = {
        {"DEBUGINFOD_MAXTIME", "soon",
         "quarnel-mkmap: DEBUGINFOD_MAXTIME: is not a whole number of seconds (0 sets no bound)"},
        {"DEBUGINFOD_MAXSIZE", "-1",
         "quarnel-mkmap: DEBUGINFOD_MAXSIZE: is not a whole number of bytes (0 sets no bound)"},
    };
    for (const auto& Case : Wrong) {
        TEnvironment Env = Client();
        Env.emplace_back(Case.Name, Case.Value);
        EXPECT_TRUE(Refused(
            RunMakeMapIn(Dir.Path(), {"--server", Unasked.Url(), "--build-id", Id, "m.MPP"}, Env),
            Case.Line));
    }
    EXPECT_TRUE(Unasked.Requests().empty());
}

} // namespace
} // namespace quarnel::test
