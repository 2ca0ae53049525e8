// SPDX-License-Identifier: MIT
// Writes a file whole or not at all: through an unnamed temporary file given the name when
// complete, or a named one that is removed on failure and on every signal that can be caught.
#include "quarnel/wholefile.h"

#include "quarnel/support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace quarnel::wholefile {

namespace {

// What the signal handler needs to remove the named temporary file: only these, since a
// handler may call nothing but async-signal-safe functions.
volatile sig_atomic_t HaveTemporary = 0;
int TemporaryFolder = -1;
char TemporaryName[NAME_MAX + 1];

extern "C" void RemoveTemporaryAndEnd(int Signal) {
    if (HaveTemporary != 0) ::unlinkat(TemporaryFolder, TemporaryName, 0);
    struct sigaction Default = {};
    Default.sa_handler = SIG_DFL;
    ::sigaction(Signal, &Default, nullptr);
    // The signal is blocked while its handler runs, so it ends the process on return.
    ::raise(Signal);
}

// Catching SIGXFSZ is what makes a write over the file size limit fail with EFBIG.
extern "C" void IgnoreSizeLimit(int) {}

// The signals whose default action ends the process and that a handler can catch.
std::vector<int> EndingSignals() {
    std::vector<int> Signals{SIGHUP,    SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,
                             SIGFPE,    SIGUSR1, SIGSEGV, SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM,
                             SIGSTKFLT, SIGXCPU, SIGPROF, SIGVTALRM, SIGIO,   SIGPWR,  SIGSYS};
    for (int Signal = SIGRTMIN; Signal <= SIGRTMAX; ++Signal)
        Signals.push_back(Signal);
    return Signals;
}

// Sets Handler on the signals that are at their default action, remembers what was there and
// puts it back when it ends. Ignored or handled signals are the program's own business.
class TSignalGuard {
  public:
    TSignalGuard(const std::vector<int>& Signals, void (*Handler)(int)) {
        for (int Signal : Signals) {
            struct sigaction Old;
            if (::sigaction(Signal, nullptr, &Old) != 0 || Old.sa_handler != SIG_DFL ||
                (Old.sa_flags & SA_SIGINFO) != 0)
                continue;
            struct sigaction New = {};
            New.sa_handler = Handler;
            sigfillset(&New.sa_mask);
            if (::sigaction(Signal, &New, nullptr) == 0) Saved.push_back({Signal, Old});
        }
    }
    ~TSignalGuard() {
        for (const auto& [Signal, Old] : Saved)
            ::sigaction(Signal, &Old, nullptr);
    }
    TSignalGuard(const TSignalGuard&) = delete;
    TSignalGuard& operator=(const TSignalGuard&) = delete;

  private:
    std::vector<std::pair<int, struct sigaction>> Saved;
};

// Holds back every signal for its lifetime, so that none comes between the making of a named
// temporary file and the note of its name, or between its rename and that note's removal.
class TSignalBlock {
  public:
    TSignalBlock() {
        sigset_t All;
        sigfillset(&All);
        ::pthread_sigmask(SIG_BLOCK, &All, &Old);
    }
    ~TSignalBlock() { ::pthread_sigmask(SIG_SETMASK, &Old, nullptr); }
    TSignalBlock(const TSignalBlock&) = delete;
    TSignalBlock& operator=(const TSignalBlock&) = delete;

