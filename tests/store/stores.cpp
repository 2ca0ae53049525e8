// SPDX-License-Identifier: MIT
// Helpers of the store tests: served builds, reports, runs, the private network and its servers.
#include "stores.h"

#include "tools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace quarnel::test {

namespace {

// Writes Text to the file Path; false when that fails.
bool WriteText(const std::string& Path, const std::string& Text) {
    // The stream buffers Text, so a write the kernel refuses shows only at the flush, whose state
    // is returned; a file that couldn't be opened gives false as well. EnterPrivateNetwork needs
    // this for files under /proc, where opening can succeed and the write still fail.
    std::ofstream File(Path);
    File << Text;
    return static_cast<bool>(File.flush());
}

// Sends all of Bytes on Socket; false when the peer went away.
bool SendAll(int Socket, std::string_view Bytes) {
    while (!Bytes.empty()) {
        // send may take only part of the bytes, so what went out is dropped from the front and the
        // rest is tried again. MSG_NOSIGNAL turns a closed peer into an error result; without it
        // SIGPIPE could end the whole test process.
        const ssize_t Put = ::send(Socket, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
        if (Put <= 0) return false;
        Bytes.remove_prefix(static_cast<std::size_t>(Put));
    }
    return true;
}

// Port and address are stored in network byte order. Port 0 lets the kernel choose a free one at
// bind, which getsockname then tells.
sockaddr_in Loopback(int Port) {
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(static_cast<std::uint16_t>(Port));
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Address;
}

} // namespace

const std::vector<std::string>& ServedBuilds() {
    // Filled once, on the first call, from the entries of builds.inc. The list lives as long as
    // the program, so callers may hold references to its names.
    static const std::vector<std::string> Names{
#include "builds.inc"
    };
    return Names;
}

std::string InFolder(const std::string& Folder, const std::string& Name) {
    return Folder + "/" + Name;
}

std::string Served(const std::string& Name) {
    return InFolder(BUILD_OUT, Name);
}

std::string BuildIdOf(const std::string& Path) {
    const TRunResult Run = RunProgram(READELF, {"-n", Path});
    const std::string Key = "Build ID: ";
    // The ID is the text between the key and the end of its line in what readelf prints. EXPECT_NE
    // only records a failure and goes on, hence the separate return of an empty string.
    const std::size_t At = Run.Out.find(Key);
    EXPECT_NE(At, std::string::npos) << Path << " has no build ID";
    if (At == std::string::npos) return "";
    const std::size_t End = Run.Out.find('\n', At);
    return Run.Out.substr(At + Key.size(), End - At - Key.size());
}

void CopyFile(const std::string& From, const std::string& To) {
    const std::string Bytes = FileBytes(From);
    // A failed ASSERT leaves this function only; the calling test is marked as failed but runs on.
    ASSERT_FALSE(Bytes.empty()) << From;
    std::ofstream File(To, std::ios::binary | std::ios::trunc);
    File << Bytes;
    ASSERT_TRUE(File.flush()) << To;
    File.close();
    // A stream creates files without execute permission, so the mode is set afterwards.
    ASSERT_EQ(::chmod(To.c_str(), 0755), 0) << To;
}

std::string ReportWith(const std::vector<std::string>& Lines) {
    // Two addresses, a line holding only the control character 0x1A, then the trailer's first
    // line; Lines follow it one by one. With the single line "Module: app" the report ends in
    // "Trailer: 1", "Module: app".
    std::string Report = "Addr:\n0000000000401136\n000000000040114a\n\x1a\nTrailer: 1\n";
    for (const std::string& Line : Lines)
        Report += Line + "\n";
    return Report;
}

TRunResult RunMakeMapIn(const std::string& Dir, const std::vector<std::string>& Arguments,
                        const TEnvironment& Changes, unsigned TimeoutSeconds) {
    TRunOptions Options;
    Options.Program = MKMAP_BINARY;
    Options.Arguments = Arguments;
    Options.WorkDir = Dir;
    Options.TimeoutSeconds = TimeoutSeconds;
    // DEBUGINFOD_URLS is cleared first, so that a setting of the user's own doesn't reach the run,
    // and Changes can still set it afterwards. An empty value removes its variable. Changes is
    // captured by reference, which holds because Run is called before this function returns.
    Options.BeforeExec = [&Changes] {
        ::unsetenv("DEBUGINFOD_URLS");
        for (const auto& [Name, Value] : Changes) {
            if (Value.empty())
                ::unsetenv(Name.c_str());
            else
                ::setenv(Name.c_str(), Value.c_str(), 1);
        }
    };
    return Run(Options);
}

TRunResult RunMakeMapOnTerminal(const std::string& Dir, const std::vector<std::string>& Arguments,
                                const TEnvironment& Changes) {
    TRunResult Result;
    int Master = -1, Slave = -1;
    if (::openpty(&Master, &Slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return Result;
    }
    const TCommandLine Command(MKMAP_BINARY, Arguments);
    const pid_t Child = ::fork();
    if (Child == 0) {
        // Only the error stream goes to the terminal; input and output are /dev/null. So
        // Result.Err holds what the terminal got, and Result.Out stays empty whatever the program
        // prints there.
        const int Null = ::open("/dev/null", O_RDWR);
        // Status 120 means that the child's setup failed, and 122 further down that the program
        // couldn't be started.
        if (Null < 0 || ::chdir(Dir.c_str()) != 0) ::_exit(120);
        ::dup2(Null, 0);
        ::dup2(Null, 1);
        ::dup2(Slave, 2);
        ::close(Master);
        DefaultSignals();
        ::unsetenv("DEBUGINFOD_URLS");
        // Unlike in RunMakeMapIn, an empty value here sets the variable to empty instead of
        // removing it.
        for (const auto& [Name, Value] : Changes)
            ::setenv(Name.c_str(), Value.c_str(), 1);
        ::alarm(60);
        ::execv(MKMAP_BINARY, Command.Argv());
        ::_exit(122);
    }
    ::close(Slave);
    char Buffer[4096];
    // Reading ends only when no process has the Slave side open any more, so the parent closed its
    // own copy above. The child's alarm outlasts execv: a program that hangs is ended by SIGALRM
    // after 60 seconds, which ends this loop too.
    for (;;) {
        const ssize_t Got = ::read(Master, Buffer, sizeof Buffer);
        if (Got < 0 && errno == EINTR) continue;
        if (Got <= 0) break; // EIO once the child's side is closed
        // The terminal turns each newline into a carriage return and a newline by default, so the
        // text differs from what a pipe would have given.
        Result.Err.append(Buffer, static_cast<std::size_t>(Got));
    }
    ::close(Master);
    int Status = 0;
    // Repeated only when a signal interrupts the wait; the child has to be reaped before its
    // status can be read.
    while (::waitpid(Child, &Status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(Status)) Result.Status = WEXITSTATUS(Status);
    if (WIFSIGNALED(Status)) Result.Signal = WTERMSIG(Status);
    return Result;
}

std::string LocalMap(const TTempDir& Dir, const std::string& Name) {
    // The map stays in Dir as NAME-local.MPP, so a test that lists Dir's entries has to reckon
    // with it.
    const TRunResult Made = RunMakeMapIn(Dir.Path(), {Served(Name), Name + "-local.MPP"}, {});
    EXPECT_EQ(Made.Status, 0) << Made.Err;
    return Dir.Read(Name + "-local.MPP");
}

::testing::AssertionResult Quiet(const TRunResult& Result) {
    // A run that succeeds with a warning fails this check, as the error stream must be empty too.
    if (Result.Status == 0 && Result.Signal == 0 && Result.Out.empty() && Result.Err.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "status " << Result.Status << ", signal " << Result.Signal << ", out: " << Result.Out
           << ", err: " << Result.Err;
}

::testing::AssertionResult Refused(const TRunResult& Result, const std::string& Line) {
    // The whole error output must be this one line and its newline; a warning before it counts as
    // a failure.
    if (Result.Status == 1 && Result.Signal == 0 && Result.Out.empty() && Result.Err == Line + "\n")
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "status " << Result.Status << ", signal " << Result.Signal << ", out: " << Result.Out
           << ", err: " << Result.Err << "wanted: " << Line;
}

bool EnterPrivateNetwork(std::string& Why) {
    // Read before unshare: in a new user namespace without maps, both calls would give the
    // overflow ID instead of the user's own. The kernel refuses CLONE_NEWUSER to a process with
    // several threads, so this has to run before a TFakeServer starts its worker.
    const uid_t User = ::geteuid();
    const gid_t Group = ::getegid();
    if (User == 0) {
        if (::unshare(CLONE_NEWNET) != 0) {
            Why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return false;
        }
    } else {
        // Without root, a user namespace of its own makes the process root enough to have a
        // network namespace.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            Why = std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + std::strerror(errno);
            return false;
        }
        // The order matters: without privileges the kernel accepts gid_map only after setgroups is
        // denied. Each map covers a single ID; for user 1000, "0 1000 1" makes 1000 outside appear
        // as 0 inside.
        if (!WriteText("/proc/self/setgroups", "deny") ||
            !WriteText("/proc/self/uid_map", "0 " + std::to_string(User) + " 1") ||
            !WriteText("/proc/self/gid_map", "0 " + std::to_string(Group) + " 1")) {
            Why = "the user namespace's maps can't be written";
            return false;
        }
    }
    // ip link set lo up, without needing ip.
    const int Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq Request{};
    // Request is zeroed and the last byte of the name is never written, so the name stays
    // terminated.
    std::strncpy(Request.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first, so that setting IFF_UP keeps the others. When a step
    // fails, the later ioctl is skipped.
    bool Up = Socket >= 0 && ::ioctl(Socket, SIOCGIFFLAGS, &Request) == 0;
    Request.ifr_flags = static_cast<short>(Request.ifr_flags | IFF_UP);
    Up = Up && ::ioctl(Socket, SIOCSIFFLAGS, &Request) == 0;
    // The message is made before the close, which could change errno.
    if (!Up) Why = std::string("the loopback can't be brought up: ") + std::strerror(errno);
    if (Socket >= 0) ::close(Socket);
    return Up;
}

// The kernel picks the port at bind and it is given up again before the return, so that debuginfod
// can bind it by number. Nothing reserves it in between, so it should be used soon.
int FreePort() {
    const int Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address = Loopback(0);
    socklen_t Length = sizeof Address;
    int Port = 0;
    if (Socket >= 0 && ::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0 &&
        ::getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Length) == 0)
        Port = ntohs(Address.sin_port);
    if (Socket >= 0) ::close(Socket);
    EXPECT_NE(Port, 0) << "no free port";
    return Port;
}

std::string HttpGet(int Port, const std::string& Path) {
    const int Socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Socket < 0) return "";
    const sockaddr_in Address = Loopback(Port);
    std::string Answer;
    if (::connect(Socket, reinterpret_cast<const sockaddr*>(&Address), sizeof Address) == 0) {
        // With HTTP/1.0 the server closes the connection after its answer, so the reading loop
        // ends at recv's 0 without looking at a length.
        const std::string Request = "GET " + Path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(Socket, Request.data(), Request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(Request.size())) {
            // One second for the whole answer, waited for in steps of at most 100 ms, so that a
            // server that stalls can't hold up WaitIndexed.
            const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            pollfd Wait{Socket, POLLIN, 0};
            char Buffer[4096];
            while (std::chrono::steady_clock::now() < Deadline && ::poll(&Wait, 1, 100) >= 0) {
                if ((Wait.revents & (POLLIN | POLLHUP)) == 0) continue;
                const ssize_t Got = ::recv(Socket, Buffer, sizeof Buffer, 0);
                if (Got <= 0) break;
                Answer.append(Buffer, static_cast<std::size_t>(Got));
            }
        }
    }
    ::close(Socket);
    // The body starts four characters after the blank line's mark. No connection, no answer and an
    // incomplete head all give an empty string; the status isn't looked at.
    const std::size_t Body = Answer.find("\r\n\r\n");
    return Body == std::string::npos ? "" : Answer.substr(Body + 4);
}

TDebuginfod::TDebuginfod(const std::string& Dir, int Port, const std::string& Log)
    : Port(Port), Log(Log) {
    const std::string PortText = std::to_string(Port);
    Pid = ::fork();
    if (Pid == 0) {
        const int Out = ::open(Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int In = ::open("/dev/null", O_RDONLY);
        // As in RunMakeMapOnTerminal, 120 stands for a failed setup and 122 for a failed start.
        // WaitIndexed reports either as an early end.
        if (Out < 0 || In < 0) ::_exit(120);
        ::dup2(In, 0);
        ::dup2(Out, 1);
        ::dup2(Out, 2);
        DefaultSignals();
        // A server of its own: no upstream servers to forward what it misses to.
        ::unsetenv("DEBUGINFOD_URLS");
        // -F: ELF files of the folder; -d :memory: no database left behind; -t 0 -g 0: one
        // walk of the folder and no grooming.
        ::execl(DEBUGINFOD, DEBUGINFOD, "-F", "-d", ":memory:", "-p", PortText.c_str(), "-t", "0",
                "-g", "0", Dir.c_str(), static_cast<char*>(nullptr));
        ::_exit(122);
    }
}

bool TDebuginfod::WaitIndexed(std::string& Why) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < Deadline) {
        int Status = 0;
        // With WNOHANG, waitpid gives 0 while the server runs and Pid once it has ended and been
        // reaped. Pid is then set to -1, so that Stop doesn't signal a number the system may have
        // given to another process.
        if (Pid < 0 || ::waitpid(Pid, &Status, WNOHANG) == Pid) {
            Pid = -1;
            Why = "debuginfod ended early: " + FileBytes(Log);
            return false;
        }
        // The newline put in front lets the first line of the metrics match as well, since each
        // pattern begins with one.
        const std::string Metrics = "\n" + HttpGet(Port, "/metrics");
        // The finished walk has to be among the conditions: before it, nothing is pending and no
        // scanner is busy either, so the other two would hold too early. Together they say that
        // the folder was walked and its files have been scanned.
        if (Metrics.find("\nthread_work_total{role=\"traverse\"} 1\n") != std::string::npos &&
            Metrics.find("\nthread_work_pending{role=\"scan\"} 0\n") != std::string::npos &&
            Metrics.find("\nthread_busy{role=\"scan\"} 0\n") != std::string::npos)
            return true;
        ::usleep(20000);
    }
    Why = "debuginfod did not finish indexing within a minute: " + FileBytes(Log);
    return false;
}

void TDebuginfod::Stop() {
    if (Pid < 0) return;
    ::kill(Pid, SIGTERM);
    int Status = 0;
    // 500 tries 20 ms apart give the server about ten seconds to end by itself before SIGKILL. On
    // return it has been reaped, so its port refuses connections. Pid is -1 then, and a second
    // call does nothing.
    for (int Tries = 0; Tries < 500; ++Tries) {
        if (::waitpid(Pid, &Status, WNOHANG) == Pid) {
            Pid = -1;
            return;
        }
        ::usleep(20000);
    }
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, &Status, 0);
    Pid = -1;
}

