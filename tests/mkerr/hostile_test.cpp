// SPDX-License-Identifier: MIT
// Both ELF tools against what a hostile folder or input holds: outputs that must never be replaced,
// inputs that never end, and memory that runs out.
#include "chain_run.h"
#include "fault.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace quarnel::test {
namespace {

// What the node a test made at a path is, by the type bits of its mode; 0 when it is gone.
mode_t KindOf(const std::string& Path) {
    struct stat Status;
    return ::lstat(Path.c_str(), &Status) == 0 ? (Status.st_mode & S_IFMT) : 0;
}

// Makes a node of one kind at Path; false (with the reason in Skip) where it can't be made here.
struct TNode {
    const char* Name;
    std::function<bool(const std::string& Path, std::string& Skip)> Make;
    const char* Why; // what follows "can't write it: " in the refusal
};

void PrintTo(const TNode& N, std::ostream* Out) {
    *Out << N.Name;
}

std::vector<TNode> Nodes() {
    return {
        {"Fifo",
         [](const std::string& Path, std::string&) { return ::mkfifo(Path.c_str(), 0600) == 0; },
         "it is a FIFO, not a regular file, which is never replaced"},
        {"Socket",
         [](const std::string& Path, std::string&) {
             const int Socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un Address{};
             Address.sun_family = AF_UNIX;
             if (Socket < 0 || Path.size() >= sizeof Address.sun_path) return false;
             std::memcpy(Address.sun_path, Path.c_str(), Path.size() + 1);
             const bool Bound =
                 ::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
             ::close(Socket);
             return Bound;
         },
         "it is a socket, not a regular file, which is never replaced"},
        {"Folder",
         [](const std::string& Path, std::string&) { return ::mkdir(Path.c_str(), 0755) == 0; },
         "Is a directory"},
        {"Device",
         [](const std::string& Path, std::string& Skip) {
             // A node of the null device, made in the test's own folder: only root can.
             if (::mknod(Path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) return true;
             Skip = "mknod in the scratch folder needs root";
             return false;
         },
         "it is a device, not a regular file, which is never replaced"},
    };
}

class OutputNode : public ::testing::TestWithParam<TNode> {};

// Refused before anything is read: PROGRAM is missing, so a run that read first would say so.
TEST_P(OutputNode, IsRefusedBeforeAnythingIsReadAndStaysAsItWas) {
    const TNode& N = GetParam();
    for (const char* Tool : {MKMAP_BINARY, MKERR_BINARY}) {
        SCOPED_TRACE(Tool);
        TTempDir Dir;
        const std::string Output = Dir.File("out");
        std::string Skip;
        if (!N.Make(Output, Skip)) {
            if (!Skip.empty()) GTEST_SKIP() << Skip;
            FAIL() << "can't make the node: " << std::strerror(errno);
        }
        const mode_t Kind = KindOf(Output);
        const bool MakeMap = std::string(Tool) == MKMAP_BINARY;
        const std::vector<std::string> Arguments =
            MakeMap ? std::vector<std::string>{Dir.File("missing"), Output}
                    : std::vector<std::string>{"-o", Output, Dir.File("missing"), Dir.File("t")};
        TRunOptions Options;
        Options.Program = Tool;
        Options.Arguments = Arguments;
        Options.TimeoutSeconds = 60;
        const TRunResult Run = quarnel::test::Run(Options);
        EXPECT_EQ(Run.Signal, 0);
        EXPECT_EQ(Run.Status, 1);
        EXPECT_EQ(Run.Out, "");
        EXPECT_EQ(Run.Err, std::string(MakeMap ? "quarnel-mkmap: " : "quarnel-mkerr: ") + Output +
                               ": can't write it: " + N.Why + "\n");
        EXPECT_EQ(KindOf(Output), Kind);
        EXPECT_EQ(FolderEntries(Dir.Path()), std::vector<std::string>{"out"});
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OutputNode, ::testing::ValuesIn(Nodes()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A rename over /dev/stdout would replace the link (as root, the system's own) with the file;
// standard output is no target, even where it is a regular file. The names tried are links of the
// test's own that lead where /dev/stdout and /dev/fd lead, and /proc's own name, so that a tool
// that did rename over one could only ever replace a node of the scratch folder.
TEST(OutputNode, StandardOutputIsRefusedEvenWhereItIsARegularFile) {
    for (const char* Tool : {MKMAP_BINARY, MKERR_BINARY}) {
        for (const char* Link : {"stdout", "fd/1", "/proc/self/fd/1"}) {
            SCOPED_TRACE(std::string(Tool) + " " + Link);
            TTempDir Dir;
            ASSERT_EQ(::symlink("/proc/self/fd/1", Dir.File("stdout").c_str()), 0);
            ASSERT_EQ(::symlink("/proc/self/fd", Dir.File("fd").c_str()), 0);
            const std::string Name = Link[0] == '/' ? std::string(Link) : Dir.File(Link);
            const bool MakeMap = std::string(Tool) == MKMAP_BINARY;
            TRunOptions Options;
            Options.Program = Tool;
            Options.Arguments =
                MakeMap ? std::vector<std::string>{Dir.File("missing"), Name}
                        : std::vector<std::string>{"-o", Name, Dir.File("missing"), Dir.File("t")};
            Options.StdoutPath = Dir.File("out");
            const TRunResult Run = quarnel::test::Run(Options);
            EXPECT_EQ(Run.Signal, 0);
            EXPECT_EQ(Run.Status, 1);
            EXPECT_EQ(Run.Err, std::string(MakeMap ? "quarnel-mkmap: " : "quarnel-mkerr: ") + Name +
                                   ": can't write it: it names an open file of a process (as "
                                   "/dev/stdout does), which is never replaced\n");
            EXPECT_EQ(Dir.Read("out"), "");
            // Both links are still links, to where they led.
            for (const auto& [Own, Target] :
                 {std::pair{"stdout", "/proc/self/fd/1"}, std::pair{"fd", "/proc/self/fd"}}) {
                char After[256] = {};
                EXPECT_GT(::readlink(Dir.File(Own).c_str(), After, sizeof After - 1), 0) << Own;
                EXPECT_STREQ(After, Target);
            }
        }
    }
}

// Reading /dev/zero would never end; a device is refused before it is opened.
TEST(HostileInput, ADeviceIsRefusedNotReadForEver) {
    const std::string Program = ChainNamed("gcc-O0").Program;
    TTempDir Dir;
    for (bool Standard : {false, true}) {
        SCOPED_TRACE(Standard ? "standard input" : "named");
        TRunOptions Options;
        Options.Program = MKERR_BINARY;
        Options.Arguments = {"-o", Dir.File("x.ERR"), Program};
        if (Standard)
            Options.BeforeExec = [] {
                const int Zero = ::open("/dev/zero", O_RDONLY);
                ::dup2(Zero, 0);
            };
        else
            Options.Arguments.push_back("/dev/zero");
        Options.TimeoutSeconds = 60;
        const TRunResult Run = quarnel::test::Run(Options);
        EXPECT_EQ(Run.Signal, 0);
        EXPECT_EQ(Run.Status, 1);
        EXPECT_EQ(Run.Err, std::string("quarnel-mkerr: ") +
                               (Standard ? "standard input" : "/dev/zero") +
                               ": can't read it: it is not a regular file or a pipe\n");
        EXPECT_EQ(FolderEntries(Dir.Path()), std::vector<std::string>{});
    }
}

// Runs Tool with the address space limited to Bytes.
TRunResult RunLimited(const char* Tool, const std::vector<std::string>& Arguments, rlim_t Bytes) {
    TRunOptions Options;
    Options.Program = Tool;
    Options.Arguments = Arguments;
    Options.BeforeExec = [Bytes] {
        struct rlimit Limit = {Bytes, Bytes};
        ::setrlimit(RLIMIT_AS, &Limit);
    };
    Options.TimeoutSeconds = 120;
    return quarnel::test::Run(Options);
}

// A large file that starts as ELF is read whole, and the memory for it runs out: a refusal that
// names it, never std::bad_alloc and SIGABRT.
TEST(HostileInput, MemoryRunningOutIsARefusalNamingWhatWasRead) {
    if (!CapsAllowed()) GTEST_SKIP() << "no address-space cap under a sanitizer or valgrind";
    TTempDir Dir;
    const std::string Big = Dir.File("big");
    {
        const int Fd = ::open(Big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(Fd, 0);
        ASSERT_EQ(::write(Fd,
                          "\x7f"
                          "ELF",
                          4),
                  4);
        ASSERT_EQ(::ftruncate(Fd, off_t{1} << 30), 0); // sparse: no disk is used
        ::close(Fd);
    }
    const TRunResult Made = RunLimited(MKMAP_BINARY, {Big, Dir.File("big.MPP")}, rlim_t{256} << 20);
    EXPECT_EQ(Made.Signal, 0);
    EXPECT_EQ(Made.Status, 1);
    EXPECT_EQ(Made.Err, "quarnel-mkmap: " + Big + ": can't read it: memory ran out\n");

    // Two million frames of a trace outgrow the limit that the trace itself fits in.
    std::string Trace;
    for (int I = 0; I < 2000000; ++I)
        Trace += "./x(+0x1)[0x2]\n";
    Dir.Write("t", Trace);
    const TRunResult Reported = RunLimited(
        MKERR_BINARY, {"-o", Dir.File("x.ERR"), ChainNamed("gcc-O0").Program, Dir.File("t")},
        rlim_t{256} << 20);
    EXPECT_EQ(Reported.Signal, 0);
    EXPECT_EQ(Reported.Status, 1);
    EXPECT_EQ(Reported.Err,
              "quarnel-mkerr: " + Dir.File("t") + ": can't read it: memory ran out\n");
    EXPECT_EQ(FolderEntries(Dir.Path()), (std::vector<std::string>{"big", "t"}));
}

// A file that is not ELF is refused after its first bytes, however large: under a limit far
// below its size.
TEST(HostileInput, ALargeFileThatIsNotElfIsRefusedAfterItsFirstBytes) {
    if (!CapsAllowed()) GTEST_SKIP() << "no address-space cap under a sanitizer or valgrind";
    TTempDir Dir;
    const std::string Big = Dir.File("big");
    {
        const int Fd = ::open(Big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(Fd, 0);
        ASSERT_EQ(::ftruncate(Fd, off_t{4} << 30), 0);
        ::close(Fd);
    }
    for (const char* Tool : {MKMAP_BINARY, MKERR_BINARY}) {
        SCOPED_TRACE(Tool);
        const bool MakeMap = std::string(Tool) == MKMAP_BINARY;
        const TRunResult Run = RunLimited(
            Tool,
            MakeMap ? std::vector<std::string>{Big, Dir.File("big.MPP")}
                    : std::vector<std::string>{"-o", Dir.File("x.ERR"), Big, Dir.File("t")},
            rlim_t{256} << 20);
        EXPECT_EQ(Run.Signal, 0);
        EXPECT_EQ(Run.Status, 1);
        EXPECT_EQ(Run.Err, std::string(MakeMap ? "quarnel-mkmap: " : "quarnel-mkerr: ") + Big +
                               ": it is not an ELF file\n");
    }
}

} // namespace
} // namespace quarnel::test
