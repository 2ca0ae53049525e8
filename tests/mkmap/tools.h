// SPDX-License-Identifier: MIT
// Helpers of the quarnel-mkmap tests: runs of quarnel-mkmap, quarnel, nm and addr2line.
#pragma once

#include "support/support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quarnel::test {

// What quarnel printed for one address.
struct TResolved {
    bool HasRoutine = false; // false when no routine line was printed
    std::string Routine;
    std::string File;
    std::uint32_t Line = 0;
};

// Writes Base + ".ERR" with the addresses, runs quarnel on Base and returns what it printed for
// each address; fails the test when the run or its output is not as expected.
std::vector<TResolved> ResolveWithQuarnel(const std::string& Base,
                                          const std::vector<std::uint64_t>& Addresses);

// Runs quarnel on Base, whose map and report are there, and returns what it printed for each
// address; fails the test when the run or its output is not as expected.
std::vector<TResolved> QuarnelAnswers(const std::string& Base);

// The same for a map whose chains may give an address more frames than one: each address's
// frames, innermost first. Every frame of such a map has a routine line; an address 0 after
// each one, whose answer has none, tells where its frames end.
std::vector<std::vector<TResolved>>
ResolveChainsWithQuarnel(const std::string& Base, const std::vector<std::uint64_t>& Addresses);

// Runs Program (empty: quarnel) with the arguments.
TRunResult RunProgram(const std::string& Program, const std::vector<std::string>& Arguments);

// Runs quarnel-mkmap with the arguments.
TRunResult RunMakeMap(const std::vector<std::string>& Arguments);

// A function symbol with a size: the code [Start, End).
struct TSpan {
    std::uint64_t Start, End;
    std::string Name;
};

// The function symbols with a size of Program, as nm lists them, sorted by address: of its
// full symbol table, or of its dynamic one where Dynamic.
std::vector<TSpan> FunctionSymbols(const std::string& Program, bool Dynamic = false);

// The frames addr2line -i gives for one address, innermost first.
struct TFrame {
    std::string Routine, File, Line; // Line is "?" when unknown
};

// Runs addr2line -a -i -f (and -C when Demangle) on Program for the addresses.
std::vector<std::vector<TFrame>>
Addr2Line(const std::string& Program, const std::vector<std::uint64_t>& Addresses, bool Demangle);

// The frames llvm-symbolizer gives for each address, innermost first, with demangled names
// when Demangle.
std::vector<std::vector<TFrame>>
Symbolize(const std::string& Program, const std::vector<std::uint64_t>& Addresses, bool Demangle);

// Name demangled as the C++ runtime does it, which quarnel-mkmap uses; Name itself when it is
// no C++ linkage name.
std::string Demangled(const std::string& Name);

// The return addresses of Program's calls, as objdump disassembles them: the address of the
// instruction after each call, sorted.
std::vector<std::uint64_t> ReturnAddresses(const std::string& Program);

} // namespace quarnel::test

namespace quarnel::test {

// The bytes of the file at Path; empty when it can't be read.
std::string FileBytes(const std::string& Path);

// Why this machine writes no core file where a test can find it (a file whose name starts with
// "core" in the crashed program's working folder), or "" when it does.
std::string WhyNoCores();

// Runs Program with the arguments in Folder (empty: the current one); fails the test unless it
// exits with status 0.
void RunTool(const std::string& Program, const std::vector<std::string>& Arguments,
             const std::string& Folder = "");

// Makes the map of Program with the options, in every inline mode, on 1, 2 and 8 threads; fails
// the test unless each mode's maps are equal byte for byte (and made without a message).
void ExpectTheSameMapOnAnyThreads(const std::vector<std::string>& Options,
                                  const std::string& Program);

// Runs quarnel-mkmap with the arguments, ended by SIGALRM after a minute: a hang shows as
// that signal instead of stopping the tests.
TRunResult RunMakeMapWithAlarm(const std::vector<std::string>& Arguments);

} // namespace quarnel::test