TFakeServer::TFakeServer(std::string Body, bool Answer, bool Slow) {
    // The parameter Answer hides the member, hence this->. The member must be complete before
    // Listen, which may start the thread that reads it.
    this->Answer.Body = std::move(Body);
    this->Answer.Slow = Slow;
    Listen(Answer);
}

TFakeServer::TFakeServer(TFakeAnswer Answer) : Answer(std::move(Answer)) {
    Listen(true);
}

void TFakeServer::Listen(bool Answers) {
    Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address = Loopback(0);
    socklen_t Length = sizeof Address;
    // Once listen has succeeded the kernel completes connections by itself, so a client can
    // connect before, or entirely without, an accept. On failure no worker is started, which the
    // destructor allows for.
    if (Listener < 0 ||
        ::bind(Listener, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
        ::listen(Listener, 16) != 0 ||
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &Length) != 0) {
        ADD_FAILURE() << "the test's server can't listen: " << std::strerror(errno);
        return;
    }
    Number = ntohs(Address.sin_port);
    // One that never answers leaves its connections waiting in the backlog.
    if (Answers) Worker = std::thread([this] { Serve(); });
}

TFakeServer::~TFakeServer() {
    // The worker must be joined before the listener is closed, since it still polls it. An idle
    // worker sees Ending within about 50 ms; a busy one first finishes with its connection.
    Ending = true;
    if (Worker.joinable()) Worker.join();
    if (Listener >= 0) ::close(Listener);
}

