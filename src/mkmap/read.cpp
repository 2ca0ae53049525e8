// Reads code sections, function symbols, subprograms and line tables of an ELF program.
#include "mkmap/mkmap.h"
#include "mkmap/open.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>
#include <libelf.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace quarnel::mkmap {

namespace {

std::string Demangled(const char* Name) {
    if (std::strncmp(Name, "_Z", 2) != 0) return Name;
    int Status = 0;
    char* Readable = abi::__cxa_demangle(Name, nullptr, nullptr, &Status);
    if (Status != 0 || Readable == nullptr) return Name;
    std::string Result(Readable);
    std::free(Readable);
    return Result;
}

std::string RoutineName(const char* Name, const TReadOptions& Options) {
    if (Name == nullptr) return {};
    return Options.Demangle ? Demangled(Name) : std::string(Name);
}

bool ReadSections(Elf* File, TProgramCode& Code, std::string& Error) {
    std::size_t NameSection = 0;
    if (elf_getshdrstrndx(File, &NameSection) != 0) {
        Error = std::string("can't read its section headers: ") + elf_errmsg(-1);
        return false;
    }
    for (Elf_Scn* Section = elf_nextscn(File, nullptr); Section != nullptr;
         Section = elf_nextscn(File, Section)) {
        GElf_Shdr Header;
        if (gelf_getshdr(Section, &Header) == nullptr) {
            Error = std::string("can't read a section header: ") + elf_errmsg(-1);
            return false;
        }
        if ((Header.sh_flags & SHF_ALLOC) != 0 && (Header.sh_flags & SHF_EXECINSTR) != 0 &&
            Header.sh_type != SHT_NOBITS && Header.sh_size != 0)
            Code.CodeSections.push_back({Header.sh_addr, Header.sh_addr + Header.sh_size});
    }
    // A file without section headers still has its executable segments.
    if (Code.CodeSections.empty()) {
        std::size_t Count = 0;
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

// A mangled C++ name that is not a compiler's clone (those carry a suffix such as
// ".constprop.0").
bool IsPlainLinkageName(const char* Name) {
    return std::strncmp(Name, "_Z", 2) == 0 && std::strchr(Name, '.') == nullptr;
}

// Mangled names of function symbols by address; the debug information leaves out the linkage
// names of routines with internal linkage, and these stand in for them.
using TLinkageNames = std::unordered_map<std::uint64_t, std::string>;

// Function symbols of the full symbol table, or of the dynamic one when it was stripped.
void ReadSymbols(Elf* File, const TReadOptions& Options, TProgramCode& Code,
                 TLinkageNames& LinkageNames) {
    Elf_Scn* Table = nullptr;
    for (GElf_Word Wanted : {SHT_SYMTAB, SHT_DYNSYM}) {
        for (Elf_Scn* Section = elf_nextscn(File, nullptr); Section != nullptr && Table == nullptr;
             Section = elf_nextscn(File, Section)) {
            GElf_Shdr Header;
            if (gelf_getshdr(Section, &Header) != nullptr && Header.sh_type == Wanted)
                Table = Section;
        }
        if (Table != nullptr) break;
    }
    if (Table == nullptr) return;
    GElf_Shdr Header;
    Elf_Data* Data = elf_getdata(Table, nullptr);
    if (gelf_getshdr(Table, &Header) == nullptr || Data == nullptr || Header.sh_entsize == 0)
        return;
    const std::size_t Count = Header.sh_size / Header.sh_entsize;
    for (std::size_t I = 0; I < Count; ++I) {
        GElf_Sym Symbol;
        if (gelf_getsym(Data, static_cast<int>(I), &Symbol) == nullptr) continue;
        const int Type = GELF_ST_TYPE(Symbol.st_info);
        if (Type != STT_FUNC && Type != STT_GNU_IFUNC) continue;
        if (Symbol.st_shndx == SHN_UNDEF || Symbol.st_shndx == SHN_ABS) continue;
        const char* Name = elf_strptr(File, Header.sh_link, Symbol.st_name);
        if (Name != nullptr && IsPlainLinkageName(Name))
            LinkageNames.try_emplace(Symbol.st_value, Name);
        TRoutineRange Range;
        Range.Start = Symbol.st_value;
        Range.End = Symbol.st_value + Symbol.st_size;
        Range.Name = RoutineName(Name != nullptr && *Name != '\0' ? Name : nullptr, Options);
        Range.Source =
            Symbol.st_size != 0 ? TRoutineSource::SizedSymbol : TRoutineSource::SizelessSymbol;
        Code.Routines.push_back(std::move(Range));
    }
}

// A string attribute of Die, looked up through the declaration or abstract instance it refers
// to (so that a clone gets the name of the routine it was made from).
const char* StringAttribute(Dwarf_Die* Die, unsigned Attribute) {
    Dwarf_Attribute Storage;
    Dwarf_Attribute* Found = dwarf_attr_integrate(Die, Attribute, &Storage);
    return Found != nullptr ? dwarf_formstring(Found) : nullptr;
}

class TDebugReader {
  public:
    TDebugReader(const TReadOptions& Options, TProgramCode& Code, const TLinkageNames& LinkageNames)
        : Options(Options), Code(Code), LinkageNames(LinkageNames) {}

    bool ReadUnits(Dwarf* Debug, std::string& Error) {
        Dwarf_CU* Unit = nullptr;
        for (;;) {
            Dwarf_CU* Next = nullptr;
            Dwarf_Half Version = 0;
            std::uint8_t Type = 0;
            Dwarf_Die UnitDie;
            // No sub DIE is asked for: a skeleton's split file is looked up by FindSplitUnit.
            int Got = dwarf_get_units(Debug, Unit, &Next, &Version, &Type, &UnitDie, nullptr);
            if (Got == 1) return true;
            if (Got != 0) return Fail("its debug information can't be read", Error);
            Unit = Next;
            if (Type == DW_UT_type || Type == DW_UT_split_type) continue;
            // A skeleton holds the line table; its routines are in its split unit.
            Dwarf_Die Root = UnitDie;
            if (Type == DW_UT_skeleton) {
                if (!ReadLines(&UnitDie, Error)) return false;
                std::string Missing;
                if (!FindSplitUnit(Unit, Root, Missing)) {
                    MissingSplitFiles.push_back(std::move(Missing));
                    continue;
                }
            } else if (dwarf_tag(&UnitDie) != DW_TAG_compile_unit &&
                       dwarf_tag(&UnitDie) != DW_TAG_partial_unit) {
                continue;
            } else if (!ReadLines(&UnitDie, Error)) {
                return false;
            }
            Dwarf_Die Child;
            int Children = dwarf_child(&Root, &Child);
            if (Children < 0) return Fail("a compilation unit can't be read", Error);
            if (Children == 0 && !ReadSubprograms(&Child, Error)) return false;
        }
    }

    // The split files named by skeleton units that could not be read.
    std::vector<std::string> MissingSplitFiles;

  private:
    static bool Fail(const char* What, std::string& Error) {
        Error = std::string(What) + ": " + dwarf_errmsg(-1);
        return false;
    }

    // The full name of a line table's file, as addr2line shows it: relative names are taken
    // from the compilation directory.
    std::uint32_t FileOf(const char* Name, const char* CompDir) {
        auto Known = FilesOfUnit.find(Name);
        if (Known != FilesOfUnit.end()) return Known->second;
        std::string Full;
        if (Name != nullptr) {
            Full = Name;
            if (Name[0] != '/' && CompDir != nullptr && CompDir[0] != '\0') {
                Full = CompDir;
                if (Full.back() != '/') Full.push_back('/');
                Full += Name;
            }
        }
        auto [Entry, Added] =
            FileIndex.try_emplace(Full, static_cast<std::uint32_t>(Code.Files.size()));
        if (Added) Code.Files.push_back(Full);
        FilesOfUnit.emplace(Name, Entry->second);
        return Entry->second;
    }

    bool ReadLines(Dwarf_Die* UnitDie, std::string& Error) {
        if (!dwarf_hasattr(UnitDie, DW_AT_stmt_list)) return true;
        Dwarf_Lines* Lines = nullptr;
        std::size_t Count = 0;
        if (dwarf_getsrclines(UnitDie, &Lines, &Count) != 0)
            return Fail("a line table can't be read", Error);
        const char* CompDir =
            dwarf_formstring(dwarf_attr(UnitDie, DW_AT_comp_dir, &CompDirStorage));
        FilesOfUnit.clear();
        if (!ReadUnitRanges(UnitDie, Error)) return false;
        // Lines come sorted by address, each sequence closed by an end-of-sequence row; a
        // row's code reaches to the next row of its sequence. Sorting puts a sequence's end
        // before a row at the same address, so a row left over at a sequence's end looks as
        // though it reached to the next sequence: the unit's own ranges cut it back.
        Dwarf_Line* Line = Count != 0 ? dwarf_onesrcline(Lines, 0) : nullptr;
        for (std::size_t I = 0; I + 1 < Count; ++I) {
            Dwarf_Line* Following = dwarf_onesrcline(Lines, I + 1);
            bool Ends = false;
            Dwarf_Addr Start = 0, End = 0;
            int Number = 0;
            if (Line == nullptr || Following == nullptr ||
                dwarf_lineendsequence(Line, &Ends) != 0 || dwarf_lineaddr(Line, &Start) != 0 ||
                dwarf_lineaddr(Following, &End) != 0 || dwarf_lineno(Line, &Number) != 0)
                return Fail("a line table row can't be read", Error);
            if (!Ends && End > Start && ClipToUnit(Start, End)) {
                TLineRow Row;
                Row.Start = Start;
                Row.End = End;
                Row.File = FileOf(dwarf_linesrc(Line, nullptr, nullptr), CompDir);
                Row.Line = static_cast<std::uint32_t>(Number);
                Code.Rows.push_back(Row);
            }
            Line = Following;
        }
        return true;
    }

    bool ReadUnitRanges(Dwarf_Die* UnitDie, std::string& Error) {
        UnitRanges.clear();
        Dwarf_Addr Base = 0, Start = 0, End = 0;
        for (ptrdiff_t Offset = dwarf_ranges(UnitDie, 0, &Base, &Start, &End); Offset != 0;
             Offset = dwarf_ranges(UnitDie, Offset, &Base, &Start, &End)) {
            if (Offset < 0) return Fail("a compilation unit's address ranges can't be read", Error);
            if (End > Start) UnitRanges.push_back({Start, End});
        }
        std::sort(UnitRanges.begin(), UnitRanges.end(),
                  [](const TCodeSection& A, const TCodeSection& B) { return A.Start < B.Start; });
        return true;
    }

    // Cuts a row to the unit range its start lies in; false when it lies in none. A unit that
    // states no ranges leaves its rows as they are.
    bool ClipToUnit(Dwarf_Addr Start, Dwarf_Addr& End) const {
        if (UnitRanges.empty()) return true;
        auto After = std::upper_bound(
            UnitRanges.begin(), UnitRanges.end(), Start,
            [](Dwarf_Addr Value, const TCodeSection& R) { return Value < R.Start; });
        if (After == UnitRanges.begin()) return false;
        const TCodeSection& Range = *(After - 1);
        if (Start >= Range.End) return false;
        End = std::min<Dwarf_Addr>(End, Range.End);
        return true;
    }

    // Walks Die and its siblings, and everything below them, for subprograms with code.
    bool ReadSubprograms(Dwarf_Die* First, std::string& Error) {
        Dwarf_Die Die = *First;
        for (;;) {
            const int Tag = dwarf_tag(&Die);
            if (Tag == DW_TAG_subprogram && !AddSubprogram(&Die, Error)) return false;
            // Inlined copies are not routines of their own, and parameters, variables and
            // enumerations hold no routines; everything else may, nested functions included.
            if (dwarf_haschildren(&Die) && Tag != DW_TAG_inlined_subroutine &&
                Tag != DW_TAG_formal_parameter && Tag != DW_TAG_variable &&
                Tag != DW_TAG_enumeration_type) {
                Dwarf_Die Child;
                int Got = dwarf_child(&Die, &Child);
                if (Got < 0) return Fail("a debug information entry can't be read", Error);
                if (Got == 0 && !ReadSubprograms(&Child, Error)) return false;
            }
            int Got = dwarf_siblingof(&Die, &Die);
            if (Got < 0) return Fail("a debug information entry can't be read", Error);
            if (Got != 0) return true;
        }
    }

    // The name addr2line shows for a subprogram: its linkage name, else its name. Where the
    // debug information leaves the linkage name out, a mangled symbol at one of the routine's
    // starts supplies it.
    const char* SubprogramName(Dwarf_Die* Die, std::size_t FirstRange) const {
        for (unsigned Attribute : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name})
            if (const char* Name = StringAttribute(Die, Attribute)) return Name;
        for (std::size_t I = FirstRange; I < Code.Routines.size(); ++I) {
            auto Symbol = LinkageNames.find(Code.Routines[I].Start);
            if (Symbol != LinkageNames.end()) return Symbol->second.c_str();
        }
        return StringAttribute(Die, DW_AT_name);
    }

    bool AddSubprogram(Dwarf_Die* Die, std::string& Error) {
        Dwarf_Addr Base = 0, Start = 0, End = 0;
        const std::size_t FirstRange = Code.Routines.size();
        for (ptrdiff_t Offset = dwarf_ranges(Die, 0, &Base, &Start, &End); Offset != 0;
             Offset = dwarf_ranges(Die, Offset, &Base, &Start, &End)) {
            if (Offset < 0) return Fail("a routine's address ranges can't be read", Error);
            if (End <= Start) continue;
            TRoutineRange Range;
            Range.Start = Start;
            Range.End = End;
            Range.Source = TRoutineSource::DebugInfo;
            Code.Routines.push_back(std::move(Range));
        }
        if (Code.Routines.size() == FirstRange) return true;
        const std::string Name = RoutineName(SubprogramName(Die, FirstRange), Options);
        for (std::size_t I = FirstRange; I < Code.Routines.size(); ++I)
            Code.Routines[I].Name = Name;
        return true;
    }

    const TReadOptions& Options;
    TProgramCode& Code;
    const TLinkageNames& LinkageNames;
    std::vector<TCodeSection> UnitRanges;
    Dwarf_Attribute CompDirStorage{};
    std::unordered_map<std::string, std::uint32_t> FileIndex;
    std::unordered_map<const char*, std::uint32_t> FilesOfUnit;
};

} // namespace

bool ReadProgram(const std::string& Path, const TReadOptions& Options, TProgramCode& Code,
                 std::string& Error) {
    Code = {};
    TReadGuard Guard(Path);
    TOpenedProgram Opened;
    if (!OpenProgram(Path, Options.DebugDirs, Opened, Error)) return false;
    Code.Warnings = Opened.Warnings;
    if (!ReadSections(Opened.Program.Elf, Code, Error)) return false;
    TLinkageNames LinkageNames;
    ReadSymbols(Opened.SymbolFile(), Options, Code, LinkageNames);
    if (Opened.Dwarf != nullptr) {
        TDebugReader Reader(Options, Code, LinkageNames);
        if (!Reader.ReadUnits(Opened.Dwarf, Error)) return false;
        if (!Reader.MissingSplitFiles.empty())
            Code.Warnings.push_back(MissingSplitWarning(Path, Reader.MissingSplitFiles));
    }
    Code.HasDebugInfo = Opened.Dwarf != nullptr;
    return true;
}

} // namespace quarnel::mkmap
