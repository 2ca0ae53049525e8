// SPDX-License-Identifier: MIT
// Helpers of the quarnel-mkerr tests: the failing programs, their runs, and runs of the tools.
#pragma once

#include "tools.h"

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

// What a failing run left: its standard error and, for a crash, the core file.
struct TFailure {
    TRunResult Run;
    std::string CorePath; // empty when no core file was written
    std::string MapsPath; // the copy of /proc/self/maps the program made
};

// Runs Chain in Dir with Mode (crash, thread-crash, backtrace, addresses or overflow). For a
// crash the core file size limit is raised first; Symbolize says whether a sanitizer
// symbolizes its frames.
TFailure RunChain(const TChain& Chain, const TTempDir& Dir, const std::string& Mode,
                  bool Symbolize = false);

// Why this machine writes no core file where a test can find it, or "" when it does.
std::string WhyNoCores();

// For a child about to run a program that crashes: no limit on the size of its core file.
void AllowCores();

// The core file a crash left in Dir, or "" when it left none.
std::string CoreIn(const TTempDir& Dir);

// Runs quarnel-mkerr with the arguments.
TRunResult RunMakeErr(const std::vector<std::string>& Arguments);

// The addresses of a report that quarnel-mkerr wrote; fails the test when its form is not the
// header line and eight upper-case hexadecimal digits a line.
std::vector<std::uint64_t> ReportAddresses(const std::string& Report);

// The line of the chain's sources that carries the comment @Marker; fails the test if none.
unsigned MarkedLine(const std::string& File, const std::string& Marker);

} // namespace quarnel::test
