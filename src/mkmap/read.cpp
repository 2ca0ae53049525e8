// SPDX-License-Identifier: MIT
// Reads code sections, function symbols, subprograms and line tables of an ELF program.
#include "names.h"
#include "open.h"
#include "quarnel/elf.h"
#include "quarnel/mkmap.h"
#include "threads.h"
#include "walk.h"

#include <gelf.h>
#include <libelf.h>

#include <string>
#include <vector>

namespace quarnel::mkmap {

namespace {

// Fills Code.CodeSections with half-open address ranges: a section at 0x1000 of 0x200 bytes gives
// {0x1000, 0x1200}. False, with Error set, when the section headers can't be read. Finding no code
// at all is not an error: the list just stays empty.
bool ReadSections(Elf* File, TProgramCode& Code, TError& Error) {
    std::size_t NameSection = 0;
    if (elf_getshdrstrndx(File, &NameSection) != 0) {
        Error = ReasonError("", "can't read its section headers", elf_errmsg(-1));
        return false;
    }
    for (Elf_Scn* Section = elf_nextscn(File, nullptr); Section != nullptr;
         Section = elf_nextscn(File, Section)) {
        GElf_Shdr Header;
        if (gelf_getshdr(Section, &Header) == nullptr) {
            Error = ReasonError("", "can't read a section header", elf_errmsg(-1));
            return false;
        }
        // Code must be loaded and executable. SHT_NOBITS sections have no bytes in the file, and
        // an empty one would give a range that covers nothing.
        if ((Header.sh_flags & SHF_ALLOC) != 0 && (Header.sh_flags & SHF_EXECINSTR) != 0 &&
            Header.sh_type != SHT_NOBITS && Header.sh_size != 0)
            Code.CodeSections.push_back({Header.sh_addr, Header.sh_addr + Header.sh_size});
    }
    // A file without section headers still has its executable segments.
    if (Code.CodeSections.empty()) {
        // Also reached when there are sections but none of them passed the test above. A segment
        // is coarser than a section: its range may take in read-only data or headers next to the
        // code.
        std::size_t Count = 0;
        // Unreadable program headers count as none, so the map is still made, from symbols and
        // debug information.
        if (elf_getphdrnum(File, &Count) != 0) Count = 0;
        for (std::size_t I = 0; I < Count; ++I) {
            GElf_Phdr Header;
            if (gelf_getphdr(File, static_cast<int>(I), &Header) == nullptr) continue;
            if (Header.p_type == PT_LOAD && (Header.p_flags & PF_X) != 0 && Header.p_memsz != 0)
                Code.CodeSections.push_back({Header.p_vaddr, Header.p_vaddr + Header.p_memsz});
        }
    }
    return true;
}

// Function symbols of Tables: for a map with debug information, the full symbol table, or the
// dynamic one when it was stripped.
void ReadSymbols(Elf* File, elf::TSymbolTables Tables, const TReadOptions& Options,
                 TProgramCode& Code, TSymbolsByStart& SymbolsByStart) {
    elf::ForEachFunctionSymbol(File, Tables,
                               [&](const elf::TFunctionSymbol& Symbol) {
                                   if (Symbol.Absolute) return;
                                   const bool Named = Symbol.Name[0] != '\0';
                                   // try_emplace keeps the first name met at an address. Later
                                   // aliases there don't replace it, but each still adds its own
                                   // range to Code.Routines.
                                   if (Named) SymbolsByStart.try_emplace(Symbol.Value, Symbol.Name);
                                   TRoutineRange Range;
                                   Range.Start = Symbol.Value;
                                   // A symbol at 0x1000 of size 0x20 ends at 0x1020. One of size 0
                                   // ends where it starts, so its End says nothing of the
                                   // routine's length; Source marks it for that reason.
                                   Range.End = Symbol.Value + Symbol.Size;
                                   Range.Name = RoutineName(Named ? Symbol.Name : nullptr, Options);
                                   Range.Source = Symbol.Size != 0 ? TRoutineSource::SizedSymbol
                                                                   : TRoutineSource::SizelessSymbol;
                                   Code.Routines.push_back(std::move(Range));
                               });
}

// Reads what a map needs from a program opened with its debug information; Path names it in
// warnings.
bool ReadOpened(const std::string& Path, TOpenedProgram& Opened, const TReadOptions& Options,
                TProgramCode& Code, TError& Error) {
    Code.Warnings = Opened.Warnings;
    // A debug file without debug information is listed too: OpenProgramImage then drops its Dwarf
    // but keeps the file, whose symbol table may still name the routines.
    if (!Opened.DebugFile.Path().empty())
        Code.InputFiles.push_back({"the debug file of " + Path, Opened.DebugFile.Path()});
    if (!Opened.AltFile.Path().empty())
        Code.InputFiles.push_back(
            {"the supplementary debug file of " + Path, Opened.AltFile.Path()});
    // Sections come from the program even when symbols come from its debug file, where code
    // sections usually have no bytes and would be skipped.
    if (!ReadSections(Opened.Program.Get(), Code, Error)) return false;
    TSymbolsByStart SymbolsByStart;
    // Must come before the units are read: both ways of reading them are handed SymbolsByStart.
    ReadSymbols(Opened.SymbolFile(), elf::TSymbolTables::FullElseDynamic, Options, Code,
                SymbolsByStart);
    if (Opened.Dwarf != nullptr) {
        TSplitFilesSeen Split;
        // Stays true when ReadUnitsInParallel leaves the units to the reader below, which then
        // supplies both lists of Split.
        bool Serial = true;
        if (!ReadUnitsInParallel(Opened, Options, SymbolsByStart, Code, Split, Error, Serial))
            return false;
        if (Serial) {
            TDebugReader Reader(Options, Code, SymbolsByStart);
            TDebugReader::TUnitCursor Cursor;
            if (!Reader.ReadUnits(Opened.Dwarf, Error, Cursor)) return false;
            Split.Missing = std::move(Reader.MissingSplitFiles);
            Split.Found = std::move(Reader.SplitFiles);
        }
        if (!Split.Missing.empty())
            Code.Warnings.push_back(MissingSplitWarning(Path, Split.Missing));
        for (std::string& Found : Split.Found)
            Code.InputFiles.push_back({"a split debug file of " + Path, std::move(Found)});
    }
    // Tells that debug information was opened, not that it described any routine.
    Code.HasDebugInfo = Opened.Dwarf != nullptr;
    const std::vector<unsigned char> Id = elf::BuildIdBytes(Opened.Program.Get());
    Code.BuildId.assign(Id.begin(), Id.end());
    return true;
}

} // namespace

TExpected<TProgramCode> ReadProgram(const std::string& Path, const TReadOptions& Options) {
    // Declared first, so it outlives Opened. The program is read whole into memory, but libdw
    // opens split files itself, and one of those may shrink while it is read.
    TReadGuard Guard(Path);
    TOpenedProgram Opened;
    if (TExpected<void> Open = OpenProgram(Path, Options.DebugDirs, Opened); !Open)
        return Open.TakeError();
    TProgramCode Code;
    TError Error;
    if (!ReadOpened(Path, Opened, Options, Code, Error)) return Error;
    return Code;
}

// Works from the program file alone: no debug file is searched for and no DWARF is read, so
// Options.DebugDirs has no effect here.
TExpected<TProgramCode> ReadSymbolTable(const std::string& Path, const TReadOptions& Options) {
    TReadGuard Guard(Path);
    TExpected<elf::TElfFile> Program = elf::OpenElf(Path, elf::TReading::Whole);
    if (!Program) return Program.TakeError();
    GElf_Ehdr Header;
    if (gelf_getehdr(Program->Get(), &Header) == nullptr)
        return ReasonError("", "its ELF header can't be read", elf_errmsg(-1));
    // A relocatable object is refused: its sections have no addresses yet, so their ranges would
    // all start at 0 and overlap.
    if (Header.e_type != ET_EXEC && Header.e_type != ET_DYN)
        return TextError("", "it is not an executable or a shared object");
    TProgramCode Code;
    TError Error;
    if (!ReadSections(Program->Get(), Code, Error)) return Error;
    TSymbolsByStart SymbolsByStart;
    ReadSymbols(Program->Get(), elf::TSymbolTables::Every, Options, Code, SymbolsByStart);
    Code.SymbolTableOnly = true;
    const std::vector<unsigned char> Id = elf::BuildIdBytes(Program->Get());
    Code.BuildId.assign(Id.begin(), Id.end());
    return Code;
}

TExpected<TProgramCode> ReadProgramImage(const char* Image, std::size_t Size,
                                         const TReadOptions& Options) {
    TOpenedProgram Opened;
    // The bytes are copied, so decompressing a debug section rewrites the copy and not the
    // caller's Image.
    TExpected<elf::TElfFile> Program = elf::ElfOfBytes(std::vector<char>(Image, Image + Size));
    if (!Program) return Program.TakeError();
    Opened.Program = std::move(*Program);
    // With null DebugDirs no debug file is looked for, and an image whose debug information needs
    // a supplementary file ends in an error here. The empty path leaves the program unnamed in
    // messages.
    if (TExpected<void> Open = OpenProgramImage("", nullptr, Opened); !Open)
        return Open.TakeError();
    TProgramCode Code;
    TError Error;
    if (!ReadOpened("", Opened, Options, Code, Error)) return Error;
    return Code;
}

} // namespace quarnel::mkmap
