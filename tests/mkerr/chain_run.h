// SPDX-License-Identifier: MIT
// Helpers of the quarnel-mkerr tests: the failing programs, their runs, and runs of the tools.
#pragma once

#include "tools.h"

#include <ostream>
#include <string>
#include <vector>

namespace quarnel::test {

// A variant of the failing program, as the build made it.
struct TChain {
    const char* Name;
    const char* Runner;  // the executable to run
    const char* Program; // the file whose frames the report holds: the program or its library
    bool Library;        // the chain of calls is in libchain.so
    bool Sanitizer;      // built with AddressSanitizer
};

// Every variant the build made.
const std::vector<TChain>& Chains();
// The variant called Name; fails the test when there is none.
const TChain& ChainNamed(const std::string& Name);

// A variant of the program with modules, as the build made it.
struct TPlug {
    const char* Name;
    const char* Dir; // holds app, libplug.so and libplugin.so
    bool Sanitizer;  // built with AddressSanitizer
};

void PrintTo(const TPlug& P, std::ostream* Out);

// The variants of the program with modules built with or without a sanitizer.
std::vector<TPlug> PlugsWith(bool Sanitizer);

// What a failing run left: its standard error and, for a crash, the core file.
struct TFailure {
    TRunResult Run;
    std::string CorePath; // empty when no core file was written
    std::string MapsPath; // the copy of /proc/self/maps the program made
};

// Runs Program with Arguments in Dir. For a Crash the core file size limit is raised first,
// and the stack's limited to StackBytes where that is not 0; Symbolize says whether a
// sanitizer symbolizes its frames.
TFailure RunFailing(const std::string& Program, const std::vector<std::string>& Arguments,
                    const TTempDir& Dir, bool Crash, bool Symbolize = false,
                    std::size_t StackBytes = 0);

// Runs Chain in Dir with Mode (crash, thread-crash, backtrace, addresses or overflow). For a
// crash the core file size limit is raised first; Symbolize says whether a sanitizer
// symbolizes its frames.
TFailure RunChain(const TChain& Chain, const TTempDir& Dir, const std::string& Mode,
                  bool Symbolize = false);

// One frame of gdb's bt: its number, its address (0 where gdb shows none, as for a signal
// handler's frame) and its line. A frame gdb makes from the debug information alone, of a
// call inlined or left by a tail call, is no frame of the stack itself.
struct TGdbFrame {
    unsigned Number = 0;
    std::uint64_t Pc = 0;
    std::string Text;
    bool FromDebugInfo = false;
};

// A shared library as gdb's info sharedlibrary lists it: its code [From, To) and its path.
struct TGdbLibrary {
    std::uint64_t From = 0, To = 0;
    std::string Path;
};

// What gdb says of a core: its bt past main with every frame's address, the libraries and the
// thread that crashed.
struct TGdbBacktrace {
    std::vector<TGdbFrame> Frames;
    std::vector<TGdbLibrary> Libraries;
    std::string Thread; // the LWP gdb names first
    std::string Text;   // the whole output, for messages

    // The frames of the stack itself, innermost first: those not made from debug information.
    std::vector<TGdbFrame> StackFrames() const;
    // The file name of the module gdb places Frame in: the library whose code holds it (the
    // call before it, for a return address: all but the Innermost), else the program's Program.
    std::string ModuleOf(const TGdbFrame& Frame, bool Innermost, const std::string& Program) const;
};

TGdbBacktrace GdbBacktrace(const std::string& Program, const std::string& Core);

// Runs quarnel-mkerr with the arguments.
TRunResult RunMakeErr(const std::vector<std::string>& Arguments);

// The addresses of a report that quarnel-mkerr wrote; fails the test when its form is not the
// header line and eight upper-case hexadecimal digits a line.
std::vector<std::uint64_t> ReportAddresses(const std::string& Report);

// The line of the chain's sources that carries the comment @Marker; fails the test if none.
unsigned MarkedLine(const std::string& File, const std::string& Marker);

} // namespace quarnel::test
