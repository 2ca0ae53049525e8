// SPDX-License-Identifier: MIT
// quarnel-mkmap's maps for a build named by its ID: a report's, one given by hand, and the
// maps of a store.
#pragma once

#include "quarnel/mkmap.h"
#include "quarnel/reporttrailer.h"
#include "quarnel/store.h"
#include "quarnel/wholefile.h"

#include <optional>
#include <string>
#include <vector>

namespace quarnel::mkmap {

// Where the build is looked for.
struct TFieldOptions {
    std::vector<std::string> Stores;  // --store: folders of maps and programs, looked in first
    std::vector<std::string> Servers; // --server: debuginfod servers instead of DEBUGINFOD_URLS
};

// Where a build is looked for: the stores and debug folders, where debug files are looked for
// too, and all that is searched for the build.
struct TPlaces {
    std::vector<std::string> Dirs;
    std::vector<std::string> Searched; // Dirs, then /usr/lib/debug
};

// The places of the stores of Field and the debug folders of Options.
TPlaces PlacesOf(const TReadOptions& Options, const TFieldOptions& Field);

// Finds what the local folders hold of the build BuildId, saying which programs under its ID
// are passed over.
store::TLocalBuild FindLocalBuild(const std::string& BuildId, const TPlaces& Places);

// The bytes of the first of the stored maps Maps that serves the build BuildId, saying why each
// one before it is passed over; none when none serves it. An error when Output is one of them
// or one can't be read.
TExpected<std::optional<std::string>> TakeStoredMap(const std::vector<std::string>& Maps,
                                                    const std::string& BuildId,
                                                    const std::string& Output);

// The places looked in, in order, for messages.
std::string Places(const std::vector<std::string>& Dirs);

// The last part of the path that Path resolves to: the program's own name where a .build-id
// tree links to it, as /usr/lib/debug's does.
std::string LinkedName(const std::string& Path);

// How the store speaks through quarnel-mkmap: its lines as every other line.
store::TVoice StoreVoice();

// A scratch folder of the .build-id layout, removed with what it holds when it goes, where the
// fetched debug files are linked under their build IDs so that the debug-file search finds them.
class TScratchTree {
  public:
    // Links Target as the debug file of BuildId, making the folder at the first link; the errno
    // value when that can't be done, else 0.
    int Link(const std::string& BuildId, const std::string& Target);
    // The folder, or "" before the first link.
    std::string Root() const { return Folder ? Folder->Root() : ""; }

  private:
    std::optional<store::TScratchFolder> Folder;
};

// What was asked of the debuginfod servers for a build.
struct TFetchedBuild {
    bool Fetched = false;     // Files and Read hold the build; else Failure says why not
    TError Failure;           // said as it is, unless ServersSaid
    bool ServersSaid = false; // Failure is the servers' answer, for the caller to word
    std::string Servers;      // those asked, separated by spaces
    store::TFetched Files;
    TScratchTree Tree;  // where the fetched debug files are found by their build IDs
    TReadOptions Read;  // the options given, with Tree's folder among the debug folders
};

// Asks the debuginfod servers of Field (else of DEBUGINFOD_URLS) for the build BuildId, to be
// read with Read, saying their warnings; none when no server is named (DEBUGINFOD_URLS is then
// unset).
std::optional<TFetchedBuild> FetchBuild(const std::string& BuildId, TReadOptions Read,
                                        const TFieldOptions& Field);

// The maps of the modules of Trailer's frame list other than the report's own, each a whole map
// file for a section 4, in the order of its module table: for each, a stored map of its build,
// else the map of its own file or of a program of its build in the folders, with its debug
// information, else of one fetched from the debuginfod servers, else of its symbol tables. A
// module none of them serves is left out, with a warning that names it and says why. Read with
// Options, for writing to Output; every file read is added to Inputs, which the map must not
// replace.
std::vector<std::string> ModuleMapsOf(const TReportTrailer& Trailer, const TReadOptions& Options,
                                      const TFieldOptions& Field, const std::string& Output,
                                      std::vector<wholefile::TInput>& Inputs);

// The map file Map with Modules in its trailer (sections 4), the other sections of its trailer
// kept; nothing when Map holds no map.
std::optional<std::string> WithModuleMaps(std::string_view Map,
                                          const std::vector<std::string>& Modules);

// Reads Program, shapes its map and writes it whole to Output; Program names it in messages.
// The map's trailer names the module Module, by default the last part of Program ("" names
// none); Reading, where given, is set to what is being read. Returns the exit status, having
// said why on standard error where it is not 0 (as SayNotWritten where Output can't be written).
int WriteMap(const std::string& Program, const TReadOptions& Options, const std::string& Output,
             const std::optional<std::string>& Module = std::nullopt,
             std::string* Reading = nullptr, bool OutputMayBeGiven = true);

// Says Error, the failure to write the map at Output; where Output's folder refused this user a
// new file and the command line may give an OUTPUT (OutputMayBeGiven), also that an OUTPUT of
// the user's own helps, with a name for it in the current folder where that folder takes it.
void SayNotWritten(const TError& Error, const std::string& Output, bool OutputMayBeGiven);

// The map file of Program, tables and trailer, for writing to Output: read as WriteMap reads
// it, saying its warnings. Nothing, having said why, when it can't be made or Output is one of
// the files it is made from.
std::optional<std::string> MapOfProgram(const std::string& Program, const TReadOptions& Options,
                                        const std::string& Output,
                                        const std::optional<std::string>& Module = std::nullopt,
                                        std::string* Reading = nullptr);

// The map file of Code read from Program, with the inline chains that Options asks for; Module
// names the module (by default the last part of Program). The files it was read from are added
// to Inputs. Nothing, having said why, when it can't be shaped.
std::optional<std::string> MapOfCode(const std::string& Program, const TProgramCode& Code,
                                     const TReadOptions& Options,
                                     const std::optional<std::string>& Module,
                                     std::vector<wholefile::TInput>& Inputs);

// Writes the map file Bytes whole to Output; the exit status, having said why where it is not 0
// (as SayNotWritten, which OutputMayBeGiven is for).
int WriteMapFile(const std::string& Output, const std::string& Bytes,
                 bool OutputMayBeGiven = true);

// Says, as a warning, that the map written at Output is not where quarnel looks for a map: its
// name does not end in .MPP.
void WarnUnlessFound(const std::string& Output);

// Writes the map of the build the report at Report names (by its trailer's Build-ID) to Output,
// or to Report's name with .ERR replaced by .MPP when Output is empty. Returns the exit status.
int RunForReport(const std::string& Report, const TReadOptions& Options, const TFieldOptions& Field,
                 std::string Output);

// Writes the map of the build BuildId (lower-case hexadecimal) to Output: a map stored in the
// stores, the debug folders or /usr/lib/debug that is a map of that build (others are passed
// over with a warning), else one made from a program kept there or fetched from debuginfod
// servers when any are set.
// Module names the module in the map (else the file name a kept program links to, or none);
// Report, when not empty, is the report it is for, never overwritten. Returns the exit status.
int RunForBuildId(const std::string& BuildId, const TReadOptions& Options,
                  const TFieldOptions& Field, const std::string& Output,
                  const std::string& Report = "", const std::string& Module = "");

// Writes the map of Program into the store Store under the program's build ID
// (Store/.build-id/xx/rest.MPP), making the folders it needs. Returns the exit status.
int RunStore(const std::string& Store, const std::string& Program, const TReadOptions& Options);

} // namespace quarnel::mkmap
