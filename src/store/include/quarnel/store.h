// SPDX-License-Identifier: MIT
// Where the build a report names is found: the folders of the .build-id layout that hold
// programs, debug files and maps, and debuginfod servers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarnel::store {

// Where the build BuildId lies in a folder of the .build-id layout: Dir/.build-id/xx/rest
// followed by Suffix ("" for the program, ".debug" for its debug file, ".MPP" for its map).
std::string BuildIdPath(const std::string& Dir, const std::string& BuildId,
                        std::string_view Suffix);

// The build ID of the ELF file at Path as lower-case hexadecimal (empty when it has none). False
// with a message in Error when it can't be opened, is not a regular file or is not ELF.
bool FileBuildId(const std::string& Path, std::string& BuildId, std::string& Error);

// The build ID of the supplementary file that the debug information of the ELF file at Path
// shares with other programs (its .gnu_debugaltlink); empty when it names none or can't be read.
std::string AltBuildId(const std::string& Path);

// Whether the ELF file at Path holds debug information of its own; false when it can't be read.
bool HasOwnDebugInfo(const std::string& Path);

// What the local folders hold of a build: the first regular file of each kind, or "".
struct TLocalBuild {
    std::string Map;     // Dir/.build-id/xx/rest.MPP
    std::string Program; // Dir/.build-id/xx/rest, of that build ID (checked)
};

// Looks for the build BuildId in each of Dirs, in order. A program of another build ID is
// skipped and named in Skipped.
TLocalBuild FindLocal(const std::vector<std::string>& Dirs, const std::string& BuildId,
                      std::vector<std::string>& Skipped);

// Whether this build can ask debuginfod servers (it was built with libdebuginfod).
bool CanFetch();

// The files fetched for a build, each in debuginfod's cache; "" where none was fetched.
struct TFetched {
    std::string Program;
    std::string DebugFile;
    std::string AltFile;
    std::string AltBuildId;            // the build ID AltFile was fetched by
    std::vector<std::string> Warnings; // said on standard error; the map is still made
};

// Asks the debuginfod servers Servers (a list separated by spaces, as DEBUGINFOD_URLS holds) for
// the executable of BuildId and, when it holds no debug information, for its debug file; and
// for the supplementary file the debug information names, unless one of LocalDirs holds it.
// Every file that comes back, from a server or from the client's cache, must be of the build
// ID it was asked for. DEBUGINFOD_URLS holds Servers only during the queries and is unset after
// them. Progress shows on standard error when it is a terminal and a download takes more than
// a moment. False with a message in Error (naming neither the build ID nor the servers) when
// the executable can't be had or any file is of another build.
bool Fetch(const std::string& BuildId, const std::string& Servers,
           const std::vector<std::string>& LocalDirs, TFetched& Fetched, std::string& Error);

} // namespace quarnel::store
