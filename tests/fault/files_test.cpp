// SPDX-License-Identifier: MIT
// End-to-end runs on files that are not plain files: FIFOs, sockets and devices as the map, and
// reports that never end or come through a FIFO. Each run has a generous timeout that only
// catches a hang.
#include "fault.h"
#include "quarnel/mapfile.h"
#include "quarnel/reporttrailer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace quarnel::test {
namespace {

constexpr unsigned HangSeconds = 30;

TRunResult RunWithTimeout(const TTempDir& Dir) {
    TRunOptions Options;
    Options.WorkDir = Dir.Path();
    Options.Arguments = {"EX"};
    Options.TimeoutSeconds = HangSeconds;
    Options.BeforeExec = [] { LimitProcessorTime(); };
    return quarnel::test::Run(Options);
}

// Makes a listening Unix socket at Path; returns its descriptor, which the caller closes.
int ListenAt(const std::string& Path) {
    int Fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un Address = {};
    Address.sun_family = AF_UNIX;
    std::strncpy(Address.sun_path, Path.c_str(), sizeof Address.sun_path - 1);
    if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
        ::listen(Fd, 1) != 0)
        ADD_FAILURE() << "socket at " << Path << ": " << std::strerror(errno);
    return Fd;
}

TEST(OddMapFile, AMapThatIsNoRegularFileIsRefusedAtOnce) {
    // A FIFO without a writer would block the open for ever; every kind is a map that can't be
    // opened, and the report beside it is never looked at.
    enum class TKind { Fifo, Socket, Device };
    struct TCase {
        TKind Kind;
        const char* Name;
        const char* Reason; // given on standard error
    };
    const std::string CantLoad =
        std::string(Banner) + " * Loading MPP file\r\n Can't load EX.MPP\r\n";
    for (TCase Case : {TCase{TKind::Fifo, "FIFO without a writer", "not a regular file"},
                       TCase{TKind::Socket, "listening socket", "No such device or address"},
                       TCase{TKind::Device, "character device /dev/zero", "not a regular file"}}) {
        SCOPED_TRACE(Case.Name);
        TTempDir Dir;
        Dir.Write("EX.ERR", ExampleReport);
        const std::string Map = Dir.File("EX.MPP");
        int Socket = -1;
        switch (Case.Kind) {
        case TKind::Fifo:
            ASSERT_EQ(::mkfifo(Map.c_str(), 0644), 0);
            break;
        case TKind::Socket:
            Socket = ListenAt(Map);
            break;
        case TKind::Device:
            ASSERT_EQ(::symlink("/dev/zero", Map.c_str()), 0);
            break;
        }
        TRunResult Result = RunWithTimeout(Dir);
        if (Socket >= 0) ::close(Socket);
        EXPECT_EQ(Result.Signal, 0) << "a hang ends with SIGALRM";
        EXPECT_EQ(Result.Status, 1);
        EXPECT_EQ(Result.Out, CantLoad);
        EXPECT_EQ(Result.Err, "quarnel: can't open EX.MPP: " + std::string(Case.Reason) + "\r\n");
    }
}

// Makes a FIFO at Path and a child that writes Report (the example report unless given) into
// it; returns the child, or -1 when the FIFO can't be made.
pid_t FifoWithAWriter(const std::string& Path, std::string_view Report = ExampleReport) {
    if (::mkfifo(Path.c_str(), 0644) != 0) return -1;
    pid_t Writer = ::fork();
    if (Writer == 0) {
        // The open waits for quarnel to open the other end.
        ::alarm(HangSeconds);
        int Fd = ::open(Path.c_str(), O_WRONLY);
        if (Fd < 0) ::_exit(1);
        bool Written =
            ::write(Fd, Report.data(), Report.size()) == static_cast<ssize_t>(Report.size());
        ::_exit(Written ? 0 : 1);
    }
    return Writer;
}

// Waits for the writer of FifoWithAWriter, which must have written its whole report.
void ExpectWriterDone(pid_t Writer) {
    int WriterStatus = 0;
    ::waitpid(Writer, &WriterStatus, 0);
    EXPECT_TRUE(WIFEXITED(WriterStatus) && WEXITSTATUS(WriterStatus) == 0);
}

