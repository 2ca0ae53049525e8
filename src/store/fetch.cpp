// SPDX-License-Identifier: MIT
// The files of a build fetched from debuginfod servers through elfutils' client library.
#include "quarnel/store.h"

#include <elfutils/debuginfod.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

namespace quarnel::store {

namespace {

// A variable of the environment set to a value while this lives, then as it was before.
class TSetting {
  public:
    TSetting(const char* Name, const std::string& Value) : Name(Name) {
        const char* Before = std::getenv(Name);
        if (Before != nullptr) Was = Before;
        ::setenv(Name, Value.c_str(), 1);
    }
    ~TSetting() {
        if (Was)
            ::setenv(Name, Was->c_str(), 1);
        else
            ::unsetenv(Name);
    }
    TSetting(const TSetting&) = delete;
    TSetting& operator=(const TSetting&) = delete;

  private:
    const char* Name;
    std::optional<std::string> Was;
};

// Which bound a query passed, where the client's error does not say it.
enum class TCut : std::uint8_t { None, Time, Size };

// What the client's callback needs, and what it found.
struct TQuery {
    const TVoice* Voice = nullptr;
    TBounds Bounds;
    const char* What = "";
    std::chrono::steady_clock::time_point Start;
    TCut Cut = TCut::None;
};

// A bound as the long that libdebuginfod takes it as; FetchBounds keeps it within one.
long AsLong(std::uint64_t Value) {
    return static_cast<long>(Value);
}

// Whether the query has taken longer than its bound.
bool PastTime(const TQuery& Query) {
    return Query.Bounds.Seconds != 0 && std::chrono::steady_clock::now() - Query.Start >=
                                            std::chrono::seconds(Query.Bounds.Seconds);
}

// Whether Done bytes pass the query's bound.
bool PastSize(const TQuery& Query, long Done) {
    const long MaxBytes = AsLong(Query.Bounds.Bytes);
    return MaxBytes != 0 && Done > MaxBytes;
}

// Tells the caller how the query goes.
void Report(const TQuery& Query, long Done, long Total, bool Ended) {
    if (!Query.Voice->Progress) return;
    TProgress Progress;
    Progress.What = Query.What;
    Progress.Done = Done;
    Progress.Total = Total;
    Progress.Taken = std::chrono::steady_clock::now() - Query.Start;
    Progress.Ended = Ended;
    Query.Voice->Progress(Progress);
}

// The client calls this while a query goes on, at least once a second; a value other than 0
// ends the query. The client keeps to DEBUGINFOD_MAXTIME by itself, and to DEBUGINFOD_MAXSIZE
// for a body whose size the server says; a body of no said size is weighed here as it comes.
int OnProgress(debuginfod_client* Client, long Done, long Total) {
    auto& Query = *static_cast<TQuery*>(debuginfod_get_user_data(Client));
    Report(Query, Done, Total, false);
    if (PastSize(Query, Done)) Query.Cut = TCut::Size;
    return Query.Cut == TCut::None ? 0 : 1;
}

// The client, and DEBUGINFOD_URLS holding the servers while it lives; libdwfl, which asks the
// servers by itself whenever the variable is set, must never see it. The bounds are the
// client's own settings too, so that the server is told the size it may send.
class TClient {
  public:
    TClient(const TFetchRequest& Request, const TVoice& Voice)
        : MaxTime("DEBUGINFOD_MAXTIME", std::to_string(Request.Bounds.Seconds)),
          MaxSize("DEBUGINFOD_MAXSIZE", std::to_string(Request.Bounds.Bytes)) {
        ::setenv("DEBUGINFOD_URLS", Request.Servers.c_str(), 1);
        Query.Voice = &Voice;
        Query.Bounds = Request.Bounds;
        Client = debuginfod_begin();
        if (Client == nullptr) return;
        debuginfod_set_user_data(Client, &Query);
        debuginfod_set_progressfn(Client, OnProgress);
    }
    ~TClient() {
        if (Client != nullptr) debuginfod_end(Client);
        ::unsetenv("DEBUGINFOD_URLS");
    }
    TClient(const TClient&) = delete;
    TClient& operator=(const TClient&) = delete;

    debuginfod_client* Client = nullptr;
    TQuery Query;
    // The client's record of misses lives in its cache and holds for any server; a query it
    // answers "missing" is asked again with a cache of this run's own.
    std::optional<TScratchFolder> Scratch;

