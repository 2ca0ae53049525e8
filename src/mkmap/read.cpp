// SPDX-License-Identifier: MIT
// Reads code sections, function symbols, subprograms and line tables of an ELF program.
#include "open.h"
#include "quarnel/chains.h"
#include "quarnel/elf.h"
#include "quarnel/mkmap.h"
#include "quarnel/support.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>
#include <libelf.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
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

// The name a map shows, in 255 bytes: a linkage name, which scripts match, its first 255; a
// demangled one shortened where a reader still reads it. Cut here, a routine of many ranges
// does not copy a long name into each of them.
std::string RoutineName(const char* Name, const TReadOptions& Options) {
    if (Name == nullptr) return {};
    if (Options.Demangle) return ShortenDemangled(Demangled(Name), ShortText::MaxLength);
    std::string Shown(Name);
    if (Shown.size() > ShortText::MaxLength) Shown.resize(ShortText::MaxLength);
    return Shown;
}

bool IsIdentifierByte(char Byte) {
    return (Byte >= 'a' && Byte <= 'z') || (Byte >= 'A' && Byte <= 'Z') ||
           (Byte >= '0' && Byte <= '9') || Byte == '_';
}

// The bytes from At that name an operator after the word "operator" there ("<<", "()", "->*"),
// which brackets must not be counted in; 0 when no such word begins at At.
std::size_t OperatorLength(std::string_view Name, std::size_t At) {
    constexpr std::string_view Word = "operator";
    if (Name.substr(At, Word.size()) != Word || (At > 0 && IsIdentifierByte(Name[At - 1])))
        return 0;
    std::size_t End = At + Word.size();
    if (End < Name.size() && IsIdentifierByte(Name[End])) return 0; // "operators", say
    const std::string_view Rest = Name.substr(End);
    if (Rest.starts_with("()") || Rest.starts_with("[]")) return End + 2 - At;
    while (End < Name.size() &&
           std::string_view("<>=!+-*/%^&|~,").find(Name[End]) != std::string_view::npos)
        ++End;
    return End - At;
}

// The template argument lists of Name, each as the positions of its '<' and '>', with their
// depth (1 for the outermost); brackets of operator names are not counted.
struct TAngles {
    std::size_t Open, Close, Depth;
};
std::vector<TAngles> AngleGroups(std::string_view Name) {
    std::vector<TAngles> Groups;
    std::vector<std::size_t> Opened;
    for (std::size_t I = 0; I < Name.size(); ++I) {
        if (const std::size_t Operator = OperatorLength(Name, I); Operator != 0) {
            I += Operator - 1;
        } else if (Name[I] == '<') {
            Opened.push_back(I);
        } else if (Name[I] == '>' && !Opened.empty()) {
            Groups.push_back({Opened.back(), I, Opened.size()});
            Opened.pop_back();
        }
    }
    return Groups;
}

// Whether Tail, what follows a parameter list, is only its qualifiers (" const &", say).
bool OnlyQualifiers(std::string_view Tail) {
    while (!Tail.empty()) {
        const std::size_t Start = Tail.find_first_not_of(' ');
        if (Start == std::string_view::npos) return true;
        Tail.remove_prefix(Start);
        const std::string_view Word = Tail.substr(0, Tail.find(' '));
        if (Word != "const" && Word != "volatile" && Word != "&" && Word != "&&" &&
            Word != "noexcept" && Word != "transaction_safe")
            return false;
        Tail.remove_prefix(Word.size());
    }
    return true;
}

} // namespace

std::string ShortenDemangled(std::string Name, std::size_t Limit) {
    if (Name.size() <= Limit) return Name;
    // The parameter list is the last group in parentheses; what follows it up to a clone's
    // suffix are its qualifiers.
    if (const std::size_t Close = Name.rfind(')'); Close != std::string::npos) {
        std::size_t Open = Close;
        for (std::size_t Depth = 0; Open != std::string::npos; --Open) {
            Depth += Name[Open] == ')' ? 1 : 0;
            Depth -= Name[Open] == '(' ? 1 : 0;
            if (Depth == 0) break;
        }
        const std::size_t Clone = std::min(Name.find(" [clone ", Close), Name.size());
        if (Open != std::string::npos && Open > 0 &&
            OnlyQualifiers(std::string_view(Name).substr(Close + 1, Clone - Close - 1)))
            Name.erase(Open, Clone - Open);
    }
    // Template arguments, one depth at a time from the innermost, the last list first; each
    // pass finds the lists anew, since writing a list shorter moves those that hold it.
    constexpr std::string_view Elided = "...";
    for (;;) {
        if (Name.size() <= Limit) return Name;
        std::vector<TAngles> Groups = AngleGroups(Name);
        std::size_t Deepest = 0;
        for (const TAngles& G : Groups)
            if (G.Close - G.Open - 1 > Elided.size()) Deepest = std::max(Deepest, G.Depth);
        if (Deepest == 0) break;
        // Lists of one depth don't hold each other: the later ones are written first, so the
        // positions of those before them stay.
        for (auto G = Groups.rbegin(); G != Groups.rend() && Name.size() > Limit; ++G)
            if (G->Depth == Deepest && G->Close - G->Open - 1 > Elided.size())
                Name.replace(G->Open + 1, G->Close - G->Open - 1, Elided);
    }
    Name.resize(Limit);
    return Name;
}

