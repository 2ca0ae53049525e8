// quarnel-mkmap's file opening: the program and the files of its debug information, read whole.
#pragma once

#include <elfutils/libdw.h>
#include <libelf.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarnel::mkmap {

// A file read whole into memory and libelf's handle on those bytes. libelf never maps the file
// itself, so a file that shrinks or is replaced while it is read can't end the run with SIGBUS.
class TElfImage {
  public:
    TElfImage() = default;
    ~TElfImage();
    TElfImage(const TElfImage&) = delete;
    TElfImage& operator=(const TElfImage&) = delete;

    std::string Path;
    std::vector<char> Bytes;
    ::Elf* Elf = nullptr;
};

// Reads Size bytes of Fd from its start into Bytes. False with a message in Error when reading
// fails, or when the file holds fewer or more bytes than Size (it changed while it was read).
bool ReadWhole(int Fd, std::uint64_t Size, std::vector<char>& Bytes, std::string& Error);

// Opens Path without waiting on a FIFO or device, refuses anything but a regular file, reads
// it whole and starts libelf on the bytes. False with a message (not naming Path) in Error.
bool OpenElfImage(const std::string& Path, TElfImage& Image, std::string& Error);

// Starts libelf on Image.Bytes. False with "it is not an ELF file" in Error when they are not.
bool StartElfImage(TElfImage& Image, std::string& Error);

// A program together with the files its debug information is read from.
struct TOpenedProgram {
    TOpenedProgram() = default;
    ~TOpenedProgram();
    TOpenedProgram(const TOpenedProgram&) = delete;
    TOpenedProgram& operator=(const TOpenedProgram&) = delete;

    // The file whose symbol table names routines: the program, unless it lost its full symbol
    // table to strip and the debug file kept it.
    ::Elf* SymbolFile() const;

    TElfImage Program;
    TElfImage DebugFile; // a separate debug file, when the program holds no debug information
    TElfImage AltFile;   // the supplementary file that dwz shares between programs
    ::Dwarf* Dwarf = nullptr;
    ::Dwarf* AltDwarf = nullptr;
    std::vector<std::string> Warnings; // to say on standard error; the map is still made
};

// Opens the ELF executable or shared object at Path and, when it holds no debug information of
// its own, the separate debug file that its build ID or .gnu_debuglink names, searched by
// elfutils beside the program, in its .debug folder, under /usr/lib/debug and under each of
// DebugDirs; a supplementary file (.gnu_debugaltlink) is found the same way. A file is used only
// when its build ID or CRC matches. Opened.Dwarf stays null when no debug information is found.
// False with a message in Error when a file can't be read, PROGRAM is not an executable or
// shared object, or the debug information found can't be read by this elfutils.
bool OpenProgram(const std::string& Path, const std::vector<std::string>& DebugDirs,
                 TOpenedProgram& Opened, std::string& Error);

// OpenProgram once Opened.Program holds the program's started image. DebugDirs null: no other
// file is looked for, so only the program's own debug information is used.
bool OpenProgramImage(const std::string& Path, const std::vector<std::string>* DebugDirs,
                      TOpenedProgram& Opened, std::string& Error);

// The split unit of the skeleton unit Unit, read by libdw from the .dwo file the compiler
// recorded (DW_AT_dwo_name, under DW_AT_comp_dir). False with that file's name in Missing when
// it is not there, is not a regular file, or holds no unit of the skeleton's ID.
bool FindSplitUnit(Dwarf_CU* Unit, Dwarf_Die& Split, std::string& Missing);

// The warning for the split files in Missing of the program at Path: their names, or that the
// split units are in a .dwp package this elfutils can't read.
std::string MissingSplitWarning(const std::string& Path, const std::vector<std::string>& Missing);

// While it lives, a SIGBUS (a file that libelf or libdw mapped themselves shrank under them)
// ends the process at once with status 1 and "Path: can't read it" on standard error.
class TReadGuard {
  public:
    explicit TReadGuard(const std::string& Path);
    ~TReadGuard();
    TReadGuard(const TReadGuard&) = delete;
    TReadGuard& operator=(const TReadGuard&) = delete;
};

} // namespace quarnel::mkmap
