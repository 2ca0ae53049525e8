// SPDX-License-Identifier: MIT
// End-to-end runs with standard output that fails: a full device, a closed descriptor, a pipe
// without a reader, a file size limit at every stage of the run, a file system that fills, and a
// reader that goes away.
#include "fault.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace quarnel::test {
namespace {

const std::string FullOutput = std::string(LoadedPrologue) + std::string(ExampleResults);

// The child's standard output as the tool finds it. SIGPIPE and SIGXFSZ are at their defaults in
// every run, so that only the tool's own handling keeps it alive.
enum class TBrokenOutput { FullDevice, Closed, PipeWithoutReader };

void BreakOutput(TBrokenOutput How) {
    switch (How) {
    case TBrokenOutput::FullDevice:
        break; // opened by Run as the output path
    case TBrokenOutput::Closed:
        ::close(1);
        break;
    case TBrokenOutput::PipeWithoutReader: {
        int Pipe[2];
        if (::pipe(Pipe) != 0) ::_exit(124);
        ::dup2(Pipe[1], 1);
        ::close(Pipe[0]);
        ::close(Pipe[1]);
        break;
    }
    }
}

TEST(BrokenOutput, EveryWriteFailsAndTheRunFailsWithTheReasonUnlessThePipeWasClosed) {
    // The banner fails, so the map counts as one that can't be opened: status 1 with the files
    // present, and status 1 for the usage text too. A lost output says why on standard error;
    // a closed pipe means that the reader chose to stop, and stays quiet.
    struct TCase {
        TBrokenOutput How;
        const char* Name;
        std::string Err;
    };
    const std::vector<TCase> Cases = {
        {TBrokenOutput::FullDevice, "/dev/full", LostOutputMessage(ENOSPC)},
        {TBrokenOutput::Closed, "closed descriptor 1", LostOutputMessage(EBADF)},
        {TBrokenOutput::PipeWithoutReader, "pipe without a reader", ""},
    };
    TTempDir Dir;
    WriteExample(Dir);
    for (const TCase& Case : Cases)
        for (const std::vector<std::string>& Arguments :
             {std::vector<std::string>{"EX"}, std::vector<std::string>{}}) {
            SCOPED_TRACE(std::string(Case.Name) + (Arguments.empty() ? ", no argument" : ", EX"));
            TRunOptions Options;
            Options.WorkDir = Dir.Path();
            Options.Arguments = Arguments;
            Options.StdoutPath = "/dev/full";
            Options.BeforeExec = [How = Case.How] { BreakOutput(How); };
            TRunResult Result = quarnel::test::Run(Options);
            EXPECT_EQ(Result.Signal, 0);
            EXPECT_EQ(Result.Status, 1);
            // The usage text comes with its note, which goes to standard error all the same.
            EXPECT_EQ(Result.Err, (Arguments.empty() ? std::string(UsageNote) : "") + Case.Err);
        }
}

TEST(LimitedOutput, TheFileHoldsTheBytesUpToTheLimitAndTheRunFailsWhereverTheLimitFalls) {
    if (!FileSizeLimitsAllowed()) GTEST_SKIP() << "file size limits are off in this run";
    // The prologue is laid out as: banner 0-14, " * Loading MPP file" 15-35, " * MPP file
    // loaded" 36-56, result lines from 57. A write that reaches the limit exactly succeeds; a
    // write across it is taken in part and the call after it fails with EFBIG, SIGXFSZ being
    // at its default action.
    ASSERT_EQ(Banner.size(), 15u);
    ASSERT_EQ(LoadedPrologue.size(), 57u);
    const std::string TooLarge = LostOutputMessage(EFBIG);
    struct TCase {
        std::size_t Limit;
        const char* Reason;
    };
    const std::vector<TCase> Cases = {
        {0, "nothing fits: the banner fails"},
        {1, "inside the banner"},
        {14, "the banner's last LF is cut"},
        {15, "the banner fits, the loading line fails whole"},
        {16, "inside the loading line"},
        {35, "the loading line's LF is cut"},
        {36, "the loaded line fails whole"},
        {45, "inside the loaded line"},
        {56, "the loaded line's second LF is cut"},
        {57, "the prologue fits, the first routine line fails whole"},
        {58, "inside the first routine line"},
        {70, "inside the first File: line"},
        {FullOutput.size() - 1, "the last CR LF is cut"},
        {FullOutput.size(), "everything fits exactly"},
        {FullOutput.size() + 100, "room to spare"},
    };
    TTempDir Dir;
    WriteExample(Dir);
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Limit) + ": " + Case.Reason);
        const bool Fits = Case.Limit >= FullOutput.size();
        TRunOptions Options;
        Options.WorkDir = Dir.Path();
        Options.Arguments = {"EX"};
        Options.StdoutPath = Dir.File("out");
        Options.BeforeExec = [Limit = Case.Limit] { LimitOrDie(RLIMIT_FSIZE, Limit); };
        TRunResult Result = quarnel::test::Run(Options);
        EXPECT_EQ(Result.Signal, 0);
        EXPECT_EQ(Result.Status, Fits ? 0 : 1);
        EXPECT_EQ(Result.Err, Fits ? "" : TooLarge);
        EXPECT_EQ(Dir.Read("out"), FullOutput.substr(0, Case.Limit));
    }
}

