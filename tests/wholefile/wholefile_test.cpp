// SPDX-License-Identifier: MIT
// Whole-file writing: through an unnamed and through a named temporary file, its failures, and
// what a signal in the middle of the write leaves behind, in the writer and in quarnel-mkmap.
#include "support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace quarnel::test {
namespace {

// How the temporary file is made: the file system's unnamed file, or a named one as where the
// file system has no O_TMPFILE (played by the interposed library).
enum class TWay { Unnamed, Named };

const char* WayName(TWay Way) {
    return Way == TWay::Unnamed ? "Unnamed" : "Named";
}

void PrintTo(TWay Way, std::ostream* Out) {
    *Out << WayName(Way);
}

std::string Pattern(std::size_t Count) {
    std::string Bytes(Count, '\0');
    for (std::size_t I = 0; I < Count; ++I)
        Bytes[I] = static_cast<char>('a' + I % 26);
    return Bytes;
}

// Sets what the interposed library does in the child; called between fork and exec.
void Interpose(TWay Way, bool StopInWrite) {
    ::setenv("LD_PRELOAD", INTERPOSE_LIBRARY, 1);
    ::setenv("QUARNEL_TEST_NO_TMPFILE", Way == TWay::Named ? "1" : "0", 1);
    ::setenv("QUARNEL_TEST_STOP_IN_WRITE", StopInWrite ? "1" : "0", 1);
    // The sanitizer runtime sits in the executable, ahead of the interposed library.
    ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
}

TRunResult RunWriter(TWay Way, const std::vector<std::string>& Arguments,
                     const std::function<void()>& Before = {}) {
    TRunOptions Options;
    Options.Program = WRITER_BINARY;
    Options.Arguments = Arguments;
    Options.BeforeExec = [Way, Before] {
        Interpose(Way, false);
        ::umask(022);
        if (Before) Before();
    };
    return Run(Options);
}

// Runs Program stopped in the middle of its first write to a file, sends it Signal there and
// lets it go on; returns how it ended, or Status -2 when it never stopped.
TRunResult RunSignalledInWrite(TWay Way, const char* Program,
                               const std::vector<std::string>& Arguments, int Signal) {
    TRunResult Result;
    const TCommandLine Command(Program, Arguments);
    int Err[2];
    if (::pipe2(Err, O_CLOEXEC) != 0) return Result;
    pid_t Child = ::fork();
    if (Child == 0) {
        ::dup2(Err[1], 2);
        Interpose(Way, true);
        // SIGQUIT's default action writes a core file; none is wanted here.
        struct rlimit NoCore = {0, 0};
        ::setrlimit(RLIMIT_CORE, &NoCore);
        ::execv(Program, Command.Argv());
        ::_exit(122);
    }
    ::close(Err[1]);
    bool WasStopped = false;
    int WaitStatus = 0;
    for (;;) {
        if (::waitpid(Child, &WaitStatus, WUNTRACED) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (WIFSTOPPED(WaitStatus)) {
            WasStopped = true;
            ::kill(Child, Signal);
            ::kill(Child, SIGCONT);
            continue;
        }
        break;
    }
    char Buffer[4096];
    for (ssize_t Got; (Got = ::read(Err[0], Buffer, sizeof Buffer)) > 0;)
        Result.Err.append(Buffer, static_cast<std::size_t>(Got));
    ::close(Err[0]);
    if (!WasStopped) {
        Result.Status = -2;
        return Result;
    }
    if (WIFEXITED(WaitStatus)) Result.Status = WEXITSTATUS(WaitStatus);
    if (WIFSIGNALED(WaitStatus)) Result.Signal = WTERMSIG(WaitStatus);
    return Result;
}

const std::string LongName = std::string(251, 'n') + ".MPP";

struct TWriteCase {
    TWay Way;
    std::string FileName;
    bool Exists; // a file of that name is there before
};

void PrintTo(const TWriteCase& C, std::ostream* Out) {
    *Out << WayName(C.Way) << " " << C.FileName.size() << "-byte name"
         << (C.Exists ? ", replaced" : ", new");
}

class WholeFileWrite : public ::testing::TestWithParam<TWriteCase> {};

TEST_P(WholeFileWrite, LeavesExactlyTheBytesUnderTheNameWithTheUsualPermissions) {
    const TWriteCase& C = GetParam();
    ASSERT_EQ(C.FileName.size() >= 255, C.FileName == LongName);
    TTempDir Dir;
    if (C.Exists) Dir.Write(C.FileName, "OLD CONTENT THAT IS LONGER THAN NOTHING");
    TRunResult Run = RunWriter(C.Way, {Dir.File(C.FileName), "100000"});
    ASSERT_EQ(Run.Status, 0) << Run.Err;
    EXPECT_EQ(Run.Err, "");
    EXPECT_EQ(Dir.Read(C.FileName), Pattern(100000));
    EXPECT_EQ(FolderEntries(Dir.Path()), std::vector<std::string>{C.FileName});
    struct stat Status;
    ASSERT_EQ(::stat(Dir.File(C.FileName).c_str(), &Status), 0);
    EXPECT_EQ(Status.st_mode & 0777, 0644u);
}

std::vector<TWriteCase> WriteCases() {
    std::vector<TWriteCase> Cases;
    for (TWay Way : {TWay::Unnamed, TWay::Named}) {
        Cases.push_back({Way, "out.MPP", false});
        Cases.push_back({Way, "out.MPP", true});
        Cases.push_back({Way, "a", true});
        Cases.push_back({Way, LongName, false});
        Cases.push_back({Way, LongName, true});
    }
    return Cases;
}

std::string WriteCaseName(const ::testing::TestParamInfo<TWriteCase>& Info) {
    const TWriteCase& C = Info.param;
    std::string Name = WayName(C.Way);
    Name += C.FileName == LongName ? "Name255" : C.FileName == "a" ? "Name1" : "ShortName";
    Name += C.Exists ? "Replaced" : "New";
    return Name;
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeFileWrite, ::testing::ValuesIn(WriteCases()), WriteCaseName);

class WholeFileFailure : public ::testing::TestWithParam<TWay> {};

TEST_P(WholeFileFailure, ASizeLimitIsAFailedWriteThatKeepsTheOldFile) {
    TTempDir Dir;
    Dir.Write("out.MPP", "OLD");
    // SIGXFSZ stays at its default action: the writer itself must keep it from ending the run.
    TRunResult Run = RunWriter(GetParam(), {Dir.File("out.MPP"), "100000"}, [] {
        struct rlimit Limit = {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &Limit);
    });
    EXPECT_EQ(Run.Signal, 0);
    EXPECT_EQ(Run.Status, 1);
    EXPECT_EQ(Run.Err, "writer: " + Dir.File("out.MPP") + ": can't write it: File too large\n");
    EXPECT_EQ(Dir.Read("out.MPP"), "OLD");
    EXPECT_EQ(FolderEntries(Dir.Path()), std::vector<std::string>{"out.MPP"});
}

TEST_P(WholeFileFailure, AMissingFolderOrAFolderInTheWaySaysSo) {
    TTempDir Dir;
    ASSERT_EQ(::mkdir(Dir.File("sub").c_str(), 0755), 0);
    TRunResult Missing = RunWriter(GetParam(), {Dir.File("none/out.MPP"), "10"});
    EXPECT_EQ(Missing.Status, 1);
    EXPECT_EQ(Missing.Err, "writer: " + Dir.File("none/out.MPP") +
                               ": can't create a file there: No such file or directory\n");
    TRunResult Folder = RunWriter(GetParam(), {Dir.File("sub"), "10"});
    EXPECT_EQ(Folder.Status, 1);
    EXPECT_EQ(Folder.Err, "writer: " + Dir.File("sub") + ": can't write it: Is a directory\n");
    EXPECT_EQ(FolderEntries(Dir.Path()), std::vector<std::string>{"sub"});
    EXPECT_EQ(FolderEntries(Dir.File("sub")), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ways, WholeFileFailure, ::testing::Values(TWay::Unnamed, TWay::Named),
                         [](const auto& Info) { return std::string(WayName(Info.param)); });

struct TSignalCase {
    TWay Way;
    int Signal;
    const char* Program; // the writer or quarnel-mkmap
};

void PrintTo(const TSignalCase& C, std::ostream* Out) {
    *Out << WayName(C.Way) << " " << strsignal(C.Signal);
}

class WholeFileSignal : public ::testing::TestWithParam<TSignalCase> {};

TEST_P(WholeFileSignal, InTheMiddleOfTheWriteLeavesTheOldFileAndNothingElse) {
    const TSignalCase& C = GetParam();
    TTempDir Dir;
    Dir.Write("out.MPP", "OLD");
    // quarnel-mkmap maps itself, which makes a map of some size.
    const bool MakeMap = std::string(C.Program) != WRITER_BINARY;
    const std::vector<std::string> Arguments =
        MakeMap ? std::vector<std::string>{C.Program, Dir.File("out.MPP")}
                : std::vector<std::string>{Dir.File("out.MPP"), "100000"};
    TRunResult Run = RunSignalledInWrite(C.Way, C.Program, Arguments, C.Signal);
    ASSERT_NE(Run.Status, -2) << "the program never stopped in its write: " << Run.Err;
    EXPECT_EQ(Run.Signal, C.Signal) << "status " << Run.Status << ": " << Run.Err;
    EXPECT_EQ(Dir.Read("out.MPP"), "OLD");
    EXPECT_EQ(FolderEntries(Dir.Path()), std::vector<std::string>{"out.MPP"});
}

std::vector<TSignalCase> SignalCases() {
    std::vector<TSignalCase> Cases;
    for (TWay Way : {TWay::Unnamed, TWay::Named}) {
        for (int Signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGALRM, SIGXCPU})
            Cases.push_back({Way, Signal, WRITER_BINARY});
        Cases.push_back({Way, SIGRTMIN + 1, WRITER_BINARY});
#ifdef MKMAP_BINARY
        Cases.push_back({Way, SIGTERM, MKMAP_BINARY});
        Cases.push_back({Way, SIGINT, MKMAP_BINARY});
#endif
    }
    // Nothing can catch SIGKILL: only an unnamed temporary file leaves nothing then.
    Cases.push_back({TWay::Unnamed, SIGKILL, WRITER_BINARY});
#ifdef MKMAP_BINARY
    Cases.push_back({TWay::Unnamed, SIGKILL, MKMAP_BINARY});
#endif
    return Cases;
}

std::string SignalCaseName(const ::testing::TestParamInfo<TSignalCase>& Info) {
    const TSignalCase& C = Info.param;
    std::string Name = std::string(C.Program) == WRITER_BINARY ? "Writer" : "MakeMap";
    Name += WayName(C.Way);
    Name += C.Signal == SIGRTMIN + 1 ? std::string("SIGRTMIN1")
                                     : std::string("SIG") + sigabbrev_np(C.Signal);
    return Name;
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeFileSignal, ::testing::ValuesIn(SignalCases()),
                         SignalCaseName);

#ifdef MKMAP_BINARY
// quarnel-mkmap writes its map this way: the cases as a user meets them, without interposing.
// Its size limit at SIGXFSZ's default action is tested beside its other errors, in
// tests/mkmap (MakeMap.AFailedWriteKeepsTheOldMapAndLeavesNoTemporaryFile).
TEST(MakeMapWrite, AnOutputNameOf255BytesGetsTheMap) {
    TTempDir Dir;
    TRunOptions Options;
    Options.Program = MKMAP_BINARY;
    Options.Arguments = {MKMAP_BINARY, Dir.File("short.MPP")};
    ASSERT_EQ(quarnel::test::Run(Options).Status, 0);
    const std::string Map = Dir.Read("short.MPP");
    for (bool Exists : {false, true}) {
        Options.Arguments = {MKMAP_BINARY, Dir.File(LongName)};
        TRunResult Run = quarnel::test::Run(Options);
        EXPECT_EQ(Run.Status, 0) << Run.Err;
        EXPECT_EQ(Dir.Read(LongName), Map) << "replacing: " << Exists;
        EXPECT_EQ(FolderEntries(Dir.Path()), (std::vector<std::string>{LongName, "short.MPP"}));
    }
}

#endif

} // namespace
} // namespace quarnel::test