namespace {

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

// The first function symbol at each address, by address. Where the debug information gives a
// routine of a language with mangled names no linkage name, addr2line names it after the symbol
// at its first address, a compiler's copy with its suffix ("f(int) [clone .isra.0]").
using TSymbolsByStart = std::unordered_map<std::uint64_t, std::string>;

// Function symbols of the full symbol table, or of the dynamic one when it was stripped.
void ReadSymbols(Elf* File, const TReadOptions& Options, TProgramCode& Code,
                 TSymbolsByStart& SymbolsByStart) {
    elf::ForEachFunctionSymbol(File, elf::TSymbolTables::FullElseDynamic,
                               [&](const elf::TFunctionSymbol& Symbol) {
                                   if (Symbol.Absolute) return;
                                   const bool Named = Symbol.Name[0] != '\0';
                                   if (Named) SymbolsByStart.try_emplace(Symbol.Value, Symbol.Name);
                                   TRoutineRange Range;
                                   Range.Start = Symbol.Value;
                                   Range.End = Symbol.Value + Symbol.Size;
                                   Range.Name = RoutineName(Named ? Symbol.Name : nullptr, Options);
                                   Range.Source = Symbol.Size != 0 ? TRoutineSource::SizedSymbol
                                                                   : TRoutineSource::SizelessSymbol;
                                   Code.Routines.push_back(std::move(Range));
                               });
}

// A string attribute of Die, looked up through the declaration or abstract instance it refers
// to (so that a clone or an inlined copy gets the name of the routine it was made from).
const char* StringAttribute(Dwarf_Die* Die, unsigned Attribute) {
    Dwarf_Attribute Storage;
    Dwarf_Attribute* Found = dwarf_attr_integrate(Die, Attribute, &Storage);
    return Found != nullptr ? dwarf_formstring(Found) : nullptr;
}

// Languages whose routines are known by their plain names, as addr2line tells them apart; the
// others mangle them.
bool HasPlainNames(int Language) {
    switch (Language) {
    case DW_LANG_C89:
    case DW_LANG_C:
    case DW_LANG_C99:
    case DW_LANG_C11:
    case DW_LANG_Ada83:
    case DW_LANG_Ada95:
    case DW_LANG_Cobol74:
    case DW_LANG_Cobol85:
    case DW_LANG_Fortran77:
    case DW_LANG_Pascal83:
    case DW_LANG_PLI:
    case DW_LANG_UPC:
    case DW_LANG_Mips_Assembler:
        return true;
    default:
        return false;
    }
}

// Where the attributes of one entry end. libdw can step to an entry's sibling only by reading
// the entry's whole subtree again (or by a sibling attribute, which may point anywhere), so a
// walk built on it costs the square of the nesting; this lets the walk read each entry once.
struct TAttributeEnd {
    const unsigned char* End;   // beyond the last attribute value seen so far
    const unsigned char* Limit; // the end of the unit
    std::uint8_t AddressSize, OffsetSize;
    std::uint16_t Version;
    bool Failed;
};

int NoteAttributeEnd(Dwarf_Attribute* Attribute, void* Argument) {
    TAttributeEnd& State = *static_cast<TAttributeEnd*>(Argument);
    const unsigned char* At = Attribute->valp;
    if (Attribute->form != DW_FORM_implicit_const && (At < State.End || At > State.Limit)) {
        State.Failed = true;
        return DWARF_CB_ABORT;
    }
    std::size_t Length = 0;
    switch (Attribute->form) {
    case DW_FORM_implicit_const: // kept in the abbreviation, not in the entry
        return DWARF_CB_OK;
    case DW_FORM_flag_present:
        break;
    case DW_FORM_addr:
        Length = State.AddressSize;
        break;
    case DW_FORM_data1:
    case DW_FORM_ref1:
    case DW_FORM_flag:
    case DW_FORM_strx1:
    case DW_FORM_addrx1:
        Length = 1;
        break;
    case DW_FORM_data2:
    case DW_FORM_ref2:
    case DW_FORM_strx2:
    case DW_FORM_addrx2:
        Length = 2;
        break;
    case DW_FORM_strx3:
    case DW_FORM_addrx3:
        Length = 3;
        break;
    case DW_FORM_data4:
    case DW_FORM_ref4:
    case DW_FORM_ref_sup4:
    case DW_FORM_strx4:
    case DW_FORM_addrx4:
        Length = 4;
        break;
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8:
    case DW_FORM_ref_sup8:
        Length = 8;
        break;
    case DW_FORM_data16:
        Length = 16;
        break;
    case DW_FORM_strp:
    case DW_FORM_line_strp:
    case DW_FORM_sec_offset:
    case DW_FORM_strp_sup:
    case DW_FORM_GNU_ref_alt:
    case DW_FORM_GNU_strp_alt:
        Length = State.OffsetSize;
        break;
    case DW_FORM_ref_addr:
        Length = State.Version == 2 ? State.AddressSize : State.OffsetSize;
        break;
    case DW_FORM_udata:
    case DW_FORM_sdata:
    case DW_FORM_ref_udata:
    case DW_FORM_strx:
    case DW_FORM_addrx:
    case DW_FORM_loclistx:
    case DW_FORM_rnglistx:
    case DW_FORM_GNU_addr_index:
    case DW_FORM_GNU_str_index: {
        const unsigned char* After = At;
        if (!support::SkipLeb128(After, State.Limit)) State.Failed = true;
        Length = static_cast<std::size_t>(After - At);
        break;
    }
    case DW_FORM_string: {
        const void* Zero = std::memchr(At, 0, static_cast<std::size_t>(State.Limit - At));
        if (Zero == nullptr)
            State.Failed = true;
        else
            Length = static_cast<std::size_t>(static_cast<const unsigned char*>(Zero) - At) + 1;
        break;
    }
    case DW_FORM_block1:
    case DW_FORM_block2:
    case DW_FORM_block4:
    case DW_FORM_block:
    case DW_FORM_exprloc: {
        Dwarf_Block Block;
        if (dwarf_formblock(Attribute, &Block) != 0)
            State.Failed = true;
        else
            Length = static_cast<std::size_t>(Block.data + Block.length - At);
        break;
    }
    default: // DW_FORM_indirect and forms of no known size
        State.Failed = true;
        break;
    }
    if (State.Failed || Length > static_cast<std::size_t>(State.Limit - At)) {
        State.Failed = true;
        return DWARF_CB_ABORT;
    }
    State.End = At + Length;
    return DWARF_CB_OK;
}

class TDebugReader {
  public:
    TDebugReader(const TReadOptions& Options, TProgramCode& Code,
                 const TSymbolsByStart& SymbolsByStart)
        : Options(Options), Code(Code), SymbolsByStart(SymbolsByStart) {}