TEST(OddReportFile, AReportThatIsNoRegularFileIsReadAsFarAsItMust) {
    struct TCase {
        bool Fifo; // a FIFO with a writer; else endless zeros, from /dev/zero
        std::string Out;
        const char* Reason;
    };
    const std::vector<TCase> Cases = {
        {false, std::string(LoadedPrologue),
         "endless zeros are known at their first byte not to be a report"},
        {true, std::string(LoadedPrologue) + std::string(ExampleResults),
         "a report through a FIFO with a writer is read to its end"},
    };
    // Also beside a map that names its build: a report is not read on for its trailer past
    // where its answers stopped.
    const std::string Named = *EncodeMapTrailer({.BuildId = "\x01\x02"});
    for (const TCase& Case : Cases) {
        for (const std::string& Trailer : {std::string(), Named}) {
            SCOPED_TRACE(std::string(Case.Reason) +
                         (Trailer.empty() ? "" : ", a map naming its build"));
            TTempDir Dir;
            Dir.Write("EX.MPP", ExampleMap().Bytes() + Trailer);
            const std::string Report = Dir.File("EX.ERR");
            pid_t Writer = 0;
            if (Case.Fifo) {
                Writer = FifoWithAWriter(Report);
                ASSERT_GT(Writer, 0) << std::strerror(errno);
            } else {
                ASSERT_EQ(::symlink("/dev/zero", Report.c_str()), 0);
            }
            TRunResult Result = RunWithTimeout(Dir);
            if (Writer > 0) ExpectWriterDone(Writer);
            EXPECT_EQ(Result.Signal, 0) << "a hang ends with SIGALRM or SIGXCPU";
            EXPECT_EQ(Result.Status, 0);
            EXPECT_EQ(Result.Out, Case.Out);
            EXPECT_EQ(Result.Err, "");
        }
    }
}

TEST(BuildCheck, FindsTheSameTrailerInAFileAndThroughAFifo) {
    const std::string Map =
        ExampleMap().Bytes() + *EncodeMapTrailer({.BuildId = "\xde\xad\xbe\xef", .Module = "EX"});
    const std::string Refusal =
        "quarnel: EX.ERR comes from build 00112233, EX.MPP from build deadbeef\r\n"
        "quarnel: make the map of the report's build with: quarnel-mkmap --for-report EX.ERR\r\n";
    const std::string All = std::string(LoadedPrologue) + std::string(ExampleResults);
    // The answers up to an address above 32 bits; the trailer is still read after it.
    const std::string Cut = std::string(LoadedPrologue) + "R0\r\nFile: main.c, Line: 20\r\n";
    struct TCase {
        const char* Reason;
        std::string Report;
        int FileStatus;
        std::string FileOut, FileErr;
        int FifoStatus;
        std::string FifoOut, FifoErr;
    };
    const std::string Loaded(LoadedPrologue);
    const std::vector<TCase> Cases = {
        {"the same build", std::string(ExampleReport) + "\x1A\nTrailer: 1\nBuild-ID: deadbeef\n", 0,
         All, "", 0, All, ""},
        {"another build",
         std::string(ExampleReport) + "\x1A\nTrailer: 1\nBuild-ID: 00112233\nModule: EX\n", 1,
         Loaded, Refusal, 1, All, Refusal},
        // A pipe is not read on past where the answers stopped early: it may never end. The
        // address above 32 bits that stopped them is the note's line that is not a plain offset.
        {"another build after an address above 32 bits",
         "Addr:\n180\n100000000\n200\n\x1A\nTrailer: 1\nBuild-ID: 00112233\n", 1, Loaded, Refusal,
         0, Cut,
         "quarnel: EX.ERR line 3 '100000000' is not a plain hexadecimal offset; for addresses that "
         "are not offsets, make the report with quarnel-mkerr\r\n"},
        // The note tells of the answers given, so only a pipe's run has one; the refusal that
        // ends the run comes after it.
        {"another build with a line that is not a plain offset",
         "Addr:\n0x180\n\x1A\nTrailer: 1\nBuild-ID: 00112233\n", 1, Loaded, Refusal, 1,
         Loaded + "File: main.c, Line: 10\r\n",
         "quarnel: EX.ERR line 2 '0x180' is not a plain hexadecimal offset; for addresses that are "
         "not offsets, make the report with quarnel-mkerr\r\n" +
             Refusal},
        {"no trailer", std::string(ExampleReport), 0, All, "", 0, All, ""},
        {"a damaged trailer", std::string(ExampleReport) + "\x1A\nTrailer: 1\nBuild-ID: 001\n", 0,
         All, "", 0, All, ""},
    };
    for (const TCase& Case : Cases) {
        for (bool Fifo : {false, true}) {
            SCOPED_TRACE(std::string(Case.Reason) + (Fifo ? ", through a FIFO" : ", a file"));
            TTempDir Dir;
            Dir.Write("EX.MPP", Map);
            if (!Fifo) Dir.Write("EX.ERR", Case.Report);
            pid_t Writer = 0;
            if (Fifo) {
                Writer = FifoWithAWriter(Dir.File("EX.ERR"), Case.Report);
                ASSERT_GT(Writer, 0) << std::strerror(errno);
            }
            TRunResult Result = RunWithTimeout(Dir);
            if (Writer > 0) ExpectWriterDone(Writer);
            EXPECT_EQ(Result.Signal, 0);
            EXPECT_EQ(Result.Status, Fifo ? Case.FifoStatus : Case.FileStatus);
            EXPECT_EQ(Result.Out, Fifo ? Case.FifoOut : Case.FileOut);
            EXPECT_EQ(Result.Err, Fifo ? Case.FifoErr : Case.FileErr);
        }
    }
}

