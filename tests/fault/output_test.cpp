// End-to-end runs with standard output that fails: a full device, a closed descriptor, a pipe
// without a reader, a file size limit at every stage of the run, and a reader that goes away.
#include "fault.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace quarnel::test {
namespace {

const std::string FullOutput = std::string(LoadedPrologue) + std::string(ExampleResults);

// The child's standard output as the tool finds it; SIGPIPE is left at its default in each, so
// that only the tool's own handling keeps it alive.
enum class TBrokenOutput { FullDevice, Closed, PipeWithoutReader };

void BreakOutput(TBrokenOutput How) {
    std::signal(SIGPIPE, SIG_DFL);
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

TEST(BrokenOutput, EveryWriteFailsAndTheStatusIsThatOfAMapThatCantBeOpened) {
    // The banner fails, so the map counts as one that can't be opened: status 1 with the files
    // present, and status 1 for the usage text too. Nothing goes to standard error.
    struct TCase {
        TBrokenOutput How;
        const char* Name;
    };
    const std::vector<TCase> Cases = {
        {TBrokenOutput::FullDevice, "/dev/full"},
        {TBrokenOutput::Closed, "closed descriptor 1"},
        {TBrokenOutput::PipeWithoutReader, "pipe without a reader"},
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
            EXPECT_EQ(Result.Err, "");
        }
}

TEST(LimitedOutput, TheFileHoldsTheBytesUpToTheLimitAndTheStatusFollowsWhereItFailed) {
    // The prologue is laid out as: banner 0-14, " * Loading MPP file" 15-35, " * MPP file
    // loaded" 36-56, result lines from 57. A write that reaches the limit exactly succeeds;
    // the next one fails with EFBIG.
    ASSERT_EQ(Banner.size(), 15u);
    ASSERT_EQ(LoadedPrologue.size(), 57u);
    struct TCase {
        std::size_t Limit;
        int Status;
        const char* Reason;
    };
    const std::vector<TCase> Cases = {
        {0, 1, "nothing fits: the banner fails"},
        {1, 1, "inside the banner"},
        {14, 1, "the banner's last LF is cut"},
        {15, 1, "the banner fits, the loading line fails whole"},
        {16, 1, "inside the loading line"},
        {35, 1, "the loading line's LF is cut"},
        {36, 0, "the loaded line fails whole: the report counts as not found"},
        {45, 0, "inside the loaded line"},
        {56, 0, "the loaded line's second LF is cut"},
        {57, 0, "the prologue fits, the first routine line fails whole"},
        {58, 0, "inside the first routine line"},
        {70, 0, "inside the first File: line"},
        {FullOutput.size() - 1, 0, "the last CR LF is cut"},
        {FullOutput.size(), 0, "everything fits exactly"},
        {FullOutput.size() + 100, 0, "room to spare"},
    };
    TTempDir Dir;
    WriteExample(Dir);
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.Limit) + ": " + Case.Reason);
        TRunOptions Options;
        Options.WorkDir = Dir.Path();
        Options.Arguments = {"EX"};
        Options.StdoutPath = Dir.File("out");
        Options.BeforeExec = [Limit = Case.Limit] {
            std::signal(SIGXFSZ, SIG_IGN);
            LimitOrDie(RLIMIT_FSIZE, Limit);
        };
        TRunResult Result = quarnel::test::Run(Options);
        EXPECT_EQ(Result.Signal, 0);
        EXPECT_EQ(Result.Status, Case.Status);
        EXPECT_EQ(Result.Err, "");
        EXPECT_EQ(Dir.Read("out"), FullOutput.substr(0, Case.Limit));
    }
}

TEST(LimitedOutput, TheUsageTextIsCutAndTheStatusStaysOne) {
    const std::string Usage = std::string(Banner) + "Usage:\r\n  Quarnel  <ErrorFileName>\r\n";
    TTempDir Dir;
    for (std::size_t Limit : {std::size_t{5}, std::size_t{18}, Usage.size() - 1}) {
        SCOPED_TRACE(Limit);
        TRunOptions Options;
        Options.WorkDir = Dir.Path();
        Options.StdoutPath = Dir.File("out");
        Options.BeforeExec = [Limit] {
            std::signal(SIGXFSZ, SIG_IGN);
            LimitOrDie(RLIMIT_FSIZE, Limit);
        };
        TRunResult Result = quarnel::test::Run(Options);
        EXPECT_EQ(Result.Signal, 0);
        EXPECT_EQ(Result.Status, 1);
        EXPECT_EQ(Dir.Read("out"), Usage.substr(0, Limit));
    }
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
        std::signal(SIGPIPE, SIG_DFL);
    };
    TRunResult Result = quarnel::test::Run(Options);
    EXPECT_EQ(Result.Signal, 0) << "ended by a signal";
    EXPECT_EQ(Result.Status, 0);
    EXPECT_EQ(Result.Err, "");
    EXPECT_EQ(Dir.Read("received"), Expected.substr(0, Taken));
}

} // namespace
} // namespace quarnel::test