TEST(LimitedOutput, TheUsageTextIsCutAndTheRunSaysSo) {
    if (!FileSizeLimitsAllowed()) GTEST_SKIP() << "file size limits are off in this run";
    const std::string Usage = std::string(Banner) + "Usage:\r\n  Quarnel  <ErrorFileName>\r\n";
    TTempDir Dir;
    for (std::size_t Limit : {std::size_t{5}, std::size_t{18}, Usage.size() - 1}) {
        SCOPED_TRACE(Limit);
        TRunOptions Options;
        Options.WorkDir = Dir.Path();
        Options.StdoutPath = Dir.File("out");
        Options.BeforeExec = [Limit] { LimitOrDie(RLIMIT_FSIZE, Limit); };
        TRunResult Result = quarnel::test::Run(Options);
        EXPECT_EQ(Result.Signal, 0);
        EXPECT_EQ(Result.Status, 1);
        EXPECT_EQ(Result.Err, std::string(UsageNote) + LostOutputMessage(EFBIG));
        EXPECT_EQ(Dir.Read("out"), Usage.substr(0, Limit));
    }
}

// Whether this process may make a mount namespace of its own (as root, or through a user
// namespace), tried in a child so that nothing here changes.
bool CanMountPrivately() {
    pid_t Child = ::fork();
    if (Child == 0) ::_exit(EnterPrivateMounts() ? 0 : 1);
    int Status = 0;
    ::waitpid(Child, &Status, 0);
    return WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

TEST(FullFileSystem, AFileSystemThatFillsDuringTheReportFailsTheRun) {
    // 60,000 addresses give about 1.7 MB of output into a file system of 64 KiB: the write that
    // crosses its end is taken in part, the next one fails with ENOSPC.
    if (!CanMountPrivately()) GTEST_SKIP() << "no mount namespace can be had here";
    TTempDir Dir;
    Dir.Write("EX.MPP", ExampleMap().Bytes());
    std::string Report = "Addr:\n";
    for (int I = 0; I < 60000; ++I)
        Report += "180\n";
    Dir.Write("EX.ERR", Report);
    ASSERT_EQ(::mkdir(Dir.File("small").c_str(), 0755), 0);
    TRunOptions Options;
    Options.WorkDir = Dir.Path();
    Options.Arguments = {"EX"};
    Options.StdoutPath = "/dev/null";
    Options.BeforeExec = [Small = Dir.File("small")] {
        if (!EnterPrivateMounts() ||
            ::mount("quarnel-test", Small.c_str(), "tmpfs", 0, "size=64k") != 0)
            ::_exit(126);
        int Out = ::open((Small + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (Out < 0 || ::dup2(Out, 1) < 0) ::_exit(126);
    };
    TRunResult Result = quarnel::test::Run(Options);
    EXPECT_EQ(Result.Signal, 0);
    EXPECT_EQ(Result.Status, 1);
    EXPECT_EQ(Result.Err, LostOutputMessage(ENOSPC));
}

TEST(VanishingReader, AReaderThatLeavesInTheMiddleOfALongReportEndsTheRunWithStatusZero) {
    // 200,000 addresses give about 5 MB of output, far more than a pipe holds, so the tool is
    // still writing when the reader leaves after its first Taken bytes.
    TTempDir Dir;
    Dir.Write("EX.MPP", ExampleMap().Bytes());
    std::string Report = "Addr:\n";
    std::string Expected(LoadedPrologue);
    for (int I = 0; I < 200000; ++I) {
        Report += "180\n";
        Expected += "R0\r\nFile: main.c, Line: 20\r\n";
    }
    Dir.Write("EX.ERR", Report);
    std::size_t Taken = LoadedPrologue.size() + 10000;
    const std::string Received = Dir.File("received");

    TRunOptions Options;
    Options.WorkDir = Dir.Path();
    Options.Arguments = {"EX"};
    Options.StdoutPath = "/dev/null";
    Options.BeforeExec = [Taken, Received] {
        int Pipe[2];
        if (::pipe(Pipe) != 0) ::_exit(124);
        pid_t Reader = ::fork();
        if (Reader < 0) ::_exit(125);
        if (Reader == 0) {
            // The reader keeps what it got, then leaves; its end of the pipe closes with it.
            ::close(Pipe[1]);
            int Out = ::open(Received.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            char Chunk[4096];
            std::size_t Got = 0;
            while (Got < Taken) {
                std::size_t Want = Taken - Got < sizeof Chunk ? Taken - Got : sizeof Chunk;
                ssize_t Step = ::read(Pipe[0], Chunk, Want);
                if (Step <= 0) break;
                if (::write(Out, Chunk, static_cast<std::size_t>(Step)) != Step) break;
                Got += static_cast<std::size_t>(Step);
            }
            ::_exit(0);
        }
        ::dup2(Pipe[1], 1);
        ::close(Pipe[0]);
        ::close(Pipe[1]);
    };
    TRunResult Result = quarnel::test::Run(Options);
    EXPECT_EQ(Result.Signal, 0) << "ended by a signal";
    EXPECT_EQ(Result.Status, 0);
    EXPECT_EQ(Result.Err, "");
    EXPECT_EQ(Dir.Read("received"), Expected.substr(0, Taken));
}

} // namespace
} // namespace quarnel::test