std::vector<std::string> TFakeServer::Requests() {
    std::vector<std::string> Lines = Heads();
    for (std::string& Line : Lines)
        Line = Line.substr(0, Line.find("\r\n"));
    return Lines;
}

std::vector<std::string> TFakeServer::Heads() {
    // A copy is returned under the lock, because the worker may be appending at the same time.
    const std::lock_guard<std::mutex> Hold(Lock);
    return Seen;
}

bool TFakeServer::SendBody(int Connection) {
    const std::string_view Body = Answer.Body;
    if (Answer.Trickle) {
        // 64 KiB every quarter of a second, Body over and over: well above the 100 KiB a second
        // that DEBUGINFOD_TIMEOUT asks of a transfer, so only a bound on the whole ends it.
        constexpr std::size_t PieceSize = std::size_t{64} << 10;
        std::string Piece;
        // Body is repeated until the piece is at least 64 KiB and then cut to that size. An empty
        // Body would never fill it, so it is left out and nothing is sent.
        while (!Body.empty() && Piece.size() < PieceSize)
            Piece += Body;
        Piece.resize(std::min(Piece.size(), PieceSize));
        // Ends when the client goes away or the server is being destroyed, never because the body
        // is complete.
        while (!Ending && !Piece.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (!SendAll(Connection, Piece)) return false;
        }
        return true;
    }
    // A slow answer goes out in 20 pieces, each after 100 ms, and so takes at least two seconds.
    const std::size_t Pieces = Answer.Slow ? 20 : 1;
    for (std::size_t I = 0; I < Pieces; ++I) {
        // Multiplying before dividing leaves no gap and loses no remainder: 1003 bytes in 20
        // pieces are cut at 0, 50, 100 and so on, and the last piece runs from 952 to 1003.
        const std::size_t From = Body.size() * I / Pieces;
        const std::size_t To = Body.size() * (I + 1) / Pieces;
        if (Answer.Slow) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!SendAll(Connection, Body.substr(From, To - From))) return false;
    }
    return true;
}