    // Where a walk through the units of one handle stands: the unit read last (null: none)
    // and the number of the next one, counted in the order dwarf_get_units gives them.
    struct TUnitCursor {
        Dwarf_CU* Unit = nullptr;
        std::size_t Index = 0;
    };

    // Reads the units of Debug numbered First up to Last (exclusive), going on from Cursor,
    // which must not stand past First.
    bool ReadUnits(Dwarf* Debug, TError& Error, TUnitCursor& Cursor, std::size_t First = 0,
                   std::size_t Last = static_cast<std::size_t>(-1)) {
        while (Cursor.Index < Last) {
            const std::size_t Index = Cursor.Index;
            Dwarf_CU* Next = nullptr;
            Dwarf_Half Version = 0;
            std::uint8_t Type = 0;
            Dwarf_Die UnitDie;
            // No sub DIE is asked for: a skeleton's split file is looked up by FindSplitUnit.
            int Got =
                dwarf_get_units(Debug, Cursor.Unit, &Next, &Version, &Type, &UnitDie, nullptr);
            if (Got == 1) return true;
            if (Got != 0) return Fail("a compilation unit can't be read", Error);
            Cursor.Unit = Next;
            ++Cursor.Index;
            if (Index < First) continue;
            if (Type == DW_UT_type || Type == DW_UT_split_type) continue;
            // A skeleton holds the line table; its routines are in its split unit.
            Dwarf_Die Root = UnitDie;
            if (Type == DW_UT_skeleton) {
                if (!ReadLines(&UnitDie, Error)) return false;
                std::string Missing, Found;
                if (!FindSplitUnit(Next, Root, Missing, Found)) {
                    MissingSplitFiles.push_back(std::move(Missing));
                    continue;
                }
                SplitFiles.push_back(std::move(Found));
            } else if (dwarf_tag(&UnitDie) != DW_TAG_compile_unit &&
                       dwarf_tag(&UnitDie) != DW_TAG_partial_unit) {
                continue;
            } else if (!ReadLines(&UnitDie, Error)) {
                return false;
            }
            // File numbers of the rows and of the call lines are those of the unit that holds
            // the line table, the skeleton for a split unit.
            Dwarf_Files* Files = nullptr;
            std::size_t FileCount = 0;
            if (dwarf_hasattr(&UnitDie, DW_AT_stmt_list) &&
                dwarf_getsrcfiles(&UnitDie, &Files, &FileCount) != 0)
                return Fail("a line table's files can't be read", Error);
            if (!ReadUnitEntries(&Root, Files, Error)) return false;
        }
        return true;
    }
    // Reads the routines and inlined calls of one unit, whose root entry is Root and whose line
    // table's files are Files (null: none), for the line rows read last. One pass over the
    // unit's entries in the order they are stored: each is read once, sibling attributes are
    // never followed, and the entries still open are kept on the heap, however deep they nest.
    bool ReadUnitEntries(Dwarf_Die* Root, Dwarf_Files* Files, TError& Error) {
        Dwarf* Debug = dwarf_cu_getdwarf(Root->cu);
        const Dwarf_Off UnitOffset = dwarf_dieoffset(Root) - dwarf_cuoffset(Root);
        Dwarf_Off NextUnit = 0;
        Dwarf_Half Version = 0;
        std::uint8_t AddressSize = 0, OffsetSize = 0;
        if (Debug == nullptr ||
            dwarf_next_unit(Debug, UnitOffset, &NextUnit, nullptr, &Version, nullptr, &AddressSize,
                            &OffsetSize, nullptr, nullptr) != 0 ||
            NextUnit <= UnitOffset)
            return Fail("a compilation unit can't be read", Error);
        auto* At = static_cast<const unsigned char*>(Root->addr);
        const unsigned char* UnitEnd = At - dwarf_cuoffset(Root) + (NextUnit - UnitOffset);
        TAttributeEnd Limits{nullptr, UnitEnd, AddressSize, OffsetSize, Version, false};
        PlainNames = HasPlainNames(dwarf_srclang(Root));
        UnitFiles = Files;
        FilesOfUnit.clear();
        UnitCompDir = dwarf_formstring(dwarf_attr(Root, DW_AT_comp_dir, &CompDirStorage));

        // What each open entry means for the entries below it: whether they lie in inlined
        // code and, for the chains, the routine whose code they are, the innermost inlined call
        // that brought it there and how many calls deep that is.
        struct TOpen {
            bool InInlinedCall;
            std::uint32_t Routine;
            std::uint32_t Call;
            std::uint32_t Depth;
        };
        std::vector<TOpen> Open;
        Dwarf_Die Die = *Root;
        TOpen Context{false, NoHolder, NoCallRead, 0};
        const bool Chains = Options.Inlines == TInlines::Chain;
        for (;;) {
            ++Code.EntriesVisited;
            const int Tag = dwarf_tag(&Die);
            const int Children = dwarf_haschildren(&Die);
            if (Tag == DW_TAG_invalid || Children < 0) return Fail("an entry can't be read", Error);
            if (Tag == DW_TAG_subprogram) {
                if (!AddRoutine(&Die, NoCallRead, Error)) return false;
                Context = {false, Chains ? Holder(RoutineShown) : NoHolder, NoCallRead, 0};
            } else if (Tag == DW_TAG_inlined_subroutine) {
                if (Chains) {
                    // Calls nested deeper than a map's chain may be get none: their code shows
                    // its innermost routine only, never a chain with callers left out.
                    std::uint32_t Call = TooDeep;
                    if (Context.Call != TooDeep && Context.Depth < MaxInlineDepth)
                        Call = AddInlineCall(&Die, Context.Routine, Context.Call);
                    if (!AddRoutine(&Die, Call == TooDeep ? NoCallRead : Call, Error)) return false;
                    Context = {true, Holder(RoutineShown), Call, Context.Depth + 1};
                }
                if (Options.Inlines == TInlines::Inner && !AddRoutine(&Die, NoCallRead, Error))
                    return false;
                if (Options.Inlines == TInlines::Outer && !Context.InInlinedCall &&
                    !AddCallRows(&Die, Error))
                    return false;
                Context.InInlinedCall = true;
            }
            TAttributeEnd Entry = Limits;
            Entry.End = At;
            if (!support::SkipLeb128(Entry.End, UnitEnd)) Entry.Failed = true; // its code
            if (Entry.Failed || dwarf_getattrs(&Die, NoteAttributeEnd, &Entry, 0) != 1 ||
                Entry.Failed)
                return Fail("an entry's attributes can't be read", Error);
            At = Entry.End;
            if (Children != 0) Open.push_back(Context);
            // Null entries close the open ones; producers may leave the last ones out.
            for (;;) {
                if (Open.empty() || At >= UnitEnd) return true;
                const unsigned char* After = At;
                std::uint64_t Abbreviation = 0;
                if (!support::ReadUleb128(After, UnitEnd, 64, Abbreviation))
                    return Fail("an entry runs past the end of its unit", Error);
                if (Abbreviation != 0) break;
                At = After;
                Open.pop_back();
            }
            Context = Open.back();
            if (dwarf_die_addr_die(Debug, const_cast<unsigned char*>(At), &Die) == nullptr ||
                Die.cu != Root->cu)
                return Fail("an entry can't be read", Error);
        }
    }

