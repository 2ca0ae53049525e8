// SPDX-License-Identifier: MIT
// quarnel-mkmap's walk through the compilation units: line rows, routines and inlined calls.
#pragma once

#include "quarnel/expected.h"
#include "quarnel/mkmap.h"

#include <elfutils/libdw.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace quarnel::mkmap {

// The first function symbol at each address, by address. Where the debug information gives a
// routine of a language with mangled names no linkage name, addr2line names it after the symbol
// at its first address, a compiler's copy with its suffix ("f(int) [clone .isra.0]").
using TSymbolsByStart = std::unordered_map<std::uint64_t, std::string>;

// Reads the debug information of units into a TProgramCode: its line rows, the routines of its
// subprograms and, as the options ask, its inlined calls.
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
                   std::size_t Last = static_cast<std::size_t>(-1));

    // The split files named by skeleton units that could not be read.
    std::vector<std::string> MissingSplitFiles;
    // The split files read.
    std::vector<std::string> SplitFiles;

  private:
    // What each open entry means for the entries below it: whether they lie in inlined code
    // and, for the chains, the routine whose code they are, the innermost inlined call that
    // brought it there and how many calls deep that is; and the entry itself, for libdw to
    // step past. Parts [PartsBegin, PartsEnd) of Parts are those of the subprogram around
    // them that are named apart from its first.
    struct TOpen {
        bool InInlinedCall;
        std::uint32_t Routine;
        std::uint32_t Call;
        std::uint32_t Depth;
        Dwarf_Die Entry;
        std::uint32_t PartsBegin = 0;
        std::uint32_t PartsEnd = 0;
    };
    // A part of a subprogram that is named apart from its first (its cold part, named after the
    // symbol there): its code and, for the chains, the holder its inlined calls name.
    struct TPart {
        std::uint64_t Start, End;
        std::uint32_t Holder;
    };
    // Where the call of an inlined call is made: its file (into the file names) and its line.
    struct TCallSite {
        std::uint32_t File;
        std::uint32_t Line;
    };

    // Reads the routines and inlined calls of one unit, whose root entry is Root and whose line
    // table's files are Files (null: none), for the line rows read last.
    bool ReadUnitEntries(Dwarf_Die* Root, Dwarf_Files* Files, TError& Error);
    // Reads what the entry Die of tag Tag says: a routine, an inlined call, or nothing the map
    // needs.
    bool ReadEntry(Dwarf_Die* Die, int Tag, TOpen& Context, TError& Error);
    // The next entry after Die (which has children when Children) by libdw, taking the entries
    // it closes off Open: At is set to it, or to null when the unit has no more; false when
    // libdw can't step.
    static bool StepByLibdw(Dwarf_Die* Die, bool Children, const TOpen& Context,
                            std::vector<TOpen>& Open, const unsigned char*& At);
    static bool Fail(const char* What, TError& Error);
    std::uint32_t FileOf(const char* Name, const char* CompDir);
    bool ReadLines(Dwarf_Die* UnitDie, TError& Error);
    bool ReadUnitRanges(Dwarf_Die* UnitDie, TError& Error);
    bool ClipToUnit(Dwarf_Addr Start, Dwarf_Addr& End) const;
    const char* RoutineNameOf(Dwarf_Die* Die, std::uint64_t Address, bool& FromSymbol) const;
    static bool ReadRanges(Dwarf_Die* Die, std::vector<TCodeSection>& Ranges, const char* Failed,
                           TError& Error);
    bool AddRoutine(Dwarf_Die* Die, std::uint32_t Call, const TOpen& Around, TError& Error);
    std::uint32_t Holder(const std::string& Name);
    std::uint32_t CallInPart(std::uint32_t Call, std::uint32_t PartHolder);
    TCallSite CallSite(Dwarf_Die* Die);
    std::uint32_t AddInlineCall(Dwarf_Die* Die, std::uint32_t Routine, std::uint32_t Parent);
    bool AddCallRows(Dwarf_Die* Die, TError& Error);

    // No routine known yet (entries outside every subprogram), and an inlined call deeper than
    // a chain may be.
    static constexpr std::uint32_t NoHolder = 0xFFFFFFFF;
    static constexpr std::uint32_t TooDeep = 0xFFFFFFFE;

    const TReadOptions& Options;
    TProgramCode& Code;
    std::string RoutineShown;     // the name AddRoutine gave the routine it added last
    bool ShownFromSymbol = false; // whether that name is the symbol's at its first address
    std::vector<TPart> Parts;     // of the subprograms open in the unit
    // The copies of inlined calls made for the parts named apart, by call and part's holder.
    std::unordered_map<std::uint64_t, std::uint32_t> PartCalls;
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

} // namespace quarnel::mkmap
