// SPDX-License-Identifier: MIT
// quarnel-mkmap: reads the routines and line rows of an ELF program and turns them into a map.
#pragma once

#include "quarnel/expected.h"
#include "quarnel/mapfile.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quarnel::mkmap {

// No inlined call: a routine's own code.
inline constexpr std::uint32_t NoCallRead = 0xFFFFFFFF;

// Where a routine's name came from; a lower rank wins where ranges overlap.
enum class TRoutineSource : std::uint8_t {
    DebugInfo = 0,     // a subprogram of the debug information
    SizedSymbol = 1,   // a function symbol with a size
    SizelessSymbol = 2 // a function symbol of size 0: it reaches to the next routine
};

// One contiguous piece of a routine's code, [Start, End).
struct TRoutineRange {
    std::uint64_t Start = 0;
    std::uint64_t End = 0; // for a sizeless symbol, equal to Start
    std::string Name;      // empty: no name known
    TRoutineSource Source = TRoutineSource::DebugInfo;
    std::uint32_t Call = NoCallRead; // the inlined call whose code this is, into InlineCalls
};

// One row of a line table: the code [Start, End) belongs to line Line of Files[File].
struct TLineRow {
    std::uint64_t Start = 0;
    std::uint64_t End = 0;
    std::uint32_t File = 0;
    std::uint32_t Line = 0;
};

// An inlined call as the debug information states it: the routine that holds it (into
// TProgramCode::HolderNames), the call's file (into Files) and line, and the call that brought
// the holder's code where it is (an earlier one, or NoCallRead).
struct TInlineCallRead {
    std::uint32_t Holder = 0;
    std::uint32_t File = 0;
    std::uint32_t Line = 0;
    std::uint32_t Parent = NoCallRead;
};

// An executable section of the program, [Start, End).
struct TCodeSection {
    std::uint64_t Start = 0;
    std::uint64_t End = 0;
};

// What is read from a program, before it is shaped into a map.
struct TProgramCode {
    std::vector<TCodeSection> CodeSections;
    std::vector<TRoutineRange> Routines;
    std::vector<TLineRow> Rows;
    std::vector<std::string> Files; // empty: no name known
    // Where inlined code stands in the routine that holds it: the call's file and line over the
    // code of each outermost inlined call. They cover the rows beneath them.
    std::vector<TLineRow> CallRows;
    // With chains, every inlined call, in the order of the tree (a call after the one holding
    // it), and the names of the routines holding them, each once.
    std::vector<TInlineCallRead> InlineCalls;
    std::vector<std::string> HolderNames;
    bool HasDebugInfo = false;
    // Read from the symbol tables alone (ReadSymbolTable): the map says so in its trailer.
    bool SymbolTableOnly = false;
    std::string BuildId; // the raw bytes of the program's GNU build ID; empty: it has none
    std::vector<std::string> Warnings; // said on standard error; the map is still written
    std::uint64_t EntriesVisited = 0;  // debug information entries the walk read, each once
    std::uint64_t SteppedByLibdw = 0;  // of those, the ones whose forms it could not step over
    // The files read besides the program, which the map must never replace: what each is to the
    // program ("the debug file of prog"), and its path.
    std::vector<std::pair<std::string, std::string>> InputFiles;
};

// Which routine inlined code is named after.
enum class TInlines : std::uint8_t {
    Inner, // the innermost routine the code belongs to, with the line of its own source
    Outer, // the routine that holds the code, with the line of the outermost inlined call
    Chain  // as Inner, and the chain of inlined callers of the code, for the map's trailer
};

// How the walk through the debug information steps from one entry to the next; the result is
// the same either way.
enum class TStep : std::uint8_t {
    Forms,    // over each entry by the sizes of its values' forms, by libdw where those can't tell
    LibdwOnly // by libdw's dwarf_child and dwarf_siblingof alone: slower, to compare the two
};

struct TReadOptions {
    bool Demangle = false; // readable C++ names instead of linkage names
    TInlines Inlines = TInlines::Inner;
    std::vector<std::string> DebugDirs; // more roots to look for separate debug files under
    unsigned Jobs = 1; // threads the compilation units are read on; the result is the same
    TStep Step = TStep::Forms;
};

// Name, a demangled C++ name, in at most Limit bytes where a reader can still read it: as it is
// when it fits; else without its parameter list and qualifiers (a " [clone ...]" after them is
// kept); else also with the arguments of its templates written "...", the innermost first, as
// many as it takes; and only then cut to its first Limit bytes.
std::string ShortenDemangled(std::string Name, std::size_t Limit);

// Reads the code sections, routines and line rows of the ELF executable or shared object at
// Path, with its separate debug file, supplementary file and split units where it has them.
// An error when a file can't be opened or read (or changes while it is read), is not ELF, is
// not an executable or shared object, or its debug information is damaged or can't be read by
// this elfutils; it concerns PROGRAM where its Concerns is empty. A program without debug
// information succeeds with HasDebugInfo false and symbols only; missing split files are named
// in Warnings.
TExpected<TProgramCode> ReadProgram(const std::string& Path, const TReadOptions& Options);

// The code sections and the routines of the symbol tables of the ELF executable or shared
// object at Path, without its debug information: the full table, the dynamic one and the table
// compressed in .gnu_debugdata, in one list; SymbolTableOnly is set, and no line rows are read.
// An error when it can't be read or is not an executable or shared object.
TExpected<TProgramCode> ReadSymbolTable(const std::string& Path, const TReadOptions& Options);

// ReadProgram for a program held in memory, Image[0, Size): the same checks and results of its
// own debug information, with errors that name no file; no other file is looked for.
TExpected<TProgramCode> ReadProgramImage(const char* Image, std::size_t Size,
                                         const TReadOptions& Options);

// The largest address a map file can hold; code must end at or below it.
inline constexpr std::uint64_t LastMapAddress = 0xFFFFFFFF;

// How many entries a map's tables get.
enum class TMapShape : std::uint8_t {
    Pruned,    // none that changes no answer: the map quarnel-mkmap writes
    EveryEntry // one for every stretch of code and every line row, for comparisons
};

// Shapes Code into map tables for return addresses: for every A the map yields the routine and
// line of the byte at A - 1, and absent names where nothing is known. Ranges and rows outside
// the code sections are dropped. An error when a code section ends above LastMapAddress. With
// Chains, also the payload of the map trailer's inline chains, for the code of the calls that
// Code holds (empty when it holds none). Both shapes answer alike for every address.
TExpected<TMapContent> BuildMapContent(const TProgramCode& Code, std::string* Chains = nullptr,
                                       TMapShape Shape = TMapShape::Pruned);

// The trailer of the map of Code made from the program at Path: its build ID where it has one,
// its file name where that can be a module name, the inline chains Chains unless empty, the
// mark of a map made from the symbol tables alone where Code is one and, where Tables (the
// map's tables, which the trailer follows) are given, the lookup's structures that let quarnel
// answer in place: the places of the names, the index images and the chains searchable in place.
std::string MapTrailerOf(const std::string& Path, const TProgramCode& Code,
                         std::string_view Chains = {}, const TMapContent* Tables = nullptr);

// Runs the quarnel-mkmap command line (argv without changes); returns the exit status.
int RunMakeMap(int ArgumentCount, char** Arguments);

} // namespace quarnel::mkmap
