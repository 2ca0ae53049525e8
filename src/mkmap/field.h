// SPDX-License-Identifier: MIT
// quarnel-mkmap's maps for a build named by its ID: a report's, one given by hand, and the
// maps of a store.
#pragma once

#include "quarnel/mkmap.h"

#include <optional>
#include <string>
#include <vector>

namespace quarnel::mkmap {

// Where the build is looked for.
struct TFieldOptions {
    std::vector<std::string> Stores;  // --store: folders of maps and programs, looked in first
    std::vector<std::string> Servers; // --server: debuginfod servers instead of DEBUGINFOD_URLS
};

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
