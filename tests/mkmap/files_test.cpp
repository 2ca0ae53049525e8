// SPDX-License-Identifier: MIT
// Programs that are not regular files, and programs that shrink or change while they are read.
#include "mkmap/open.h"
#include "quarnel/elf.h"
#include "quarnel/support.h"
#include "tools.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace quarnel::test {
namespace {

// Runs the mkmap command, and two of the helpers it is built on, against programs that are no
// plain, unchanging file. Two suites start the binary with input it must refuse, and check the
// exact message, exit status 1 and that no map was written. ReadWhole and ReadGuard then test
// in-process, without timing, what happens when a file's size is wrong or a mapped page is gone.
// The last test provokes the same trouble for real, with a thread rewriting the program during 20
// runs.
struct TNotRegular {
    const char* Name;
    // Makes the file in Dir and returns its path; "" when it can't be made here.
    std::function<std::string(const TTempDir&)> Make;
};

// googletest finds this by argument-dependent lookup and prints the case by name in its messages,
// instead of dumping the struct's bytes.
void PrintTo(const TNotRegular& C, std::ostream* Out) {
    *Out << C.Name;
}

class NotARegularFile : public ::testing::TestWithParam<TNotRegular> {};

TEST_P(NotARegularFile, IsRefusedAtOnce) {
    TTempDir Dir;
    const std::string Path = GetParam().Make(Dir);
    if (Path.empty()) GTEST_SKIP() << "can't be made here";
    TRunOptions Options;
    Options.Program = MKMAP_BINARY;
    Options.Arguments = {Path, Dir.File("out.MPP")};
    // Only catches a hang: an open() that waits for a FIFO's writer would never return.
    Options.BeforeExec = [] { ::alarm(60); };
    // The qualified name is needed because the variable Run is already in scope in its own
    // initializer and hides the function.
    TRunResult Run = quarnel::test::Run(Options);
    // A pending alarm survives exec, so a command that hangs is ended by SIGALRM and fails here
    // rather than blocking the suite.
    EXPECT_EQ(Run.Signal, 0);
    EXPECT_EQ(Run.Status, 1);
    EXPECT_EQ(Run.Err, "quarnel-mkmap: " + Path + ": can't read it: it is not a regular file\n");
    EXPECT_EQ(Run.Out, "");
    EXPECT_EQ(::access(Dir.File("out.MPP").c_str(), F_OK), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, NotARegularFile,
    ::testing::Values(
        TNotRegular{"Fifo",
                    [](const TTempDir& Dir) {
                        // Nothing ever opens this FIFO for writing, so a plain blocking open for
                        // reading would wait forever.
                        const std::string Path = Dir.File("fifo");
                        return ::mkfifo(Path.c_str(), 0600) == 0 ? Path : "";
                    }},
        TNotRegular{"Socket",
                    [](const TTempDir& Dir) {
                        // The socket file stays after its descriptor is closed.
                        const std::string Path = Dir.File("socket");
                        sockaddr_un Address{};
                        Address.sun_family = AF_UNIX;
                        // The path must fit with its terminating NUL: with Linux's 108-byte
                        // sun_path, 107 characters pass and 108 skip the case.
                        if (Path.size() >= sizeof Address.sun_path) return std::string();
                        std::memcpy(Address.sun_path, Path.c_str(), Path.size() + 1);
                        const int Fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                        // A failed socket() needs no check of its own: bind() on -1 fails too,
                        // Bound is false and the case is skipped.
                        const bool Bound =
                            ::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
                        ::close(Fd);
                        return Bound ? Path : std::string();
                    }},
        TNotRegular{"CharacterDevice", [](const TTempDir&) { return std::string("/dev/null"); }},
        TNotRegular{"Terminal",
                    [](const TTempDir&) {
                        // access() only shows that the node exists. Without a controlling terminal
                        // an open of /dev/tty fails, yet the same "not a regular file" message is
                        // expected.
                        return std::string(::access("/dev/tty", F_OK) == 0 ? "/dev/tty" : "");
                    }}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// The folders of --debug-dir reach elfutils as one list separated by ':'.
class DebugDirOption : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(DebugDirOption, NeedsAFolderWithoutAColon) {
    TTempDir Dir;
    std::vector<std::string> Arguments = GetParam();
    Arguments.push_back(std::string(SAMPLE_OUT) + "/gcc-c-O0");
    Arguments.push_back(Dir.File("out.MPP"));
    TRunResult Run = RunMakeMap(Arguments);
    EXPECT_EQ(Run.Status, 1);
    // rfind with position 0 matches only at the start, so the usage text after "Usage: " may
    // change freely.
    EXPECT_EQ(Run.Err.rfind("quarnel-mkmap: --debug-dir needs a folder without ':'\nUsage: ", 0),
              0u)
        << Run.Err;
    EXPECT_EQ(FolderEntries(Dir.Path()), std::vector<std::string>{});
}

// The last case puts a good folder before the bad one, so checking only the first --debug-dir
// would not pass.
INSTANTIATE_TEST_SUITE_P(Cases, DebugDirOption,
                         ::testing::Values(std::vector<std::string>{"--debug-dir", "/a:/b"},
                                           std::vector<std::string>{"--debug-dir", ""},
                                           std::vector<std::string>{"--debug-dir", "/tmp",
                                                                    "--debug-dir", "x:"}),
                         [](const auto& Info) { return "Case" + std::to_string(Info.index); });

// The deterministic view of a file that changes under the reader: fstat said Claimed bytes, the
// file holds Actual.
struct TSizeCase {
    const char* Name;
    std::size_t Actual, Claimed;
    // Whether the read must succeed; true just where Actual equals Claimed.
    bool Read;
};

void PrintTo(const TSizeCase& C, std::ostream* Out) {
    *Out << C.Name;
}

class ReadWhole : public ::testing::TestWithParam<TSizeCase> {};

TEST_P(ReadWhole, ReadsExactlyTheSizeItWasToldOrSaysTheFileChanged) {
    const TSizeCase& C = GetParam();
    TTempDir Dir;
    std::string Bytes(C.Actual, '\0');
    // Neighbouring bytes differ by 7 modulo 256 (byte 37 is 259 - 256 = 3), so data put at the
    // wrong offset shows unless it is off by a multiple of 256.
    for (std::size_t I = 0; I < Bytes.size(); ++I)
        Bytes[I] = static_cast<char>(I * 7);
    Dir.Write("file", Bytes);
    const int Fd = ::open(Dir.File("file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(Fd, 0);
    std::vector<char> Got;
    const TExpected<void> Read = support::ReadWhole(Fd, C.Claimed, Got);
    EXPECT_EQ(static_cast<bool>(Read), C.Read);
    ::close(Fd);
    if (C.Read) {
        EXPECT_EQ(std::string(Got.begin(), Got.end()), Bytes);
    } else {
        EXPECT_EQ(Read.Error().Reason, "it changed while it was read");
    }
}

// In the two Grew cases every claimed byte can be read, so the reader must also look past Claimed
// to notice the change, even when Claimed is 0.
INSTANTIATE_TEST_SUITE_P(Sizes, ReadWhole,
                         ::testing::Values(TSizeCase{"AsToldWhole", 300000, 300000, true},
                                           TSizeCase{"Empty", 0, 0, true},
                                           TSizeCase{"ShrankBeforeTheEnd", 1000, 300000, false},
                                           TSizeCase{"GrewAfterTheEnd", 300000, 1000, false},
                                           TSizeCase{"GrewFromEmpty", 10, 0, false}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// libelf and libdw map the .dwo files they open themselves; a SIGBUS from one that shrank ends
// the run with the same refusal instead of the signal.
TEST(ReadGuard, TurnsABusErrorIntoCantReadIt) {
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    // The guard is expected to end its process, so it runs in a child. Status 3 would mean that
    // raise() returned.
    const pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
        ::dup2(Pipe[1], STDERR_FILENO);
        mkmap::TReadGuard Guard("/some/prog");
        ::raise(SIGBUS);
        ::_exit(3);
    }
    ::close(Pipe[1]);
    std::string Err;
    char Buffer[512];
    // read() gives 0 only once every write end is closed, hence the parent's close above. Draining
    // before waitpid() also keeps the child from blocking on a full pipe.
    for (ssize_t Got; (Got = ::read(Pipe[0], Buffer, sizeof Buffer)) > 0;)
        Err.append(Buffer, static_cast<std::size_t>(Got));
    ::close(Pipe[0]);
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFEXITED(Status)) << "ended by signal " << WTERMSIG(Status);
    EXPECT_EQ(WEXITSTATUS(Status), 1);
    EXPECT_EQ(Err, "quarnel-mkmap: /some/prog: can't read it: a file of it or of its debug "
                   "information changed while it was read\n");
}

// Another process rewrites the program in place, as cp over it does, again and again while the
// maps are made: each run ends with a map or a refusal, never with SIGBUS.
TEST(ProgramChangingWhileRead, EndsWithAMapOrCantReadItNeverASignal) {
    TTempDir Dir;
    const std::string Bytes = FileBytes(MKMAP_BINARY);
    // More than 100000 bytes take at least two writes of up to 65536, so each full rewrite passes
    // through a partly written state.
    ASSERT_GT(Bytes.size(), 100000u);
    const std::string Program = Dir.File("prog");
    Dir.Write("prog", Bytes);
    std::atomic<bool> Stop{false};
    std::thread Writer([&] {
        while (!Stop) {
            // O_TRUNC empties the same inode instead of replacing it, so a reader's existing
            // mapping loses its pages and touching them raises SIGBUS.
            const int Fd = ::open(Program.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (Fd < 0) return;
            for (std::size_t At = 0; At < Bytes.size() && !Stop;) {
                const ssize_t Put =
                    ::write(Fd, Bytes.data() + At, std::min<std::size_t>(Bytes.size() - At, 65536));
                if (Put <= 0) break;
                At += static_cast<std::size_t>(Put);
            }
            ::close(Fd);
        }
    });
    int Maps = 0, Refusals = 0;
    // Only EXPECT checks are used while Writer runs: an ASSERT would return early and destroy a
    // joinable thread, which calls std::terminate.
    for (int Round = 0; Round < 20; ++Round) {
        TRunResult Run = RunMakeMap({Program, Dir.File("prog.MPP")});
        EXPECT_EQ(Run.Signal, 0) << "round " << Round;
        if (Run.Status == 0) {
            ++Maps;
            continue;
        }
        ++Refusals;
        EXPECT_EQ(Run.Status, 1) << Run.Err;
        // Only the prefix is fixed, since the reason depends on how much of the file was there at
        // that moment.
        EXPECT_EQ(Run.Err.rfind("quarnel-mkmap: " + Program + ": ", 0), 0u) << Run.Err;
    }
    // Must come before join(), as the writer loops until it sees Stop.
    Stop = true;
    Writer.join();
    // The split depends on timing, so it is printed and not checked.
    std::printf("%d maps and %d refusals\n", Maps, Refusals);
}

} // namespace
} // namespace quarnel::test
