// SPDX-License-Identifier: MIT
// Test helpers: temporary folders, map file bytes built by hand, and runs of the real quarnel.
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace quarnel::test {

// Gives tests their scratch folders, map files put together byte by byte, and runs of a program
// with its output captured. TSimpleMap writes its tables through TMapBytes, and the bytes can go
// to a TTempDir for Run to work on. Run forks, sets up the child and executes the program, while
// the parent empties the pipes before it waits for the end. Trouble in the setup is mostly
// reported with ADD_FAILURE, which marks the test as failed but lets it go on.
TTempDir::TTempDir() {
    std::string Pattern = (std::filesystem::temp_directory_path() / "quarnel-test-XXXXXX").string();
    // mkdtemp writes the name it chose over the six X, so it needs a writable buffer with a
    // closing null byte.
    std::vector<char> Buffer(Pattern.begin(), Pattern.end());
    Buffer.push_back('\0');
    if (::mkdtemp(Buffer.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    Root = Buffer.data();
}

TTempDir::~TTempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code Ignored;
    std::filesystem::remove_all(Root, Ignored);
}

std::string TTempDir::File(std::string_view Name) const {
    return Root + "/" + std::string(Name);
}

void TTempDir::Write(std::string_view Name, std::string_view Bytes) const {
    std::ofstream Out(File(Name), std::ios::binary | std::ios::trunc);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    if (!Out) ADD_FAILURE() << "cannot write " << File(Name);
}

std::string TTempDir::Read(std::string_view Name) const {
    std::ifstream In(File(Name), std::ios::binary);
    if (!In) ADD_FAILURE() << "cannot read " << File(Name);
    std::stringstream All;
    All << In.rdbuf();
    return All.str();
}

// The sign is kept as its bit pattern, so -1 becomes FF FF FF FF and a test can write a negative
// count.
TMapBytes& TMapBytes::Count(std::int32_t N) {
    return U32(static_cast<std::uint32_t>(N));
}

// The length goes into a single byte, so Text must be no longer than 255 bytes to be read back
// whole.
TMapBytes& TMapBytes::Name(std::string_view Text) {
    Data.push_back(static_cast<char>(Text.size()));
    Data.append(Text);
    return *this;
}

// Lowest byte first, whatever the host's own order: 0x00401136 becomes 36 11 40 00.
TMapBytes& TMapBytes::U32(std::uint32_t Value) {
    for (int Shift = 0; Shift < 32; Shift += 8)
        Data.push_back(static_cast<char>(Value >> Shift));
    return *this;
}

TMapBytes& TMapBytes::Record(std::uint32_t FileIndex, std::uint32_t LineNumber,
                             std::uint32_t Address) {
    return U32(FileIndex).U32(LineNumber).U32(Address);
}

TMapBytes& TMapBytes::Raw(std::string_view Bytes) {
    Data.append(Bytes);
    return *this;
}

// Gives at most Step bytes a call, so a reader has to cope with short reads: 8 bytes at a Step of
// 3 come as 3, 3, 2 and then 0 for the end.
std::int64_t TPieceSource::Read(char* Destination, std::size_t Count, int&) {
    std::size_t Taken = std::min({Count, Step, Bytes.size() - Position});
    std::memcpy(Destination, Bytes.data() + Position, Taken);
    Position += Taken;
    return static_cast<std::int64_t>(Taken);
}

std::vector<std::string> ReportLinesOfEveryKind() {
    // The fixed seed makes the same lines in every run, so a failure can be repeated.
    std::mt19937 Random(11);
    const std::string Alphabet = "0123456789abcdefABCDEFxXkKmMgGtT $%&-+\t\x01";
    std::vector<std::string> Lines = {"0",
                                      "00000000",
                                      "FFFFFFFF",
                                      "ffffffff",
                                      "0000000000001234",
                                      "FFFFFFFFFFFFFFFF",
                                      "8000000000000000",
                                      "00000000000000001",
                                      "1K",
                                      "12 M",
                                      " 180",
                                      "180 ",
                                      "",
                                      "0x10",
                                      "$10",
                                      "-1"};
    for (int I = 0; I < 3000; ++I) {
        std::string Line;
        // Lengths run from 0 to 19, so empty lines and ones beyond sixteen digits both occur.
        // About three characters in four are upper-case hex digits, which keeps many lines close
        // to a real address.
        for (std::size_t Length = Random() % 20; Length != 0; --Length)
            Line += Random() % 4 != 0 ? "0123456789ABCDEF"[Random() % 16]
                                      : Alphabet[Random() % Alphabet.size()];
        Lines.push_back(Line);
    }
    return Lines;
}

// All names come before all addresses, so a routine's name and address are matched by position
// alone. One routine "main" without records or files takes 4 + 5 + 4 + 4 + 4 = 21 bytes.
std::string TSimpleMap::Bytes() const {
    TMapBytes Map;
    Map.Count(static_cast<std::int32_t>(Routines.size()));
    for (const auto& Routine : Routines)
        Map.Name(Routine.first);
    for (const auto& Routine : Routines)
        Map.U32(Routine.second);
    Map.Count(static_cast<std::int32_t>(Records.size()));
    for (const TRecord& Record : Records)
        Map.Record(Record.FileIndex, Record.LineNumber, Record.Address);
    Map.Count(static_cast<std::int32_t>(Files.size()));
    for (const std::string& File : Files)
        Map.Name(File);
    return Map.Bytes();
}

std::string LostOutputMessage(int Code) {
    return "quarnel: can't write standard output: " + std::string(std::strerror(Code)) + "\r\n";
}

namespace {

bool IsHex8(std::string_view Text) {
    return Text.size() == 8 && Text.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
}

} // namespace

// Checks a whole run-time error report: "Runtime error N at $XXXXXXXX", one to ten trace lines
// "  $XXXXXXXX" of which the first repeats that position, and an empty line; all ending in CR LF.
::testing::AssertionResult IsRunErrorReport(std::string_view Err, int Code) {
    std::vector<std::string_view> Lines;
    for (std::size_t Start = 0; Start < Err.size();) {
        std::size_t End = Err.find("\r\n", Start);
        if (End == std::string_view::npos)
            return ::testing::AssertionFailure() << "a line without CR LF in: " << Err;
        Lines.push_back(Err.substr(Start, End - Start));
        Start = End + 2;
    }
    const std::string Head = "Runtime error " + std::to_string(Code) + " at $";
    // Three to twelve lines are the head, one to ten trace lines and the empty last one. The size
    // is tested first, as the later conditions index into Lines, and empty input stops here too.
    if (Lines.size() < 3 || Lines.size() > 12 || !Lines[0].starts_with(Head) ||
        !IsHex8(Lines[0].substr(Head.size())) || !Lines.back().empty())
        return ::testing::AssertionFailure() << "not a report of error " << Code << ": " << Err;
    for (std::size_t I = 1; I + 1 < Lines.size(); ++I)
        if (!Lines[I].starts_with("  $") || !IsHex8(Lines[I].substr(3)))
            return ::testing::AssertionFailure() << "bad trace line: " << Lines[I];
    if (Lines[1].substr(3) != Lines[0].substr(Head.size()))
        return ::testing::AssertionFailure() << "the trace does not start at the position";
    return ::testing::AssertionSuccess();
}

namespace {

// Reads both pipes to their ends without letting either fill up.
void Drain(int OutFd, int ErrFd, std::string& Out, std::string& Err) {
    // Both pipes are watched together: reading one to its end first could leave the child blocked
    // on the other, full one, and neither side would move again.
    struct pollfd Fds[2] = {{OutFd, POLLIN, 0}, {ErrFd, POLLIN, 0}};
    std::string* Sinks[2] = {&Out, &Err};
    int Open = (OutFd >= 0) + (ErrFd >= 0);
    if (OutFd < 0) Fds[0].fd = -1;
    char Chunk[65536];
    while (Open > 0) {
        if (::poll(Fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int I = 0; I < 2; ++I) {
            // Any event leads to a read, not just POLLIN, because a closed pipe may report only
            // POLLHUP; the read then returns 0 and ends it.
            if (Fds[I].fd < 0 || Fds[I].revents == 0) continue;
            ssize_t Got = ::read(Fds[I].fd, Chunk, sizeof Chunk);
            if (Got > 0) {
                Sinks[I]->append(Chunk, static_cast<std::size_t>(Got));
            } else if (Got == 0 || errno != EINTR) {
                ::close(Fds[I].fd);
                // poll passes over negative descriptors, so the finished pipe drops out while the
                // other goes on.
                Fds[I].fd = -1;
                --Open;
            }
        }
    }
}

} // namespace

TCommandLine::TCommandLine(const std::string& Program, const std::vector<std::string>& Arguments)
    : Words{Program} {
    Words.insert(Words.end(), Arguments.begin(), Arguments.end());
    // The pointers lead into the strings of Words, so they are taken only once Words has its final
    // size; growing it later could move the strings.
    Pointers.reserve(Words.size() + 1);
    for (std::string& Word : Words)
        Pointers.push_back(Word.data());
    Pointers.push_back(nullptr);
}

// Ignored signals and the signal mask outlast execv, so they have to be reset before it. For
// SIGKILL and SIGSTOP the call just fails, without harm.
void DefaultSignals() {
    for (int Signal = 1; Signal < NSIG; ++Signal)
        std::signal(Signal, SIG_DFL);
    sigset_t None;
    sigemptyset(&None);
    ::sigprocmask(SIG_SETMASK, &None, nullptr);
}

TRunResult Run(const TRunOptions& Options) {
    TRunResult Result;
    std::string Program = Options.Program.empty() ? QUARNEL_BINARY : Options.Program;
    int OutPipe[2] = {-1, -1};
    int ErrPipe[2];
    bool Capture = Options.StdoutPath.empty();
    // O_CLOEXEC drops the original pipe ends at execv, while the copies made by dup2 lack the flag
    // and stay open as the program's standard streams.
    if ((Capture && ::pipe2(OutPipe, O_CLOEXEC) != 0) || ::pipe2(ErrPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return Result;
    }
    const TCommandLine Command(Program, Options.Arguments);

    pid_t Child = ::fork();
    if (Child == 0) {
        // The folder is changed first, so a relative StdoutPath or Program is looked up from
        // WorkDir. Statuses 120, 121 and 122 tell a failed chdir, output file and execv apart.
        if (!Options.WorkDir.empty() && ::chdir(Options.WorkDir.c_str()) != 0) ::_exit(120);
        int In = ::open("/dev/null", O_RDONLY);
        ::dup2(In, 0);
        int Out = Capture ? OutPipe[1]
                          : ::open(Options.StdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (Out < 0) ::_exit(121);
        ::dup2(Out, 1);
        ::dup2(ErrPipe[1], 2);
        // The program starts as a user's shell would start it: every signal at its default
        // action and none blocked, whatever the test process did to them, so that a failure
        // that only the tool's own handling survives can be seen.
        DefaultSignals();
        // Runs after the redirections and the signal reset, so what it changes there is what the
        // program starts with.
        if (Options.BeforeExec) Options.BeforeExec();
        // A pending alarm survives execv; at its default action SIGALRM ends a hanging program,
        // and Result.Signal shows it.
        if (Options.TimeoutSeconds != 0) ::alarm(Options.TimeoutSeconds);
        ::execv(Program.c_str(), Command.Argv());
        ::_exit(122);
    }
    // The parent must give up its own write ends, or the pipes would never reach their end and
    // Drain would not return.
    if (Capture) ::close(OutPipe[1]);
    ::close(ErrPipe[1]);
    // Comes before waitpid, since a child stuck writing to a full pipe would never exit.
    Drain(Capture ? OutPipe[0] : -1, ErrPipe[0], Result.Out, Result.Err);
    int WaitStatus = 0;
    while (::waitpid(Child, &WaitStatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(WaitStatus)) Result.Status = WEXITSTATUS(WaitStatus);
    if (WIFSIGNALED(WaitStatus)) Result.Signal = WTERMSIG(WaitStatus);
    return Result;
}

// A folder that can't be opened gives an empty list, the same as an empty one. Names are sorted
// because readdir promises no order, so results can be compared directly.
std::vector<std::string> FolderEntries(const std::string& Folder) {
    std::vector<std::string> Names;
    DIR* Dir = ::opendir(Folder.c_str());
    if (Dir == nullptr) return Names;
    while (dirent* Entry = ::readdir(Dir)) {
        std::string Name = Entry->d_name;
        if (Name != "." && Name != "..") Names.push_back(Name);
    }
    ::closedir(Dir);
    std::sort(Names.begin(), Names.end());
    return Names;
}

} // namespace quarnel::test