// A report read once has its trailer read only after its answers: its frame list, which would
// have to come before them, is not answered, and the report is answered as before; the same
// bytes in a file are answered by their frames.
TEST(BuildCheck, AFrameListIsAnsweredFromAFileButNotThroughAFifo) {
    TSimpleMap Library;
    Library.Routines = {{"LibEntry", 0x10}, {"", 0x40}};
    Library.Records = {{1, 7, 0x40}};
    Library.Files = {"", "lib.c"};
    const std::string LibraryMap =
        Library.Bytes() + *EncodeMapTrailer({.BuildId = "\x0b", .Module = "lib.so"});
    const std::string Map =
        ExampleMap().Bytes() +
        *EncodeMapTrailer({.BuildId = "\xde\xad", .Module = "EX", .ModuleMaps = {LibraryMap}});
    const std::optional<std::string> Trailer = EncodeReportTrailer(
        {.BuildId = "\xde\xad",
         .Module = "EX",
         .Modules = {{.BuildId = "\xde\xad", .Name = "EX", .Bias = 0x1000, .Start = 0x1000,
                      .End = 0x2000},
                     {.BuildId = "\x0b", .Name = "lib.so", .Bias = 0x8000, .Start = 0x8000,
                      .End = 0x9000}},
         .Frames = {{.Module = 1, .Offset = 0x20, .ExactPc = true}, {.Module = 0, .Offset = 0x180}}});
    ASSERT_TRUE(Trailer.has_value());
    const std::string Report = "Addr:\n180\n" + *Trailer;
    const std::string Before = std::string(LoadedPrologue) + "R0\r\nFile: main.c, Line: 20\r\n";
    const std::string Frames = std::string(LoadedPrologue) +
                               "LibEntry\r\nFile: lib.c, Line: 7\r\n" +
                               "R0\r\nFile: main.c, Line: 20\r\n";
    for (bool Fifo : {false, true}) {
        SCOPED_TRACE(Fifo ? "through a FIFO" : "a file");
        TTempDir Dir;
        Dir.Write("EX.MPP", Map);
        pid_t Writer = 0;
        if (Fifo) {
            Writer = FifoWithAWriter(Dir.File("EX.ERR"), Report);
            ASSERT_GT(Writer, 0) << std::strerror(errno);
        } else {
            Dir.Write("EX.ERR", Report);
        }
        TRunResult Result = RunWithTimeout(Dir);
        if (Writer > 0) ExpectWriterDone(Writer);
        EXPECT_EQ(Result.Signal, 0);
        EXPECT_EQ(Result.Status, 0);
        EXPECT_EQ(Result.Out, Fifo ? Before : Frames);
        EXPECT_EQ(Result.Err, "");
    }
}

TEST(BuildCheck, AFileThatIsNoReportIsNotSearchedForItsTrailer) {
    // The header is checked before the byte 26 is looked for: a file with no end that is no
    // report ends the run at once, as beside a map that names no build.
    TTempDir Dir;
    Dir.Write("EX.MPP", ExampleMap().Bytes() + *EncodeMapTrailer({.BuildId = "\x01"}));
    ASSERT_EQ(::symlink("/proc/self/pagemap", Dir.File("EX.ERR").c_str()), 0);
    TRunResult Result = RunWithTimeout(Dir);
    EXPECT_EQ(Result.Signal, 0) << "a hang ends with SIGALRM or SIGXCPU";
    EXPECT_EQ(Result.Status, 0);
    EXPECT_EQ(Result.Out, LoadedPrologue);
    EXPECT_EQ(Result.Err, "");
}

