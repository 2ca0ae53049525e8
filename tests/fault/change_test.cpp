// SPDX-License-Identifier: MIT
// End-to-end runs whose map file is cut or written over while quarnel answers: where the tables
// stay in the mapped file, the run ends as a failed read of the map (status 1, one line on
// standard error) instead of ending well with answers of a file that is no longer there; where
// the map was read, its tables are a copy and every answer comes from it. A map renamed over,
// linked, its mode or times changed keeps its bytes, and the run ends well.
#include "fault.h"
#include "quarnel/source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quarnel::test {
namespace {

constexpr unsigned HangSeconds = 30;

// What a test does to the map between the first address and the second.
enum class TChange { Cut, WrittenOver, RenamedOver, Linked, ModeChanged, Touched };

// Whether the file at Path holds Text, waiting for it up to HangSeconds.
bool WaitFor(const std::string& Path, const std::string& Text) {
    const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(HangSeconds);
    while (std::chrono::steady_clock::now() < Until) {
        std::ifstream In(Path, std::ios::binary);
        std::stringstream Held;
        Held << In.rdbuf();
        if (Held.str() == Text) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Makes the change Change to the map at Path; false when it can't be made.
bool ChangeTheMap(const std::string& Map, TChange Change) {
    switch (Change) {
    case TChange::Cut:
        return ::truncate(Map.c_str(), 0) == 0;
    case TChange::WrittenOver: {
        // The first routine's name, R0, becomes Q0: the same size, other bytes.
        const std::string Bytes = ExampleMap().Bytes();
        int MapFd = ::open(Map.c_str(), O_WRONLY);
        const auto At = static_cast<off_t>(Bytes.find("R0"));
        const bool Written = MapFd >= 0 && ::pwrite(MapFd, "Q", 1, At) == 1;
        if (MapFd >= 0) ::close(MapFd);
        return Written;
    }
    case TChange::RenamedOver: {
        // As quarnel-mkmap writes a map: a new file, renamed over the old one.
        std::string Bytes = ExampleMap().Bytes();
        Bytes[Bytes.find("R0")] = 'Q';
        const std::string New = Map + ".new";
        const int NewFd = ::open(New.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const bool Written = NewFd >= 0 && ::write(NewFd, Bytes.data(), Bytes.size()) ==
                                               static_cast<ssize_t>(Bytes.size());
        if (NewFd >= 0) ::close(NewFd);
        return Written && ::rename(New.c_str(), Map.c_str()) == 0;
    }
    case TChange::Linked:
        return ::link(Map.c_str(), (Map + ".kept").c_str()) == 0;
    case TChange::ModeChanged:
        return ::chmod(Map.c_str(), 0600) == 0;
    case TChange::Touched:
        return ::utimensat(AT_FDCWD, Map.c_str(), nullptr, 0) == 0;
    }
    return false;
}

// Runs quarnel on the example map under the base name Base with the report coming through a
// FIFO: once the answer to the first address is out, a child changes the map as Change says and
// sends the second address.
TRunResult RunChangingTheMap(const TTempDir& Dir, TChange Change, const std::string& Base = "EX") {
    Dir.Write(Base + ".MPP", ExampleMap().Bytes());
    EXPECT_EQ(::mkfifo(Dir.File(Base + ".ERR").c_str(), 0644), 0);
    const std::string Map = Dir.File(Base + ".MPP"), Out = Dir.File("out");
    const std::string First = std::string(LoadedPrologue) + "R0\r\nFile: main.c, Line: 20\r\n";
    pid_t Writer = ::fork();
    if (Writer == 0) {
        ::alarm(HangSeconds);
        // Only this feeder ignores SIGPIPE: quarnel may end on the cut map before the last
        // address is sent, and then the feeder's write fails instead of killing it. quarnel
        // itself runs with every signal at its default.
        ::signal(SIGPIPE, SIG_IGN);
        int Fd = ::open(Dir.File(Base + ".ERR").c_str(), O_WRONLY);
        if (Fd < 0 || ::write(Fd, "Addr:\n180\n", 10) != 10 || !WaitFor(Out, First)) ::_exit(1);
        if (!ChangeTheMap(Map, Change)) ::_exit(1);
        (void)!::write(Fd, "200\n", 4);
        ::_exit(0);
    }
    TRunOptions Options;
    Options.WorkDir = Dir.Path();
    Options.Arguments = {Base};
    Options.StdoutPath = Out;
    Options.TimeoutSeconds = HangSeconds;
    Options.BeforeExec = [] { LimitProcessorTime(); };
    TRunResult Result = quarnel::test::Run(Options);
    int WriterStatus = 0;
    ::waitpid(Writer, &WriterStatus, 0);
    EXPECT_TRUE(WIFEXITED(WriterStatus) && WEXITSTATUS(WriterStatus) == 0)
        << "the writer did not see the first answer or could not change the map";
    Result.Out = Dir.Read("out");
    return Result;
}

TEST(MapChangedDuringTheRun, EndsTheRunAsAFailedReadWhereTheTablesStayInTheFile) {
    const std::string Loaded(LoadedPrologue);
    const std::string R0 = "R0\r\nFile: main.c, Line: 20\r\n";
    const std::string First = Loaded + R0;
    const std::string Failed = "quarnel: can't read EX.MPP: it changed while in use\r\n";
    struct TCase {
        TChange Change;
        std::string MappedOut; // what a run over the mapped file writes; it then fails
        const char* Reason;
    };
    // Cut, the file's bytes are gone: the next look at them faults and ends the run before the
    // second answer. Written over in place, the second answer may show either state, and the
    // run fails once its last answer is out, so that no run over two states ends well.
    const std::vector<TCase> Cases = {
        {TChange::Cut, First, "cut to nothing"},
        {TChange::WrittenOver, First + "Q0\r\nFile: main.c, Line: 20\r\n", "a name written over"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Reason);
        TTempDir Dir;
        TRunResult Result = RunChangingTheMap(Dir, Case.Change);
        EXPECT_EQ(Result.Signal, 0);
        if (ReadsByMapping()) {
            EXPECT_EQ(Result.Status, 1);
            EXPECT_EQ(Result.Out, Case.MappedOut);
            EXPECT_EQ(Result.Err, Failed);
        } else {
            // Read, the tables are a copy of the file as it was: every answer comes from it.
            EXPECT_EQ(Result.Status, 0);
            EXPECT_EQ(Result.Out, First + R0);
            EXPECT_EQ(Result.Err, "");
        }
    }
}

TEST(MapChangedDuringTheRun, AMapWhoseBytesStayTheSameEndsTheRunWell) {
    // Every answer comes from bytes that never changed: the open file keeps them, whatever its
    // name, links, mode and times become.
    const std::string Answers = std::string(LoadedPrologue) +
                                "R0\r\nFile: main.c, Line: 20\r\nR0\r\nFile: main.c, Line: 20\r\n";
    for (const auto& [Change, Reason] :
         std::vector<std::pair<TChange, const char*>>{{TChange::RenamedOver, "renamed over"},
                                                      {TChange::Linked, "hard-linked"},
                                                      {TChange::ModeChanged, "chmod-ed"},
                                                      {TChange::Touched, "touched"}}) {
        SCOPED_TRACE(Reason);
        TTempDir Dir;
        TRunResult Result = RunChangingTheMap(Dir, Change);
        EXPECT_EQ(Result.Signal, 0);
        EXPECT_EQ(Result.Status, 0);
        EXPECT_EQ(Result.Out, Answers);
        EXPECT_EQ(Result.Err, "");
    }
}

TEST(MapChangedDuringTheRun, TheLineNamesTheBaseNameEscaped) {
    // The note goes to a person as every other note does, whatever standard error is.
    const std::string Base = "E\x1B[2J";
    TTempDir Dir;
    TRunResult Result = RunChangingTheMap(Dir, TChange::Cut, Base);
    EXPECT_EQ(Result.Signal, 0);
    if (!ReadsByMapping()) GTEST_SKIP() << "read, the tables are a copy that no cut reaches";
    EXPECT_EQ(Result.Status, 1);
    EXPECT_EQ(Result.Err, "quarnel: can't read E\\x1B[2J.MPP: it changed while in use\r\n");
}

} // namespace
} // namespace quarnel::test