  private:
    TSetting MaxTime;
    TSetting MaxSize;
};

using TFind = int (*)(debuginfod_client*, const unsigned char*, int, char**);

// Why a query failed, from the client's error Code and the bound the store ended it by.
std::string WhyNot(int Code, TCut Cut, const TBounds& Bounds) {
    if (Cut == TCut::Size || Code == EFBIG)
        return "it is larger than DEBUGINFOD_MAXSIZE (" + std::to_string(Bounds.Bytes) + " bytes)";
    if (Cut == TCut::Time)
        return "it took longer than DEBUGINFOD_MAXTIME (" + std::to_string(Bounds.Seconds) +
               " seconds)";
    switch (Code) {
    case ENOENT:
        return "they don't have it";
    case ETIME:
    case ETIMEDOUT:
        return "no answer within DEBUGINFOD_TIMEOUT";
    case ENOSYS:
        return "no server is set";
    default:
        return ErrnoText(Code);
    }
}

// What one query gave.
enum class TOutcome : std::uint8_t { Got, Missing, Wrong };

// Asks the client once for the file of kind What (through Find) of BuildId; the descriptor, or
// the client's negative error code.
int AskOnce(TClient& Client, TFind Find, const char* What, const std::string& BuildId,
            std::string& Path) {
    TQuery& Query = Client.Query;
    Query.What = What;
    Query.Cut = TCut::None;
    Query.Start = std::chrono::steady_clock::now();
    char* Found = nullptr;
    // A length of 0: the build ID is given as lower-case hexadecimal.
    const int Fd =
        Find(Client.Client, reinterpret_cast<const unsigned char*>(BuildId.c_str()), 0, &Found);
    Report(Query, 0, 0, true);
    // The client ends a query past DEBUGINFOD_MAXTIME with the error of one that gets no answer;
    // and it can finish a download that passed a bound before its callback saw it.
    if (Fd == -ETIME && PastTime(Query)) Query.Cut = TCut::Time;
    struct stat Status;
    if (Fd >= 0 && Query.Cut == TCut::None && ::fstat(Fd, &Status) == 0 &&
        PastSize(Query, static_cast<long>(Status.st_size)))
        Query.Cut = TCut::Size;
    Path = Found != nullptr ? Found : "";
    std::free(Found);
    return Fd;
}

// Fetches the file of kind What (through Find) of BuildId into Path, checking its build ID;
// a message in Error unless it is Got.
TOutcome FetchOne(TClient& Client, TFind Find, const char* What, const std::string& BuildId,
                  std::string& Path, std::string& Error) {
    int Fd = AskOnce(Client, Find, What, BuildId, Path);
    if (Fd == -ENOENT && Client.Query.Cut == TCut::None) {
        if (!Client.Scratch) {
            TExpected<TScratchFolder> Made = TScratchFolder::Make();
            if (Made) Client.Scratch = std::move(*Made);
        }
        if (Client.Scratch) {
            const TSetting Cache("DEBUGINFOD_CACHE_PATH", Client.Scratch->Root() + "/cache");
            Fd = AskOnce(Client, Find, What, BuildId, Path);
        }
    }
    if (Fd >= 0) ::close(Fd);
    if (Fd < 0 || Client.Query.Cut != TCut::None) {
        Error = std::string("its ") + What + " can't be fetched: " +
                WhyNot(Fd < 0 ? -Fd : 0, Client.Query.Cut, Client.Query.Bounds);
        return TOutcome::Missing;
    }
    const TExpected<std::string> Id = FileBuildId(Path, *Client.Query.Voice);
    if (!Id) {
        Error = std::string("its ") + What + " as fetched, " + Path + ": " + Explain(Id.Error());
        return TOutcome::Wrong;
    }
    if (*Id != BuildId) {
        // The client keeps what a server gave under the ID it asked for, so a wrong file comes
        // back from the cache too; it is refused there as well.
        Error = std::string("the ") + What + " fetched for it, " + Path + ", is of build ID " +
                (Id->empty() ? std::string("(none)") : *Id) + "; refused";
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

TExpected<TFetched> Fetch(const std::string& BuildId, const TFetchRequest& Request,
                          const TVoice& Voice) {
    TClient Client(Request, Voice);
    if (Client.Client == nullptr) return TextError("", "debuginfod's client can't be started");
    TFetched Fetched;
    std::string Why;
    // The scratch cache goes with what was fetched into it.
    const auto Done = [&]() -> TExpected<TFetched> {
        Fetched.Scratch = std::move(Client.Scratch);
        return std::move(Fetched);
    };
    if (FetchOne(Client, debuginfod_find_executable, "executable", BuildId, Fetched.Program, Why) !=
        TOutcome::Got)
        return TextError("", Why);
    // An executable that kept its debug information is its own debug file.
    std::string DebugSource = Fetched.Program;
    if (!HasOwnDebugInfo(Fetched.Program, Voice)) {
        const TOutcome Outcome = FetchOne(Client, debuginfod_find_debuginfo, "debug file", BuildId,
                                          Fetched.DebugFile, Why);
        if (Outcome == TOutcome::Wrong) return TextError("", Why);
        if (Outcome == TOutcome::Missing) {
            Fetched.Warnings.push_back(Why);
            return Done();
        }
        DebugSource = Fetched.DebugFile;
    }
    const std::string AltId = AltBuildId(DebugSource, Voice);
    if (AltId.empty() || InLocalDirs(Request.LocalDirs, AltId)) return Done();
    Fetched.AltBuildId = AltId;
    const TOutcome Outcome = FetchOne(Client, debuginfod_find_debuginfo, "supplementary debug file",
                                      AltId, Fetched.AltFile, Why);
    if (Outcome == TOutcome::Wrong) return TextError("", Why);
    if (Outcome == TOutcome::Missing) Fetched.Warnings.push_back(Why);
    return Done();
}

} // namespace quarnel::store
