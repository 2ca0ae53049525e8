// SPDX-License-Identifier: MIT
// The files of a build fetched from debuginfod servers through elfutils' client library.
#include "quarnel/store.h"

#include <elfutils/debuginfod.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarnel::store {

namespace {

// A download shows its progress once it has taken this long.
constexpr std::chrono::milliseconds Moment{500};

struct TProgress {
    bool Terminal = false;
    bool Shown = false;
    const char* What = "";
    std::chrono::steady_clock::time_point Start;
};

int OnProgress(debuginfod_client* Client, long Done, long Total) {
    auto& Progress = *static_cast<TProgress*>(debuginfod_get_user_data(Client));
    if (!Progress.Terminal || std::chrono::steady_clock::now() - Progress.Start < Moment) return 0;
    if (Total > 0)
        std::fprintf(stderr, "\rquarnel-mkmap: fetching its %s: %ld of %ld KiB ", Progress.What,
                     Done / 1024, Total / 1024);
    else
        std::fprintf(stderr, "\rquarnel-mkmap: fetching its %s: %ld KiB ", Progress.What,
                     Done / 1024);
    Progress.Shown = true;
    return 0; // never cancels
}

// The client, and DEBUGINFOD_URLS holding the servers while it lives; libdwfl, which asks the
// servers by itself whenever the variable is set, must never see it.
class TClient {
  public:
    explicit TClient(const std::string& Servers) {
        ::setenv("DEBUGINFOD_URLS", Servers.c_str(), 1);
        Client = debuginfod_begin();
        if (Client == nullptr) return;
        Progress.Terminal = ::isatty(STDERR_FILENO) == 1;
        debuginfod_set_user_data(Client, &Progress);
        debuginfod_set_progressfn(Client, OnProgress);
    }
    ~TClient() {
        if (Client != nullptr) debuginfod_end(Client);
        ::unsetenv("DEBUGINFOD_URLS");
    }
    TClient(const TClient&) = delete;
    TClient& operator=(const TClient&) = delete;

    debuginfod_client* Client = nullptr;
    TProgress Progress;
};

using TFind = int (*)(debuginfod_client*, const unsigned char*, int, char**);

std::string WhyNot(int Code) {
    switch (Code) {
    case ENOENT:
        return "they don't have it";
    case ETIME:
    case ETIMEDOUT:
        return "no answer within DEBUGINFOD_TIMEOUT";
    case ENOSYS:
        return "no server is set";
    default:
        return std::strerror(Code);
    }
}

// What one query gave.
enum class TOutcome : std::uint8_t { Got, Missing, Wrong };

// Fetches the file of kind What (through Find) of BuildId into Path, checking its build ID;
// a message in Error unless it is Got.
TOutcome FetchOne(TClient& Client, TFind Find, const char* What, const std::string& BuildId,
                  std::string& Path, std::string& Error) {
    Client.Progress.What = What;
    Client.Progress.Shown = false;
    Client.Progress.Start = std::chrono::steady_clock::now();
    char* Found = nullptr;
    // A length of 0: the build ID is given as lower-case hexadecimal.
    const int Fd =
        Find(Client.Client, reinterpret_cast<const unsigned char*>(BuildId.c_str()), 0, &Found);
    if (Client.Progress.Shown) std::fputc('\n', stderr);
    if (Fd < 0) {
        Error = std::string("its ") + What + " can't be fetched: " + WhyNot(-Fd);
        return TOutcome::Missing;
    }
    ::close(Fd);
    Path = Found != nullptr ? Found : "";
    std::free(Found);
    std::string Id, Why;
    if (!FileBuildId(Path, Id, Why)) {
        Error = std::string("its ") + What + " as fetched, " + Path + ": " + Why;
        return TOutcome::Wrong;
    }
    if (Id != BuildId) {
        // The client keeps what a server gave under the ID it asked for, so a wrong file comes
        // back from the cache too; it is refused there as well.
        Error = std::string("the ") + What + " fetched for it, " + Path + ", is of build ID " +
                (Id.empty() ? std::string("(none)") : Id) + "; refused";
        return TOutcome::Wrong;
    }
    return TOutcome::Got;
}

bool InLocalDirs(const std::vector<std::string>& Dirs, const std::string& BuildId) {
    for (const std::string& Dir : Dirs)
        if (::access(BuildIdPath(Dir, BuildId, ".debug").c_str(), R_OK) == 0) return true;
    return false;
}

} // namespace

bool CanFetch() {
    return true;
}

bool Fetch(const std::string& BuildId, const std::string& Servers,
           const std::vector<std::string>& LocalDirs, TFetched& Fetched, std::string& Error) {
    TClient Client(Servers);
    if (Client.Client == nullptr) {
        Error = "debuginfod's client can't be started";
        return false;
    }
    if (FetchOne(Client, debuginfod_find_executable, "executable", BuildId, Fetched.Program,
                 Error) != TOutcome::Got)
        return false;
    // An executable that kept its debug information is its own debug file.
    std::string DebugSource = Fetched.Program;
    if (!HasOwnDebugInfo(Fetched.Program)) {
        std::string Why;
        const TOutcome Outcome = FetchOne(Client, debuginfod_find_debuginfo, "debug file", BuildId,
                                          Fetched.DebugFile, Why);
        if (Outcome == TOutcome::Wrong) {
            Error = Why;
            return false;
        }
        if (Outcome == TOutcome::Missing) {
            Fetched.Warnings.push_back(Why);
            return true;
        }
        DebugSource = Fetched.DebugFile;
    }
    const std::string AltId = AltBuildId(DebugSource);
    if (AltId.empty() || InLocalDirs(LocalDirs, AltId)) return true;
    Fetched.AltBuildId = AltId;
    std::string Why;
    const TOutcome Outcome = FetchOne(Client, debuginfod_find_debuginfo, "supplementary debug file",
                                      AltId, Fetched.AltFile, Why);
    if (Outcome == TOutcome::Wrong) {
        Error = Why;
        return false;
    }
    if (Outcome == TOutcome::Missing) Fetched.Warnings.push_back(Why);
    return true;
}

} // namespace quarnel::store
