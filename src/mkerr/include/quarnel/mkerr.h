// SPDX-License-Identifier: MIT
// quarnel-mkerr: turns a core file or a text trace of a failed program into a report of offsets.
// The command line, and the reading of traces that its tests look into line by line.
#pragma once

#include "quarnel/expected.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnel::mkerr {

// What the report maker knows of PROGRAM's file.
struct TProgramFile {
    std::string Path;
    std::string BuildId; // lower-case hexadecimal; empty when it has none
    std::uint64_t FileStartVaddr =
        0; // the address of file offset 0: first PT_LOAD p_vaddr - p_offset
    struct TSymbol {
        std::string Name;
        std::uint64_t Value = 0;
        bool Global = false;
    };
    std::vector<TSymbol> Functions; // of the symbol table and the dynamic one
    // The executable loadable segments, [first, second).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> Code;
};

// Reads PROGRAM's build ID, first loadable segment and function symbols. An error concerning
// Path when it can't be opened or is not an ELF executable or shared object.
TExpected<TProgramFile> ReadProgramFile(const std::string& Path);

// The forms of trace lines that are recognised, as glibc and the sanitizers print them; each is
// a row of the table in trace.cpp, which says how it is parsed and how its frame is placed.
enum class TLineForm : std::uint8_t {
    None,
    BacktraceOffset,   // PATH(+0xOFF)[0xADDR]: OFF from the load bias
    BacktraceSymbol,   // PATH(SYMBOL+0xOFF)[0xADDR]
    BacktraceAbsolute, // PATH[0xADDR]: a module loaded at its own addresses (-no-pie)
    BacktraceAddress,  // [0xADDR]: glibc found no module
    SanitizerOffset,   // #N 0xADDR ... (PATH+0xOFF) ...
    SanitizerAddress,  // #N 0xADDR in f /path/file.c:L, without an offset
    Bare,              // 0xADDR alone on its line
};

// One recognised line of a text trace.
struct TTraceLine {
    TLineForm Form = TLineForm::None;
    std::string Path;   // the module as the line names it; empty when it names none
    std::string Symbol; // BacktraceSymbol
    std::uint64_t Offset = 0;
    bool NegativeOffset = false; // SYMBOL-0xOFF
    std::uint64_t Address = 0;   // the absolute address, where the line has one
    unsigned FrameNumber = 0;    // the sanitizer's #N
    std::string Routine;         // the sanitizer's "in ROUTINE"; may be empty
    std::string BuildId;         // the sanitizer's (BuildId: ...), lower-case; may be empty
};

// Recognises one line of a trace (without its line end); Form None for any other line.
TTraceLine ParseTraceLine(std::string_view Line);

// One mapping of a /proc/PID/maps copy.
struct TProcessMapping {
    std::uint64_t Start = 0, End = 0, FileOffset = 0;
    std::string Path; // empty for anonymous memory
};

// Reads the lines of a /proc/PID/maps copy. An error naming the line when one is not a mapping
// line, or when there is none.
TExpected<std::vector<TProcessMapping>> ParseMaps(std::string_view Text);

// One module that frames of an input lie in, as the report's module table holds it.
struct TStackModule {
    std::string Name = {};    // its file name as the input gives it ("[vdso]" for the kernel's)
    std::string Path = {};    // where it was loaded from; empty where the input doesn't say
    std::string BuildId = {}; // lower-case hexadecimal, only where the input itself proves it
    std::uint64_t Bias = 0;   // where its address 0 lay in the process
    std::uint64_t Start = 0;  // what it mapped, [Start, End); both 0 where the input doesn't say
    std::uint64_t End = 0;
    bool OfProgram = false; // the module is PROGRAM
};

// One frame of an input, innermost first.
struct TFrame {
    // The frame of no module of TFrames::Modules.
    static constexpr std::size_t NoModule = static_cast<std::size_t>(-1);
    std::string Module;       // the module's name or path; empty when no module is known
    bool OfProgram = false;   // the module is PROGRAM
    std::uint64_t Offset = 0; // for frames of PROGRAM: the address in PROGRAM's file
    bool Exact = false;       // the address is the instruction itself, not a return address
    // Where the frame's address came from, for messages: "trace.txt:12" or "frame #3 of core".
    std::string Where;
    // The build ID the input itself gives for PROGRAM's module (lower-case hexadecimal), never
    // PROGRAM's own taken on trust; empty when the input gives none.
    std::string BuildId;
    // Its module in TFrames::Modules and the offset from that module's load bias, or NoModule
    // and Address, the address itself.
    std::size_t ModuleIndex = NoModule;
    std::uint64_t ModuleOffset = 0;
    std::uint64_t Address = 0;
};

struct TMatchOptions {
    std::string ModuleName; // --module NAME; empty: PROGRAM's file name
};

// The frames an input gives, innermost first, and the notes to say of it on standard error.
struct TFrames {
    std::vector<TFrame> Frames;
    std::vector<TStackModule> Modules; // every module a frame lies in
    std::string Signal;                // the Signal line's value, where the input gives one
    std::string Thread;                // the Thread line's value, where the input gives one
    std::vector<std::string> Notes;
    std::vector<std::string> Files; // the files of modules that were read, besides PROGRAM
};

// What a text trace is read against.
struct TTraceContext {
    std::string Source;                       // names the input in messages
    const std::vector<TProcessMapping>* Maps; // the --maps copy; null without one
    const TProgramFile* Program;
    TMatchOptions Options;
};

// Turns the lines of a text trace into frames, with the maps for addresses without an offset.
// An error concerning the line ("trace.txt:12") when a frame can't be placed.
TExpected<TFrames> ReadTraceFrames(std::string_view Text, const TTraceContext& Context);

// The report trailer: the byte 26 on its line, the version, Build-ID (when BuildId is a build
// ID in lower-case hex) and Module (when Module is a name a reader keeps).
std::string ReportTrailer(const std::string& BuildId, const std::string& Module);

// Runs the quarnel-mkerr command line (argv without changes); returns the exit status.
int RunMakeErr(int ArgumentCount, char** Arguments);

} // namespace quarnel::mkerr
