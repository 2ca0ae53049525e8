// SPDX-License-Identifier: MIT
// quarnel-mkmap's walk through the compilation units: one pass over each unit's entries.
#include "walk.h"

#include "form.h"
#include "names.h"
#include "open.h"
#include "quarnel/chains.h"
#include "quarnel/support.h"

#include <dwarf.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace quarnel::mkmap {

namespace {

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

} // namespace

// Reads the units of Debug numbered First up to Last (exclusive), going on from Cursor,
// which must not stand past First.
bool TDebugReader::ReadUnits(Dwarf* Debug, TError& Error, TUnitCursor& Cursor, std::size_t First,
                             std::size_t Last) {
    while (Cursor.Index < Last) {
        const std::size_t Index = Cursor.Index;
        Dwarf_CU* Next = nullptr;
        Dwarf_Half Version = 0;
        std::uint8_t Type = 0;
        Dwarf_Die UnitDie;
        // No sub DIE is asked for: a skeleton's split file is looked up by FindSplitUnit.
        int Got = dwarf_get_units(Debug, Cursor.Unit, &Next, &Version, &Type, &UnitDie, nullptr);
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
// One pass over the unit's entries in the order they are stored: each is read once, sibling
// attributes are never followed, and the entries still open are kept on the heap, however deep
// they nest.
bool TDebugReader::ReadUnitEntries(Dwarf_Die* Root, Dwarf_Files* Files, TError& Error) {
    Dwarf* Debug = dwarf_cu_getdwarf(Root->cu);
    TUnitShape Shape{};
    if (Debug == nullptr || !UnitShapeOf(Root, Shape))
        return Fail("a compilation unit can't be read", Error);
    auto* At = static_cast<const unsigned char*>(Root->addr);
    const unsigned char* UnitEnd = Shape.Limit;
    PlainNames = HasPlainNames(dwarf_srclang(Root));
    UnitFiles = Files;
    FilesOfUnit.clear();
    Parts.clear();
    PartCalls.clear();
    UnitCompDir = dwarf_formstring(dwarf_attr(Root, DW_AT_comp_dir, &CompDirStorage));

    std::vector<TOpen> Open;
    Dwarf_Die Die = *Root;
    TOpen Context{false, NoHolder, NoCallRead, 0, *Root};
    for (;;) {
        ++Code.EntriesVisited;
        const int Children = dwarf_haschildren(&Die);
        const int Tag = dwarf_tag(&Die);
        if (Tag == DW_TAG_invalid || Children < 0) return Fail("an entry can't be read", Error);
        if (!ReadEntry(&Die, Tag, Context, Error)) return false;
        Context.Entry = Die;
        const unsigned char* Here = At;
        At = Options.Step == TStep::Forms ? EntryEnd(&Die, At, Shape) : nullptr;
        if (At != nullptr) {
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
        } else {
            ++Code.SteppedByLibdw;
            if (!StepByLibdw(&Die, Children != 0, Context, Open, At))
                return Fail("an entry's attributes can't be read", Error);
            if (At == nullptr || Open.empty()) return true;
            // Forwards only, and within the unit, wherever a sibling link led libdw.
            if (At <= Here || At >= UnitEnd)
                return Fail("an entry's sibling lies outside its unit", Error);
        }
        Context = Open.back();
        if (dwarf_die_addr_die(Debug, const_cast<unsigned char*>(At), &Die) == nullptr ||
            Die.cu != Root->cu)
            return Fail("an entry can't be read", Error);
    }
}

bool TDebugReader::StepByLibdw(Dwarf_Die* Die, bool Children, const TOpen& Context,
                               std::vector<TOpen>& Open, const unsigned char*& At) {
    Dwarf_Die Next;
    if (Children) {
        const int Got = dwarf_child(Die, &Next);
        if (Got < 0) return false;
        if (Got == 0) {
            Open.push_back(Context);
            At = static_cast<const unsigned char*>(Next.addr);
            return true;
        }
        // An entry that says it has children but whose list is empty steps as one without.
    }
    // The entry's sibling, else that of the innermost open entry that has one; the unit's root
    // closes the walk.
    Dwarf_Die Entry = *Die;
    for (;;) {
        const int Got = dwarf_siblingof(&Entry, &Next);
        if (Got < 0) return false;
        if (Got == 0) {
            At = static_cast<const unsigned char*>(Next.addr);
            return true;
        }
        if (Open.size() <= 1) {
            Open.clear();
            At = nullptr;
            return true;
        }
        Entry = Open.back().Entry;
        Open.pop_back();
    }
}

// Reads the routine or inlined call that Die, of tag Tag, is, if it is one, and sets Context to
// what it means for the entries below it.
bool TDebugReader::ReadEntry(Dwarf_Die* Die, int Tag, TOpen& Context, TError& Error) {
    const bool Chains = Options.Inlines == TInlines::Chain;
    if (Tag == DW_TAG_subprogram) {
        const auto PartsBegin = static_cast<std::uint32_t>(Parts.size());
        if (!AddRoutine(Die, NoCallRead, Context, Error)) return false;
        Context = {false,      Chains ? Holder(RoutineShown) : NoHolder, NoCallRead, 0, *Die,
                   PartsBegin, static_cast<std::uint32_t>(Parts.size())};
    } else if (Tag == DW_TAG_inlined_subroutine) {
        if (Chains) {
            // Calls nested deeper than a map's chain may be get none: their code shows its
            // innermost routine only, never a chain with callers left out.
            std::uint32_t Call = TooDeep;
            if (Context.Call != TooDeep && Context.Depth < MaxInlineDepth)
                Call = AddInlineCall(Die, Context.Routine, Context.Call);
            if (!AddRoutine(Die, Call == TooDeep ? NoCallRead : Call, Context, Error)) return false;
            // As a caller the routine has the name the debug information gives it, as
            // llvm-symbolizer lists it: the symbol where its code starts is the name of the
            // routine that holds that code, not its own.
            const std::uint32_t Caller =
                ShownFromSymbol ? Holder(RoutineName(StringAttribute(Die, DW_AT_name), Options))
                                : Holder(RoutineShown);
            Context = {
                true, Caller, Call, Context.Depth + 1, *Die, Context.PartsBegin, Context.PartsEnd};
        }
        if (Options.Inlines == TInlines::Inner && !AddRoutine(Die, NoCallRead, Context, Error))
            return false;
        if (Options.Inlines == TInlines::Outer && !Context.InInlinedCall &&
            !AddCallRows(Die, Error))
            return false;
        Context.InInlinedCall = true;
    }
    return true;
}

bool TDebugReader::Fail(const char* What, TError& Error) {
    std::string Reason = What;
    if (const int Code = dwarf_errno(); Code != 0) Reason += std::string(": ") + dwarf_errmsg(Code);
    Error = ReasonError("", "its debug information can't be read", Reason);
    return false;
}

// The full name of a line table's file, as addr2line shows it: relative names are taken
// from the compilation directory.
std::uint32_t TDebugReader::FileOf(const char* Name, const char* CompDir) {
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

bool TDebugReader::ReadLines(Dwarf_Die* UnitDie, TError& Error) {
    if (!dwarf_hasattr(UnitDie, DW_AT_stmt_list)) return true;
    Dwarf_Lines* Lines = nullptr;
    std::size_t Count = 0;
    if (dwarf_getsrclines(UnitDie, &Lines, &Count) != 0)
        return Fail("a line table can't be read", Error);
    const char* CompDir = dwarf_formstring(dwarf_attr(UnitDie, DW_AT_comp_dir, &CompDirStorage));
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
        if (Line == nullptr || Following == nullptr || dwarf_lineendsequence(Line, &Ends) != 0 ||
            dwarf_lineaddr(Line, &Start) != 0 || dwarf_lineaddr(Following, &End) != 0 ||
            dwarf_lineno(Line, &Number) != 0)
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

// The error of a routine whose address ranges libdw can't read.
constexpr const char* RoutineRangesFailed = "a routine's address ranges can't be read";

bool TDebugReader::ReadUnitRanges(Dwarf_Die* UnitDie, TError& Error) {
    if (!ReadRanges(UnitDie, UnitRanges, "a compilation unit's address ranges can't be read",
                    Error))
        return false;
    std::sort(UnitRanges.begin(), UnitRanges.end(),
              [](const TCodeSection& A, const TCodeSection& B) { return A.Start < B.Start; });
    return true;
}

// Cuts a row to the unit range its start lies in; false when it lies in none. A unit that
// states no ranges leaves its rows as they are.
bool TDebugReader::ClipToUnit(Dwarf_Addr Start, Dwarf_Addr& End) const {
    if (UnitRanges.empty()) return true;
    auto After =
        std::upper_bound(UnitRanges.begin(), UnitRanges.end(), Start,
                         [](Dwarf_Addr Value, const TCodeSection& R) { return Value < R.Start; });
    if (After == UnitRanges.begin()) return false;
    const TCodeSection& Range = *(After - 1);
    if (Start >= Range.End) return false;
    End = std::min<Dwarf_Addr>(End, Range.End);
    return true;
}

// The name addr2line shows for a routine or an inlined call of it whose code starts at Address:
// its linkage name; else, in a language that mangles names, the function symbol at Address
// (FromSymbol says so); else its name.
const char* TDebugReader::RoutineNameOf(Dwarf_Die* Die, std::uint64_t Address,
                                        bool& FromSymbol) const {
    FromSymbol = false;
    for (unsigned Attribute : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name})
        if (const char* Name = StringAttribute(Die, Attribute)) return Name;
    if (!PlainNames) {
        auto Symbol = SymbolsByStart.find(Address);
        if (Symbol != SymbolsByStart.end()) {
            FromSymbol = true;
            return Symbol->second.c_str();
        }
    }
    return StringAttribute(Die, DW_AT_name);
}

// Sets Ranges to the non-empty address ranges of Die, in the order they are listed; false with
// Failed as the error where libdw can't read them.
bool TDebugReader::ReadRanges(Dwarf_Die* Die, std::vector<TCodeSection>& Ranges, const char* Failed,
                              TError& Error) {
    Ranges.clear();
    Dwarf_Addr Base = 0, Start = 0, End = 0;
    for (ptrdiff_t Offset = dwarf_ranges(Die, 0, &Base, &Start, &End); Offset != 0;
         Offset = dwarf_ranges(Die, Offset, &Base, &Start, &End)) {
        if (Offset < 0) return Fail(Failed, Error);
        if (End > Start) Ranges.push_back({Start, End});
    }
    return true;
}

// Adds the ranges of the routine or inlined call Die, whose code the inlined call Call (or
// NoCallRead) brought there within the entries Around, and leaves the name shown for it in
// RoutineShown. A compiler's copy of a subprogram, named after the symbol at its start, names
// each further part that starts at a symbol after that symbol, as gdb and llvm-symbolizer do (its
// cold part "f.isra.0.cold", not "f.isra.0"), and adds those parts to Parts; the inlined calls
// in such a part are held by it. A subprogram whose symbol is its own name ("main") keeps that
// name over all its parts, as addr2line gives it, and as a routine of C does.
bool TDebugReader::AddRoutine(Dwarf_Die* Die, std::uint32_t Call, const TOpen& Around,
                              TError& Error) {
    RoutineShown.clear();
    ShownFromSymbol = false;
    if (!ReadRanges(Die, Ranges, RoutineRangesFailed, Error)) return false;
    if (Ranges.empty()) return true;
    const char* Name = RoutineNameOf(Die, Ranges.front().Start, ShownFromSymbol);
    RoutineShown = RoutineName(Name, Options);
    const char* OwnName = ShownFromSymbol ? StringAttribute(Die, DW_AT_name) : nullptr;
    const bool NamedByParts = ShownFromSymbol && dwarf_tag(Die) == DW_TAG_subprogram &&
                              (OwnName == nullptr || std::strcmp(OwnName, Name) != 0);
    for (std::size_t I = 0; I < Ranges.size(); ++I) {
        const TCodeSection& R = Ranges[I];
        bool PartFromSymbol = false;
        if (NamedByParts && I != 0) {
            const char* PartName = RoutineNameOf(Die, R.Start, PartFromSymbol);
            if (PartFromSymbol) {
                std::string Shown = RoutineName(PartName, Options);
                if (Options.Inlines == TInlines::Chain)
                    Parts.push_back({R.Start, R.End, Holder(Shown)});
                Code.Routines.push_back(
                    {R.Start, R.End, std::move(Shown), TRoutineSource::DebugInfo, Call});
                continue;
            }
        }
        std::uint32_t CallHere = Call;
        for (std::uint32_t P = Around.PartsBegin; P < Around.PartsEnd && Call != NoCallRead; ++P)
            if (Parts[P].Start <= R.Start && R.Start < Parts[P].End)
                CallHere = CallInPart(Call, Parts[P].Holder);
        Code.Routines.push_back(
            {R.Start, R.End, RoutineShown, TRoutineSource::DebugInfo, CallHere});
    }
    return true;
}

// The inlined call Call as it is made in a part of its subprogram held by PartHolder: a copy of
// it, and of the calls outwards of it, whose outermost one the part holds. The copies come after
// the calls they copy, so a call still comes after the one holding it.
std::uint32_t TDebugReader::CallInPart(std::uint32_t Call, std::uint32_t PartHolder) {
    const auto Key = (std::uint64_t{Call} << 32) | PartHolder;
    if (auto Known = PartCalls.find(Key); Known != PartCalls.end()) return Known->second;
    TInlineCallRead Copy = Code.InlineCalls[Call];
    if (Copy.Parent == NoCallRead)
        Copy.Holder = PartHolder;
    else
        Copy.Parent = CallInPart(Copy.Parent, PartHolder);
    Code.InlineCalls.push_back(Copy);
    const auto Index = static_cast<std::uint32_t>(Code.InlineCalls.size() - 1);
    PartCalls.emplace(Key, Index);
    return Index;
}

// The index of Name among the holders' names, added when it is new.
std::uint32_t TDebugReader::Holder(const std::string& Name) {
    auto [Entry, Added] =
        HolderIndex.try_emplace(Name, static_cast<std::uint32_t>(Code.HolderNames.size()));
    if (Added) Code.HolderNames.push_back(Name);
    return Entry->second;
}

// Where the inlined call Die is made: its file (into the file names) and its line, 0 where
// it names none.
TDebugReader::TCallSite TDebugReader::CallSite(Dwarf_Die* Die) {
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
std::uint32_t TDebugReader::AddInlineCall(Dwarf_Die* Die, std::uint32_t Routine,
                                          std::uint32_t Parent) {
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
bool TDebugReader::AddCallRows(Dwarf_Die* Die, TError& Error) {
    if (!ReadRanges(Die, Ranges, RoutineRangesFailed, Error)) return false;
    if (Ranges.empty()) return true;
    const TCallSite Site = CallSite(Die);
    for (const TCodeSection& R : Ranges)
        Code.CallRows.push_back({R.Start, R.End, Site.File, Site.Line});
    return true;
}

} // namespace quarnel::mkmap
