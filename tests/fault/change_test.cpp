// SPDX-License-Identifier: MIT
// End-to-end runs whose map file is cut or written over while quarnel answers: where the tables
// stay in the mapped file, the run ends as a failed read of the map (status 1, one line on
// standard error) instead of ending well with answers of a file that is no longer there; where
// the map was read, its tables are a copy and every answer comes from it.
#include "fault.h"
#include "quarnel/source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quarnel::test {
namespace {

constexpr unsigned HangSeconds = 30;

// What a test does to the map between the first address and the second.
enum class TChange { Cut, WrittenOver };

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

// Runs quarnel on the example map with the report coming through a FIFO: once the answer to the
// first address is out, a child changes the map as Change says and sends the second address.
TRunResult RunChangingTheMap(const TTempDir& Dir, TChange Change) {
    WriteExample(Dir);
    ::unlink(Dir.File("EX.ERR").c_str());
    EXPECT_EQ(::mkfifo(Dir.File("EX.ERR").c_str(), 0644), 0);
    const std::string Map = Dir.File("EX.MPP"), Out = Dir.File("out");
    const std::string First = std::string(LoadedPrologue) + "R0\r\nFile: main.c, Line: 20\r\n";
    pid_t Writer = ::fork();
    if (Writer == 0) {
        ::alarm(HangSeconds);
        // Only this feeder ignores SIGPIPE: quarnel may end on the cut map before the last
        // address is sent, and then the feeder's write fails instead of killing it. quarnel
        // itself runs with every signal at its default.
        ::signal(SIGPIPE, SIG_IGN);
        int Fd = ::open(Dir.File("EX.ERR").c_str(), O_WRONLY);
        if (Fd < 0 || ::write(Fd, "Addr:\n180\n", 10) != 10 || !WaitFor(Out, First)) ::_exit(1);
        if (Change == TChange::Cut) {
            if (::truncate(Map.c_str(), 0) != 0) ::_exit(1);
        } else {
            // The first routine's name, R0, becomes Q0: the same size, other bytes.
            const std::string Bytes = ExampleMap().Bytes();
            int MapFd = ::open(Map.c_str(), O_WRONLY);
            const auto At = static_cast<off_t>(Bytes.find("R0"));
            if (MapFd < 0 || ::pwrite(MapFd, "Q", 1, At) != 1) ::_exit(1);
            ::close(MapFd);
        }
        (void)!::write(Fd, "200\n", 4);
        ::_exit(0);
    }
    TRunOptions Options;
    Options.WorkDir = Dir.Path();
    Options.Arguments = {"EX"};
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

} // namespace
} // namespace quarnel::test
