// SPDX-License-Identifier: MIT
// The run sequence of quarnel: banner, command line, map file, report.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarnel {

// How the answers are shown: the tool's lines, a debugger's backtrace, or one JSON document.
enum class TFormat : std::uint8_t { Text, Backtrace, Json };

// What a command line asks for.
struct TCommand {
    TFormat Format = TFormat::Text;
    const char* BaseName = nullptr; // none: the usage text
    // Why the command line is refused (empty where it is not), the argument it concerns (empty
    // where none) and what to do instead, to follow it.
    std::string_view Refusal;
    std::string_view Argument;
    std::string_view Advice;
};

// Reads the command line: one argument is the base name, whatever it is, as it always was; only
// a command line of two or more arguments has options ("--format=text", "backtrace" or "json",
// at most once, "--" ending them) besides one base name, and without any option it gets the
// usage text, as it always did. An unknown option or format, a format given twice, no base name
// or more than one is refused.
TCommand ReadCommandLine(int ArgumentCount, const char* const* Arguments);

// Runs the tool on the command line Arguments (Arguments[0] is the program) and returns the exit
// status: 0 after a completed run or a missing report; 1 for a wrong command line, a map file
// that can't be loaded, a report that can't be read to its end, standard output that could not
// be written (except to a closed pipe), a map whose bytes were cut or written over while its
// tables were in use, and a report and a map whose trailers name two builds, the last four with
// a line on standard error. The usage text, a map that can't be loaded and report lines that
// are not plain offsets also get a note on standard error saying what to do; "--help" and "-h"
// are base names like any other, whose map that can't be loaded gets the usage text there. A
// map with a negative count ends the process with run-time error 201, memory that runs out
// while loading with 203.
int RunQuarnel(int ArgumentCount, const char* const* Arguments);

} // namespace quarnel
