// SPDX-License-Identifier: MIT
// Helpers of the store tests: the served builds, reports that name them, runs of quarnel-mkmap
// with an environment of their own, a private network namespace and the servers in it.
#pragma once

#include "support/support.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarnel::test {

// The names of the served builds in BUILD_OUT.
const std::vector<std::string>& ServedBuilds();

// The path of Name in Folder.
std::string InFolder(const std::string& Folder, const std::string& Name);

// The path of the served build Name.
std::string Served(const std::string& Name);

// The build ID of the ELF file at Path in lower-case hexadecimal; fails the test without one.
std::string BuildIdOf(const std::string& Path);

// Copies the file at From to To (a real file, as debuginfod skips symlinks), executable.
void CopyFile(const std::string& From, const std::string& To);

// A report of two addresses with a trailer of Lines ("Name: value", without line ends).
std::string ReportWith(const std::vector<std::string>& Lines);

// Environment changes for a run: a value, or unset where it is empty.
using TEnvironment = std::vector<std::pair<std::string, std::string>>;

// Runs quarnel-mkmap in Dir with Arguments, DEBUGINFOD_URLS unset and the environment Changes
// over it, ended by SIGALRM after TimeoutSeconds.
TRunResult RunMakeMapIn(const std::string& Dir, const std::vector<std::string>& Arguments,
                        const TEnvironment& Changes, unsigned TimeoutSeconds = 60);

// Runs quarnel-mkmap as RunMakeMapIn does, but with standard error on a terminal of its own;
// Err is what the terminal showed (its line ends as the terminal turns them).
TRunResult RunMakeMapOnTerminal(const std::string& Dir, const std::vector<std::string>& Arguments,
                                const TEnvironment& Changes);

// The map quarnel-mkmap makes in Dir, as Name-local.MPP, of the served build Name from its own
// files.
std::string LocalMap(const TTempDir& Dir, const std::string& Name);

// A run that succeeded without a word.
::testing::AssertionResult Quiet(const TRunResult& Result);

// A refusal: status 1, nothing on standard output, exactly Line on standard error.
::testing::AssertionResult Refused(const TRunResult& Result, const std::string& Line);

// Moves this process into a network namespace of its own with only its loopback, up. False with
// the reason in Why when the system does not allow it.
bool EnterPrivateNetwork(std::string& Why);

// A port nobody listens on, on the loopback.
int FreePort();

// The body of GET Path from 127.0.0.1:Port; empty when it can't be had within a second.
std::string HttpGet(int Port, const std::string& Path);

// Debian's debuginfod over Dir at Port, started and, once it has indexed Dir, ready; stopped
// when it goes.
class TDebuginfod {
  public:
    TDebuginfod(const std::string& Dir, int Port, const std::string& Log);
    ~TDebuginfod() { Stop(); }
    TDebuginfod(const TDebuginfod&) = delete;
    TDebuginfod& operator=(const TDebuginfod&) = delete;

    // Waits, within a minute, until the server has walked its folder and scanned every file it
    // found, as its /metrics says. False with the reason in Why.
    bool WaitIndexed(std::string& Why);
    // Ends the server and waits for it.
    void Stop();

  private:
    pid_t Pid = -1;
    int Port;
    std::string Log;
};

// How a server of the test's own answers every request.
struct TFakeAnswer {
    int Status = 200; // 200 sends Body; any other, a short text of its own
    std::string Body;
    bool Slow = false;    // Body in twenty pieces over two seconds
    bool Trickle = false; // Body again and again at 256 KiB a second, until the client goes
    // The Content-Length said; by default Body's own size, none for a body ended by closing.
    std::optional<std::uint64_t> Length;
    bool SayLength = true;
};

// A server of the test's own on 127.0.0.1: it answers every request as Answer says, or takes
// connections and never answers.
class TFakeServer {
  public:
    // Answers with Body (Answer) or never answers (!Answer); a Slow one sends Body in twenty
    // pieces over two seconds.
    TFakeServer(std::string Body, bool Answer, bool Slow = false);
    explicit TFakeServer(TFakeAnswer Answer);
    ~TFakeServer();
    TFakeServer(const TFakeServer&) = delete;
    TFakeServer& operator=(const TFakeServer&) = delete;

    int Port() const { return Number; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Number); }
    // The requests it was sent, their first lines.
    std::vector<std::string> Requests();
    // The requests it was sent, whole heads.
    std::vector<std::string> Heads();

  private:
    void Listen(bool Answers);
    void Serve();
    // Sends the body of the answer on Connection; false once the client is gone.
    bool SendBody(int Connection);
    TFakeAnswer Answer;
    int Listener = -1;
    int Number = 0;
    std::atomic<bool> Ending{false};
    std::thread Worker;
    std::mutex Lock;
    std::vector<std::string> Seen;
};

} // namespace quarnel::test
