// SPDX-License-Identifier: MIT
// Where the build a report names is found: the folders of the .build-id layout that hold
// programs, debug files and maps, and debuginfod servers.
#pragma once

#include "quarnel/expected.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::store {

// Where the build BuildId lies in a folder of the .build-id layout: Dir/.build-id/xx/rest
// followed by Suffix ("" for the program, ".debug" for its debug file, ".MPP" for its map).
std::string BuildIdPath(const std::string& Dir, const std::string& BuildId,
                        std::string_view Suffix);

// ---- How the store speaks

// How one query of a server goes, as the store tells its caller.
struct TProgress {
    std::string_view What;                       // "executable", "debug file", ...
    long Done = 0;                               // bytes received so far
    long Total = 0;                              // bytes in all; 0 where the server said none
    std::chrono::steady_clock::duration Taken{}; // since the query began
    bool Ended = false;                          // the query is over: its last report
};

// The store prints nothing and never ends the run: it tells its caller, which speaks.
struct TVoice {
    // The whole line, its line end included, that words Error. The store needs it only for the
    // line that ends the run at once should a file it has mapped shrink under it (SIGBUS), which
    // no error return can carry. Empty: SIGBUS keeps the disposition it has.
    std::function<std::string(const TError&)> Line;
    // Told how each query goes, often while it goes and once as it ends; may be empty.
    std::function<void(const TProgress&)> Progress;
};

// ---- Local files

// The build ID of the ELF file at Path as lower-case hexadecimal (empty when it has none). The
// errors of elf::OpenElf when it can't be opened, is not a regular file or is not ELF.
TExpected<std::string> FileBuildId(const std::string& Path, const TVoice& Voice);

// The build ID of the supplementary file that the debug information of the ELF file at Path
// shares with other programs (its .gnu_debugaltlink); empty when it names none or can't be read.
std::string AltBuildId(const std::string& Path, const TVoice& Voice);

// Whether the ELF file at Path holds debug information of its own; false when it can't be read.
bool HasOwnDebugInfo(const std::string& Path, const TVoice& Voice);

// What the local folders hold of a build.
struct TLocalBuild {
    std::vector<std::string> Maps;    // each regular Dir/.build-id/xx/rest.MPP, in order
    std::string Program;              // the first Dir/.build-id/xx/rest of that build ID, or ""
    std::vector<std::string> Skipped; // programs under the build ID that are of another build
};

// Looks for the build BuildId in each of Dirs, in order. What a stored map holds is not looked
// at here; a program is checked by its build ID.
TLocalBuild FindLocal(const std::vector<std::string>& Dirs, const std::string& BuildId,
                      const TVoice& Voice);

// A folder of the run's own under $TMPDIR (or /tmp), mode 0700, removed with all it holds when
// it goes.
class TScratchFolder {
  public:
    // Makes the folder; an error naming the template when it can't be made.
    static TExpected<TScratchFolder> Make();
    ~TScratchFolder();
    TScratchFolder(TScratchFolder&& Other) noexcept;
    TScratchFolder& operator=(TScratchFolder&& Other) noexcept;
    TScratchFolder(const TScratchFolder&) = delete;
    TScratchFolder& operator=(const TScratchFolder&) = delete;

    const std::string& Root() const { return Path; }

  private:
    TScratchFolder() = default;
    std::string Path;
};

// ---- Servers

// Whether this build can ask debuginfod servers (it was built with libdebuginfod).
bool CanFetch();

// How far one file's fetch may go: its query, retries included, may take Seconds and bring
// Bytes; 0 sets no bound.
struct TBounds {
    std::uint64_t Seconds = 0;
    std::uint64_t Bytes = 0;
};

// The bounds of libdebuginfod's DEBUGINFOD_MAXTIME (seconds) and DEBUGINFOD_MAXSIZE (bytes),
// each 600 seconds and 8 GiB where it is unset; an error naming the variable when one is not a
// whole number.
TExpected<TBounds> FetchBounds();

// What a fetch asks.
struct TFetchRequest {
    std::string Servers;                // separated by spaces, as DEBUGINFOD_URLS holds them
    std::vector<std::string> LocalDirs; // where a supplementary file may already lie
    TBounds Bounds;
};

// The files fetched for a build; "" where none was fetched.
struct TFetched {
    std::string Program;
    std::string DebugFile;
    std::string AltFile;
    std::string AltBuildId;            // the build ID AltFile was fetched by
    std::vector<std::string> Warnings; // to be said; the map is still made
    // Where the files fetched past the client's record of misses lie, for this run only.
    std::optional<TScratchFolder> Scratch;
};

// Asks the servers of Request for the executable of BuildId and, when it holds no debug
// information, for its debug file; and for the supplementary file the debug information names,
// unless one of Request.LocalDirs holds it. Every file that comes back, from a server or from
// the client's cache, must be of the build ID it was asked for and within Request.Bounds. A
// query that the client's cache answers "missing" is asked of the servers again past that
// record, so that the servers asked now are asked. DEBUGINFOD_URLS holds the servers only
// during the queries and is unset after them. An error (naming neither the build ID nor the
// servers) when the executable can't be had or any file is of another build.
TExpected<TFetched> Fetch(const std::string& BuildId, const TFetchRequest& Request,
                          const TVoice& Voice);

} // namespace quarnel::store