TEST(BuildCheck, AByte26FarIntoAFileIsReadAfterTheAnswersAsAPipesIs) {
    // The second line holds 2 MiB of blanks after its digits: the byte 26 lies too far in to be
    // looked for before the first answer, and the refusal comes after the answers.
    TTempDir Dir;
    Dir.Write("EX.MPP", ExampleMap().Bytes() + *EncodeMapTrailer({.BuildId = "\xde\xad"}));
    const std::string Trailer = "\x1A\nTrailer: 1\nBuild-ID: 0011\n";
    const std::string Refusal =
        "quarnel: EX.ERR comes from build 0011, EX.MPP from build dead\r\n"
        "quarnel: make the map of the report's build with: quarnel-mkmap --for-report EX.ERR\r\n";
    const std::string Answers = std::string(LoadedPrologue) +
                                "R0\r\nFile: main.c, Line: 20\r\nR0\r\nFile: main.c, Line: 20\r\n";
    struct TCase {
        std::string Blanks;
        std::string Out;
        const char* Reason;
    };
    for (const TCase& Case : {TCase{std::string(1000, ' '), std::string(LoadedPrologue), "near"},
                              TCase{std::string(std::size_t{2} << 20, ' '), Answers, "far"}}) {
        SCOPED_TRACE(Case.Reason);
        Dir.Write("EX.ERR", "Addr:\n180" + Case.Blanks + "\n200\n" + Trailer);
        TRunResult Result = RunWithTimeout(Dir);
        EXPECT_EQ(Result.Signal, 0);
        EXPECT_EQ(Result.Status, 1);
        EXPECT_EQ(Result.Out, Case.Out);
        EXPECT_EQ(Result.Err, Refusal);
    }
}

TEST(BuildCheck, AFifoWhoseWriterStaysAfterTheByte26IsNotWaitedFor) {
    // The writer keeps the FIFO open after what it wrote: the trailer is read as far as it came,
    // and a line it did not end does not count.
    const std::string Map =
        ExampleMap().Bytes() + *EncodeMapTrailer({.BuildId = "\xde\xad\xbe\xef"});
    const std::string Answer = std::string(LoadedPrologue) + "R0\r\nFile: main.c, Line: 20\r\n";
    const std::string Refusal =
        "quarnel: EX.ERR comes from build 00112233, EX.MPP from build deadbeef\r\n"
        "quarnel: make the map of the report's build with: quarnel-mkmap --for-report EX.ERR\r\n";
    struct TCase {
        std::string Report;
        int Status;
        std::string Err;
        const char* Reason;
    };
    const std::vector<TCase> Cases = {
        {"Addr:\n180\n\x1A", 0, "", "nothing after the byte 26"},
        {"Addr:\n180\n\x1A\nTrailer: 1\nBuild-ID: 00112233\n", 1, Refusal, "a whole trailer"},
        {"Addr:\n180\n\x1A\nTrailer: 1\nBuild-ID: 0011", 0, "", "a build ID cut short"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Reason);
        TTempDir Dir;
        Dir.Write("EX.MPP", Map);
        ASSERT_EQ(::mkfifo(Dir.File("EX.ERR").c_str(), 0644), 0);
        pid_t Writer = ::fork();
        if (Writer == 0) {
            ::alarm(HangSeconds);
            int Fd = ::open(Dir.File("EX.ERR").c_str(), O_WRONLY);
            if (Fd < 0 || ::write(Fd, Case.Report.data(), Case.Report.size()) !=
                              static_cast<ssize_t>(Case.Report.size()))
                ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        ASSERT_GT(Writer, 0);
        TRunResult Result = RunWithTimeout(Dir);
        ::kill(Writer, SIGKILL);
        ::waitpid(Writer, nullptr, 0);
        EXPECT_EQ(Result.Signal, 0) << "a hang ends with SIGALRM";
        EXPECT_EQ(Result.Status, Case.Status);
        EXPECT_EQ(Result.Out, Answer);
        EXPECT_EQ(Result.Err, Case.Err);
    }
}

} // namespace
} // namespace quarnel::test