void TFakeServer::Serve() {
    while (!Ending) {
        pollfd Wait{Listener, POLLIN, 0};
        // The short wait lets the loop look at Ending again when no client comes.
        if (::poll(&Wait, 1, 50) <= 0) continue;
        const int Connection = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (Connection < 0) continue;
        std::string Request;
        char Buffer[4096];
        pollfd Read{Connection, POLLIN, 0};
        // Reads up to the blank line that ends the head, waiting at most two seconds for each
        // part. A client that stops midway is still recorded with what it sent.
        while (Request.find("\r\n\r\n") == std::string::npos && ::poll(&Read, 1, 2000) > 0) {
            const ssize_t Got = ::recv(Connection, Buffer, sizeof Buffer, 0);
            if (Got <= 0) break;
            Request.append(Buffer, static_cast<std::size_t>(Got));
        }
        {
            // Recorded before the answer is sent, so a client that has its answer is already in
            // the list. The head is kept without its blank line, which leaves its last header
            // without a closing "\r\n".
            const std::lock_guard<std::mutex> Hold(Lock);
            Seen.push_back(Request.substr(0, Request.find("\r\n\r\n")));
        }
        if (Answer.Status != 200) {
            const std::string Text = "not here\n";
            SendAll(Connection, "HTTP/1.1 " + std::to_string(Answer.Status) +
                                    " Not Found\r\nContent-Type: text/plain\r\nContent-Length: " +
                                    std::to_string(Text.size()) + "\r\nConnection: close\r\n\r\n" +
                                    Text);
            ::close(Connection);
            continue;
        }
        std::string Head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
        // Without a Content-Length the closing of the connection marks the end of the body.
        // Answer.Length, where set, is announced in place of the true size, so a head can promise
        // more than Body holds.
        if (Answer.SayLength)
            Head +=
                "Content-Length: " + std::to_string(Answer.Length.value_or(Answer.Body.size())) +
                "\r\n";
        Head += "Connection: close\r\n\r\n";
        // The result of SendBody is ignored: a client that hangs up at one of its bounds is an
        // expected end.
        if (SendAll(Connection, Head)) SendBody(Connection);
        ::close(Connection);
    }
}

} // namespace quarnel::test
