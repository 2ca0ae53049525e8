// SPDX-License-Identifier: MIT
// quarnel-mkmap's file opening: the program and the files of its debug information, read whole.
#pragma once

#include "quarnel/elf.h"
#include "quarnel/expected.h"
#include "quarnel/support.h"

#include <elfutils/libdw.h>
#include <libelf.h>

#include <string>
#include <vector>

namespace quarnel::mkmap {

// A program together with the files its debug information is read from, each read whole: libelf
// never maps them itself, so one that shrinks or is replaced while it is read can't end the run
// with SIGBUS.
struct TOpenedProgram {
    TOpenedProgram() = default;
    ~TOpenedProgram();
    TOpenedProgram(const TOpenedProgram&) = delete;
    TOpenedProgram& operator=(const TOpenedProgram&) = delete;

    // The file whose symbol table names routines: the program, unless it lost its full symbol
    // table to strip and the debug file kept it.
    ::Elf* SymbolFile() const;

    elf::TElfFile Program;
    elf::TElfFile DebugFile; // a separate debug file, when the program holds no debug information
    elf::TElfFile AltFile;   // the supplementary file that dwz shares between programs
    ::Dwarf* Dwarf = nullptr;
    ::Dwarf* AltDwarf = nullptr;
    std::vector<std::string> Warnings; // to say on standard error; the map is still made
    bool Decompressed = false; // a debug section was decompressed, rewriting its file's image
};

// Opens the ELF executable or shared object at Path and, when it holds no debug information of
// its own, the separate debug file that its build ID or .gnu_debuglink names, searched by
// elfutils beside the program, in its .debug folder, under /usr/lib/debug and under each of
// DebugDirs; a supplementary file (.gnu_debugaltlink) is found the same way. A file is used only
// when its build ID or CRC matches. Opened.Dwarf stays null when no debug information is found.
// An error when a file can't be read, PROGRAM is not an executable or shared object, or the
// debug information found can't be read by this elfutils; a file other than PROGRAM is named
// with its Role ("its debug file").
TExpected<void> OpenProgram(const std::string& Path, const std::vector<std::string>& DebugDirs,
                            TOpenedProgram& Opened);

// OpenProgram once Opened.Program holds the program. DebugDirs null: no other file is looked
// for, so only the program's own debug information is used.
TExpected<void> OpenProgramImage(const std::string& Path, const std::vector<std::string>* DebugDirs,
                                 TOpenedProgram& Opened);

// The split unit of the skeleton unit Unit, read by libdw from the .dwo file the compiler
// recorded (DW_AT_dwo_name, under DW_AT_comp_dir). False with that file's name in Missing when
// it is not there, is not a regular file, or holds no unit of the skeleton's ID; true with it in
// Found.
bool FindSplitUnit(Dwarf_CU* Unit, Dwarf_Die& Split, std::string& Missing, std::string& Found);

// The warning for the split files in Missing of the program at Path: their names, or that the
// split units are in a .dwp package this elfutils can't read.
std::string MissingSplitWarning(const std::string& Path, const std::vector<std::string>& Missing);

// While it lives, a SIGBUS (a file that libelf or libdw mapped themselves shrank under them)
// ends the process at once with status 1 and "Path: can't read it" on standard error.
class TReadGuard {
  public:
    explicit TReadGuard(const std::string& Path);

  private:
    support::TBusGuard Guard;
};

} // namespace quarnel::mkmap