    // The split files named by skeleton units that could not be read.
    std::vector<std::string> MissingSplitFiles;
    // The split files read.
    std::vector<std::string> SplitFiles;

  private:
    static bool Fail(const char* What, TError& Error) {
        std::string Reason = What;
        if (const int Code = dwarf_errno(); Code != 0)
            Reason += std::string(": ") + dwarf_errmsg(Code);
        Error = ReasonError("", "its debug information can't be read", Reason);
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

    bool ReadLines(Dwarf_Die* UnitDie, TError& Error) {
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

    bool ReadUnitRanges(Dwarf_Die* UnitDie, TError& Error) {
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

    // The name addr2line shows for a routine or an inlined call of it: its linkage name; else,
    // in a language that mangles names, the function symbol at its first address; else its name.
    const char* RoutineNameOf(Dwarf_Die* Die, std::uint64_t FirstAddress) const {
        for (unsigned Attribute : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name})
            if (const char* Name = StringAttribute(Die, Attribute)) return Name;
        if (!PlainNames) {
            auto Symbol = SymbolsByStart.find(FirstAddress);
            if (Symbol != SymbolsByStart.end()) return Symbol->second.c_str();
        }
        return StringAttribute(Die, DW_AT_name);
    }

    // Appends the address ranges of Die to Ranges, in the order they are listed.
    static bool ReadRanges(Dwarf_Die* Die, std::vector<TCodeSection>& Ranges, TError& Error) {
        Ranges.clear();
        Dwarf_Addr Base = 0, Start = 0, End = 0;
        for (ptrdiff_t Offset = dwarf_ranges(Die, 0, &Base, &Start, &End); Offset != 0;
             Offset = dwarf_ranges(Die, Offset, &Base, &Start, &End)) {
            if (Offset < 0) return Fail("a routine's address ranges can't be read", Error);
            if (End > Start) Ranges.push_back({Start, End});
        }
        return true;
    }

    // Adds the ranges of the routine or inlined call Die, whose code the inlined call Call (or
    // NoCallRead) brought there, and leaves the name shown for it in RoutineShown.
    bool AddRoutine(Dwarf_Die* Die, std::uint32_t Call, TError& Error) {
        RoutineShown.clear();
        if (!ReadRanges(Die, Ranges, Error)) return false;
        if (Ranges.empty()) return true;
        RoutineShown = RoutineName(RoutineNameOf(Die, Ranges.front().Start), Options);
        for (const TCodeSection& R : Ranges)
            Code.Routines.push_back(
                {R.Start, R.End, RoutineShown, TRoutineSource::DebugInfo, Call});
        return true;
    }

    // The index of Name among the holders' names, added when it is new.
    std::uint32_t Holder(const std::string& Name) {
        auto [Entry, Added] =
            HolderIndex.try_emplace(Name, static_cast<std::uint32_t>(Code.HolderNames.size()));
        if (Added) Code.HolderNames.push_back(Name);
        return Entry->second;
    }

    // Where the inlined call Die is made: its file (into the file names) and its line, 0 where
    // it names none.
    struct TCallSite {
        std::uint32_t File;
        std::uint32_t Line;
    };
    TCallSite CallSite(Dwarf_Die* Die) {
        Dwarf_Attribute Storage;
        Dwarf_Word FileIndex = 0, Line = 0;
        const char* File = nullptr;
        if (UnitFiles != nullptr &&
            dwarf_formudata(dwarf_attr(Die, DW_AT_call_file, &Storage), &FileIndex) == 0)
            File = dwarf_filesrc(UnitFiles, FileIndex, nullptr, nullptr);
        if (dwarf_formudata(dwarf_attr(Die, DW_AT_call_line, &Storage), &Line) != 0) Line = 0;
        return {FileOf(File, UnitCompDir),
                static_cast<std::uint32_t>(std::min<Dwarf_Word>(Line, 0xFFFFFFFF))};
    }

    // Adds the inlined call Die, made in the routine Routine (into HolderNames, or NoHolder)
    // whose code the call Parent brought there; returns its index.
    std::uint32_t AddInlineCall(Dwarf_Die* Die, std::uint32_t Routine, std::uint32_t Parent) {
        TInlineCallRead Call;
        Call.Holder = Routine != NoHolder ? Routine : Holder("");
        const TCallSite Site = CallSite(Die);
        Call.File = Site.File;
        Call.Line = Site.Line;
        Call.Parent = Parent;
        Code.InlineCalls.push_back(Call);
        return static_cast<std::uint32_t>(Code.InlineCalls.size() - 1);
    }

    // The call's file and line over the code of an inlined call.
    bool AddCallRows(Dwarf_Die* Die, TError& Error) {
        if (!ReadRanges(Die, Ranges, Error)) return false;
        if (Ranges.empty()) return true;
        const TCallSite Site = CallSite(Die);
        for (const TCodeSection& R : Ranges)
            Code.CallRows.push_back({R.Start, R.End, Site.File, Site.Line});
        return true;
    }

    // No routine known yet (entries outside every subprogram), and an inlined call deeper than
    // a chain may be.
    static constexpr std::uint32_t NoHolder = 0xFFFFFFFF;
    static constexpr std::uint32_t TooDeep = 0xFFFFFFFE;

    const TReadOptions& Options;
    TProgramCode& Code;
    std::string RoutineShown; // the name AddRoutine gave the routine it added last
    std::unordered_map<std::string, std::uint32_t> HolderIndex;
    const TSymbolsByStart& SymbolsByStart;
    std::vector<TCodeSection> UnitRanges;
    std::vector<TCodeSection> Ranges;
    Dwarf_Attribute CompDirStorage{};
    std::unordered_map<std::string, std::uint32_t> FileIndex;
    std::unordered_map<const char*, std::uint32_t> FilesOfUnit;
    Dwarf_Files* UnitFiles = nullptr;
    const char* UnitCompDir = nullptr;
    bool PlainNames = false;
};

// The units of Debug in the order they are read, weighed by the bytes of .debug_info each
// spans (at least 1), for sharing them out; empty when they can't be counted.
std::vector<std::uint64_t> UnitWeights(Dwarf* Debug) {
    std::vector<Dwarf_Off> Offsets;
    Dwarf_CU* Unit = nullptr;
    for (;;) {
        Dwarf_CU* Next = nullptr;
        Dwarf_Die UnitDie;
        const int Got = dwarf_get_units(Debug, Unit, &Next, nullptr, nullptr, &UnitDie, nullptr);
        if (Got == 1) break;
        if (Got != 0) return {};
        Offsets.push_back(dwarf_dieoffset(&UnitDie));
        Unit = Next;
    }
    std::vector<std::uint64_t> Weights(Offsets.size(), 1);
    for (std::size_t I = 0; I + 1 < Offsets.size(); ++I)
        if (Offsets[I + 1] > Offsets[I]) Weights[I] = Offsets[I + 1] - Offsets[I];
    return Weights;
}

// Whether the ELF image Bytes is of this machine's byte order.
bool NativeByteOrder(std::string_view Bytes) {
    constexpr unsigned char Native =
        __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    return Bytes.size() > EI_DATA && static_cast<unsigned char>(Bytes[EI_DATA]) == Native;
}

// One thread's own libdw handles, over the images the program's files were read into: libdw
// 0.188 keeps caches in each handle that it fills without locks, so no handle is shared.
class TWorkerDwarf {
  public:
    TWorkerDwarf() = default;
    ~TWorkerDwarf() {
        if (Debug != nullptr) dwarf_end(Debug);
        if (AltDebug != nullptr) dwarf_end(AltDebug);
        for (Elf* File : {File, AltFile})
            if (File != nullptr) elf_end(File);
    }
    TWorkerDwarf(const TWorkerDwarf&) = delete;
    TWorkerDwarf& operator=(const TWorkerDwarf&) = delete;

    // Starts libdw on the image Bytes and, unless empty, the supplementary file's AltBytes;
    // false when it can't.
    bool Open(std::string_view Bytes, std::string_view AltBytes) {
        // libelf reads the images only: they are native and were checked by the first handle.
        File = elf_memory(const_cast<char*>(Bytes.data()), Bytes.size());
        if (File == nullptr) return false;
        Debug = dwarf_begin_elf(File, DWARF_C_READ, nullptr);
        if (Debug == nullptr) return false;
        if (AltBytes.empty()) return true;
        AltFile = elf_memory(const_cast<char*>(AltBytes.data()), AltBytes.size());
        if (AltFile == nullptr) return false;
        AltDebug = dwarf_begin_elf(AltFile, DWARF_C_READ, nullptr);
        if (AltDebug == nullptr) return false;
        dwarf_setalt(Debug, AltDebug);
        return true;
    }
    ::Dwarf* Get() const { return Debug; }

  private:
    Elf* File = nullptr;
    Elf* AltFile = nullptr;
    ::Dwarf* Debug = nullptr;
    ::Dwarf* AltDebug = nullptr;
};

// The split files of a program's skeleton units: those not found, and those read.
struct TSplitFilesSeen {
    std::vector<std::string> Missing;
    std::vector<std::string> Found;
};

// What one thread read of a run of units: the debug information's share of a TProgramCode,
// with files, holders and calls numbered within it.
struct TUnitsRead {
    TProgramCode Code;
    std::vector<std::string> MissingSplitFiles;
    std::vector<std::string> SplitFiles;
    TError Error;
    bool Read = false;
};

// Appends Part, read after everything Code holds, to Code, numbering its files, holders and
// calls as one reader of all the units would have: each name is numbered at its first use.
void AppendUnitsRead(TProgramCode& Code, TProgramCode& Part,
                     std::unordered_map<std::string, std::uint32_t>& FileIndex,
                     std::unordered_map<std::string, std::uint32_t>& HolderIndex) {
    std::vector<std::uint32_t> Files(Part.Files.size()), Holders(Part.HolderNames.size());
    for (std::size_t I = 0; I < Part.Files.size(); ++I) {
        auto [Entry, Added] =
            FileIndex.try_emplace(Part.Files[I], static_cast<std::uint32_t>(Code.Files.size()));
        if (Added) Code.Files.push_back(std::move(Part.Files[I]));
        Files[I] = Entry->second;
    }
    for (std::size_t I = 0; I < Part.HolderNames.size(); ++I) {
        auto [Entry, Added] = HolderIndex.try_emplace(
            Part.HolderNames[I], static_cast<std::uint32_t>(Code.HolderNames.size()));
        if (Added) Code.HolderNames.push_back(std::move(Part.HolderNames[I]));
        Holders[I] = Entry->second;
    }
    const auto CallBase = static_cast<std::uint32_t>(Code.InlineCalls.size());
    for (TRoutineRange& Range : Part.Routines) {
        if (Range.Call != NoCallRead) Range.Call += CallBase;
        Code.Routines.push_back(std::move(Range));
    }
    for (TLineRow Row : Part.Rows) {
        Row.File = Files[Row.File];
        Code.Rows.push_back(Row);
    }
    for (TLineRow Row : Part.CallRows) {
        Row.File = Files[Row.File];
        Code.CallRows.push_back(Row);
    }
    for (TInlineCallRead Call : Part.InlineCalls) {
        Call.Holder = Holders[Call.Holder];
        Call.File = Files[Call.File];
        if (Call.Parent != NoCallRead) Call.Parent += CallBase;
        Code.InlineCalls.push_back(Call);
    }
    Code.EntriesVisited += Part.EntriesVisited;
}

// Reads the units of the debug information on Jobs threads, each over its own handles, and
// puts together what they read in the order of the units, so that Code is the same whatever
// Jobs is. False, with Error, where a reader of all units in order would have failed first;
// Serial set when it was not done here (one thread is enough, or the units can't be counted).
bool ReadUnitsInParallel(const TOpenedProgram& Opened, const TReadOptions& Options,
                         const TSymbolsByStart& SymbolsByStart, TProgramCode& Code,
                         TSplitFilesSeen& Split, TError& Error, bool& Serial) {
    Serial = true;
    const std::vector<std::uint64_t> Weights = UnitWeights(Opened.Dwarf);
    const std::size_t Jobs = std::min<std::size_t>(Options.Jobs, Weights.size());
    if (Jobs <= 1) return true;
    const Elf* DebugElf = dwarf_getelf(Opened.Dwarf);
    const std::string_view Bytes = DebugElf == Opened.DebugFile.Get() && DebugElf != nullptr
                                       ? Opened.DebugFile.Bytes()
                                       : Opened.Program.Bytes();
    const std::string_view AltBytes =
        Opened.AltDwarf != nullptr ? Opened.AltFile.Bytes() : std::string_view();
    // A decompressed section's header was rewritten in its image, and libelf converts the
    // data of a file of the other byte order in place: other handles over such an image would
    // misread it.
    if (Bytes.empty() || Opened.Decompressed || !NativeByteOrder(Bytes) ||
        (!AltBytes.empty() && !NativeByteOrder(AltBytes)))
        return true;
    Serial = false;

    // Runs of neighbouring units of about equal weight, sixteen for each thread so that the
    // threads end together (equal bytes are not equal work: on gdb four a thread took 14% longer);
    // each thread takes the next run not taken yet, so that the runs it takes rise and its walk
    // through the units only goes forwards.
    const std::size_t Runs = std::min(Weights.size(), 16 * Jobs);
    std::uint64_t Total = 0;
    for (std::uint64_t W : Weights)
        Total += W;
    std::vector<std::size_t> Starts{0};
    std::uint64_t Sum = 0;
    for (std::size_t I = 0; I < Weights.size() && Starts.size() < Runs; ++I) {
        Sum += Weights[I];
        if (Sum * Runs >= Total * Starts.size() && I + 1 < Weights.size()) Starts.push_back(I + 1);
    }
    Starts.push_back(Weights.size());

    std::vector<TUnitsRead> Parts(Starts.size() - 1);
    std::atomic<std::size_t> NextRun{0};
    auto ReadRuns = [&] {
        TWorkerDwarf Handles;
        const bool Opened = Handles.Open(Bytes, AltBytes);
        TDebugReader::TUnitCursor Cursor;
        for (std::size_t K = NextRun++; K < Parts.size(); K = NextRun++) {
            TUnitsRead& Part = Parts[K];
            if (!Opened) {
                Part.Error =
                    ReasonError("", "its debug information can't be read", dwarf_errmsg(-1));
                return;
            }
            TDebugReader Reader(Options, Part.Code, SymbolsByStart);
            Part.Read =
                Reader.ReadUnits(Handles.Get(), Part.Error, Cursor, Starts[K], Starts[K + 1]);
            Part.MissingSplitFiles = std::move(Reader.MissingSplitFiles);
            Part.SplitFiles = std::move(Reader.SplitFiles);
            // Runs after a failed one are not needed: the first failure is the answer.
            if (!Part.Read) return;
        }
    };
    {
        std::vector<std::thread> Threads;
        Threads.reserve(Jobs - 1);
        for (std::size_t K = 1; K < Jobs; ++K)
            Threads.emplace_back(ReadRuns);
        ReadRuns();
        for (std::thread& Thread : Threads)
            Thread.join();
    }

    std::size_t Routines = Code.Routines.size(), Rows = 0, CallRows = 0, Calls = 0;
    for (const TUnitsRead& Part : Parts) {
        Routines += Part.Code.Routines.size();
        Rows += Part.Code.Rows.size();
        CallRows += Part.Code.CallRows.size();
        Calls += Part.Code.InlineCalls.size();
    }
    Code.Routines.reserve(Routines);
    Code.Rows.reserve(Rows);
    Code.CallRows.reserve(CallRows);
    Code.InlineCalls.reserve(Calls);
    std::unordered_map<std::string, std::uint32_t> FileIndex, HolderIndex;
    for (TUnitsRead& Part : Parts) {
        if (!Part.Read) {
            Error = std::move(Part.Error);
            return false;
        }
        AppendUnitsRead(Code, Part.Code, FileIndex, HolderIndex);
        for (std::string& Missing : Part.MissingSplitFiles)
            Split.Missing.push_back(std::move(Missing));
        for (std::string& Found : Part.SplitFiles)
            Split.Found.push_back(std::move(Found));
    }
    return true;
}

// Reads what a map needs from a program opened with its debug information; Path names it in
// warnings.
bool ReadOpened(const std::string& Path, TOpenedProgram& Opened, const TReadOptions& Options,
                TProgramCode& Code, TError& Error) {
    Code.Warnings = Opened.Warnings;
    if (!Opened.DebugFile.Path().empty())
        Code.InputFiles.push_back({"the debug file of " + Path, Opened.DebugFile.Path()});
    if (!Opened.AltFile.Path().empty())
        Code.InputFiles.push_back(
            {"the supplementary debug file of " + Path, Opened.AltFile.Path()});
    if (!ReadSections(Opened.Program.Get(), Code, Error)) return false;
    TSymbolsByStart SymbolsByStart;
    ReadSymbols(Opened.SymbolFile(), Options, Code, SymbolsByStart);
    if (Opened.Dwarf != nullptr) {
        TSplitFilesSeen Split;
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
    Code.HasDebugInfo = Opened.Dwarf != nullptr;
    const std::vector<unsigned char> Id = elf::BuildIdBytes(Opened.Program.Get());
    Code.BuildId.assign(Id.begin(), Id.end());
    return true;
}

} // namespace

TExpected<TProgramCode> ReadProgram(const std::string& Path, const TReadOptions& Options) {
    TReadGuard Guard(Path);
    TOpenedProgram Opened;
    if (TExpected<void> Open = OpenProgram(Path, Options.DebugDirs, Opened); !Open)
        return Open.TakeError();
    TProgramCode Code;
    TError Error;
    if (!ReadOpened(Path, Opened, Options, Code, Error)) return Error;
    return Code;
}

TExpected<TProgramCode> ReadProgramImage(const char* Image, std::size_t Size,
                                         const TReadOptions& Options) {
    TOpenedProgram Opened;
    TExpected<elf::TElfFile> Program = elf::ElfOfBytes(std::vector<char>(Image, Image + Size));
    if (!Program) return Program.TakeError();
    Opened.Program = std::move(*Program);
    if (TExpected<void> Open = OpenProgramImage("", nullptr, Opened); !Open)
        return Open.TakeError();
    TProgramCode Code;
    TError Error;
    if (!ReadOpened("", Opened, Options, Code, Error)) return Error;
    return Code;
}

} // namespace quarnel::mkmap