  private:
    sigset_t Old;
};

class TFd {
  public:
    explicit TFd(int Fd = -1) : Fd(Fd) {}
    ~TFd() { Reset(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return Fd; }
    void Reset(int Next = -1) {
        if (Fd >= 0) ::close(Fd);
        Fd = Next;
    }
    // Closes the file and says why that failed, or 0.
    int Close() {
        int Failure = ::close(Fd) != 0 ? errno : 0;
        Fd = -1;
        return Failure;
    }

  private:
    int Fd;
};

const char CantCreate[] = "can't create a file there";
const char CantWrite[] = "can't write it";

// Temporary names: a dot and letters, as long as the final name but between 4 and 12 bytes,
// so that an OUTPUT name of the longest length a folder takes still gets a temporary file.
class TNames {
  public:
    explicit TNames(std::size_t FinalLength) {
        Length = FinalLength < 4 ? 4 : FinalLength > 12 ? 12 : FinalLength;
        if (::getrandom(&State, sizeof State, GRND_NONBLOCK) != sizeof State)
            State = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15u ^
                    static_cast<std::uint64_t>(std::time(nullptr));
        State |= 1;
    }
    std::string Next() {
        static constexpr char Letters[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string Name = ".";
        while (Name.size() < Length) {
            State ^= State << 13;
            State ^= State >> 7;
            State ^= State << 17;
            Name += Letters[State % (sizeof Letters - 1)];
        }
        return Name;
    }

  private:
    std::size_t Length;
    std::uint64_t State = 0;
};

constexpr int NameAttempts = 100;

// Writes all of Bytes to Fd; 0 or the reason it failed.
int WriteAll(int Fd, std::string_view Bytes) {
    const char* Next = Bytes.data();
    std::size_t Left = Bytes.size();
    while (Left != 0) {
        ssize_t Done = ::write(Fd, Next, Left);
        if (Done < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (Done == 0) return EIO;
        Next += Done;
        Left -= static_cast<std::size_t>(Done);
    }
    return 0;
}

struct TTarget {
    int Folder;       // the folder of the final name, opened as a path
    std::string Base; // the final name inside it
};

// Gives the complete unnamed file Fd the name of Target; 0, the reason, or -1 when the file
// system can't give an unnamed file a name, so that the named way must be taken.
int LinkUnnamed(int Fd, const TTarget& Target) {
    const std::string Proc = "/proc/self/fd/" + std::to_string(Fd);
    auto Link = [&](const std::string& Name) {
        if (::linkat(AT_FDCWD, Proc.c_str(), Target.Folder, Name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
        int Failure = errno;
        if (Failure == EEXIST) return Failure;
        // Without /proc, a file opened by the caller may still be linked by itself.
        if (::linkat(Fd, "", Target.Folder, Name.c_str(), AT_EMPTY_PATH) == 0) return 0;
        return errno == EEXIST ? EEXIST : -1;
    };
    int Failure = Link(Target.Base);
    if (Failure != EEXIST) return Failure;

    // The name is taken: link under a temporary name and rename that over it, holding back
    // signals for the moment the temporary name exists.
    TNames Names(Target.Base.size());
    TSignalBlock Block;
    for (int Attempt = 0; Attempt < NameAttempts; ++Attempt) {
        const std::string Name = Names.Next();
        Failure = Link(Name);
        if (Failure == EEXIST) continue;
        if (Failure != 0) return Failure;
        if (::renameat(Target.Folder, Name.c_str(), Target.Folder, Target.Base.c_str()) == 0)
            return 0;
        Failure = errno;
        ::unlinkat(Target.Folder, Name.c_str(), 0);
        return Failure;
    }
    return EEXIST;
}

// Writes Bytes under a named temporary file given Target's name when complete; nothing, or
// the errno value and what failed where it fails.
TExpected<void> WriteNamed(const std::string& Path, const TTarget& Target, std::string_view Bytes) {
    static const std::vector<int> Ending = EndingSignals();
    TSignalGuard Guard(Ending, RemoveTemporaryAndEnd);
    TNames Names(Target.Base.size());
    TFd File;
    std::string Name;
    int OpenFailure = EEXIST;
    for (int Attempt = 0; Attempt < NameAttempts && OpenFailure == EEXIST; ++Attempt) {
        Name = Names.Next();
        TSignalBlock Block;
        File.Reset(
            ::openat(Target.Folder, Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        OpenFailure = File.Get() < 0 ? errno : 0;
        if (OpenFailure == 0) {
            std::memcpy(TemporaryName, Name.c_str(), Name.size() + 1);
            TemporaryFolder = Target.Folder;
            HaveTemporary = 1;
        }
    }
    if (OpenFailure != 0) return ErrnoError(Path, CantCreate, OpenFailure);
    int Failure = WriteAll(File.Get(), Bytes);
    int Closing = File.Close();
    if (Failure == 0) Failure = Closing;
    TSignalBlock Block;
    if (Failure == 0 &&
        ::renameat(Target.Folder, Name.c_str(), Target.Folder, Target.Base.c_str()) != 0)
        Failure = errno;
    if (Failure != 0) ::unlinkat(Target.Folder, Name.c_str(), 0);
    HaveTemporary = 0;
    if (Failure != 0) return ErrnoError(Path, CantWrite, Failure);
    return Success();
}

// The folder part of Path: "." without a '/', "/" for a name in the root.
std::string FolderOf(const std::string& Path) {
    const std::size_t Slash = Path.rfind('/');
    return Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
}

// Whether the folder of Path lies in /proc, where the names stand for processes' open files.
bool InProc(const std::string& Path) {
    char* Real = ::realpath(FolderOf(Path).c_str(), nullptr);
    if (Real == nullptr) return false;
    const std::string Folder = Real;
    std::free(Real);
    return Folder == "/proc" || Folder.rfind("/proc/", 0) == 0;
}

} // namespace

TExpected<void> CheckOutput(const std::string& Path) {
    struct stat Status;
    if (::stat(Path.c_str(), &Status) == 0 && !S_ISREG(Status.st_mode)) {
        if (S_ISDIR(Status.st_mode)) return ErrnoError(Path, CantWrite, EISDIR);
        const char* Kind = S_ISFIFO(Status.st_mode)                             ? "a FIFO"
                           : S_ISSOCK(Status.st_mode)                           ? "a socket"
                           : S_ISCHR(Status.st_mode) || S_ISBLK(Status.st_mode) ? "a device"
                                                                                : "no regular file";
        return ReasonError(Path, CantWrite,
                           std::string("it is ") + Kind +
                               ", not a regular file, which is never replaced");
    }
    // A rename over /dev/stdout would replace the link itself, and as root the system's own.
    bool OpenFileName = InProc(Path);
    if (!OpenFileName && ::lstat(Path.c_str(), &Status) == 0 && S_ISLNK(Status.st_mode)) {
        char Target[PATH_MAX];
        const ssize_t Length = ::readlink(Path.c_str(), Target, sizeof Target - 1);
        if (Length > 0) {
            std::string Linked(Target, static_cast<std::size_t>(Length));
            if (Linked[0] != '/') Linked = FolderOf(Path) + "/" + Linked;
            OpenFileName = InProc(Linked);
        }
    }
    if (OpenFileName)
        return ReasonError(Path, CantWrite,
                           "it names an open file of a process (as /dev/stdout does), which is "
                           "never replaced");
    return Success();
}

TExpected<void> CheckNotInput(const std::string& Output, const std::vector<TInput>& Inputs,
                              std::string_view What) {
    const std::optional<support::TFileId> Out = support::FileIdOf(Output);
    if (!Out) return Success();
    for (const TInput& Input : Inputs) {
        if (!Input.Path.empty() && support::FileIdOf(Input.Path) == Out)
            return TextError(Output, "is " + Input.Role + "; the " + std::string(What) +
                                         " must go elsewhere");
    }
    return Success();
}

TExpected<void> WriteFileWhole(const std::string& Path, std::string_view Bytes) {
    if (TExpected<void> Checked = CheckOutput(Path); !Checked) return Checked;
    TTarget Target{-1, std::string(support::LastComponent(Path))};
    TFd Folder(::open(FolderOf(Path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (Folder.Get() < 0) {
        const int Failure = errno;
        return ErrnoError(Path, CantCreate, Failure);
    }
    if (Target.Base.empty()) return ErrnoError(Path, CantWrite, EISDIR);
    Target.Folder = Folder.Get();

    TSignalGuard SizeLimit({SIGXFSZ}, IgnoreSizeLimit);
    TFd File(::openat(Target.Folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (File.Get() >= 0) {
        int Failure = WriteAll(File.Get(), Bytes);
        if (Failure == 0) Failure = LinkUnnamed(File.Get(), Target);
        int Closing = File.Close();
        if (Failure == 0) Failure = Closing;
        if (Failure == 0) return Success();
        if (Failure > 0) return ErrnoError(Path, CantWrite, Failure);
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        // EOPNOTSUPP, EISDIR and EINVAL say that the file system or kernel has no O_TMPFILE.
        const int Failure = errno;
        return ErrnoError(Path, CantCreate, Failure);
    }
    return WriteNamed(Path, Target, Bytes);
}

} // namespace quarnel::wholefile
