// SPDX-License-Identifier: MIT
// The resolution of one address: what it resolves to in a map's tables, as a value that the
// printers show.
#pragma once

#include "quarnel/chains.h"
#include "quarnel/index.h"
#include "quarnel/mapfile.h"
#include "quarnel/memory.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarnel {

// A name from the map's tables, a view valid while they are; nothing where the map's entry is
// absent or lies outside its table, which is shown as "??".
using TMapName = std::optional<std::string_view>;

// The routine line of an address: none, where the address lies at or below the first routine's
// address, or a line for the routine before the first one at or above it, whose name may be
// missing.
class TRoutineLine {
  public:
    // No routine line.
    TRoutineLine() = default;
    // A routine line for the routine named Name.
    static TRoutineLine For(TMapName Name) {
        TRoutineLine Line;
        Line.State = Name ? TState::Named : TState::Unnamed;
        if (Name) Line.Text = *Name;
        return Line;
    }
    // Whether a routine line is written.
    bool Written() const { return State != TState::None; }
    // The routine's name (nothing where it is missing); only where Written().
    TMapName Name() const { return State == TState::Named ? TMapName(Text) : std::nullopt; }

  private:
    enum class TState : std::uint8_t { None, Unnamed, Named };
    TState State = TState::None;
    std::string_view Text;
};

// What an address resolves to. A file name is missing where the map's entry is absent, where a
// record's file index has no entry, and where the map has no line records (which also give line
// 0).
struct TResolution {
    TRoutineLine Routine;
    TMapName File;                // of the first line record at or above the address
    std::uint32_t LineNumber = 0; // of that record
    // The innermost inlined call of the code before the address, whose callers are written after
    // it, outwards, in Chains (none: NoInlineCall).
    const TInlineChains* Chains = nullptr;
    std::uint32_t Call = NoInlineCall;
    std::int64_t Address = 0; // the address resolved
};

// The routine and the line record of Address: the routine before the first routine address at or
// above it (none when that is the first), and the first line record at or above it, each search
// ending on its table's last entry when no entry qualifies. Writes nothing.
TResolution Resolve(std::int64_t Address, const TLookup& Lookup);
// The same for searches of an address already begun (by Lookup.Symbols.Begin and
// Lookup.Records.Begin, perhaps taken some steps since), which are finished here.
TResolution Resolve(std::int64_t Address, TAddressIndex::TCursor& Symbol,
                    TAddressIndex::TCursor& Record, const TLookup& Lookup);

// The map of one further module, out of a section 4 of the map's trailer, with its lookup.
struct TModuleMap {
    // Loads the module's whole map file Bytes (which must outlive it) and indexes it, in place
    // where its structures let it (its indexes taken, not built); 203 when memory runs out.
    explicit TModuleMap(std::string_view Bytes) : TModuleMap(Bytes, TIndexBuilder()) {}
    TModuleMap(const TModuleMap&) = delete;
    TModuleMap& operator=(const TModuleMap&) = delete;
    MapTables Tables;
    TLookup Lookup; // over Tables

  private:
    // Builder is told of the tables or takes their indexes as they load.
    TModuleMap(std::string_view Bytes, TIndexBuilder&& Builder);
};

// Which map of further modules answers a report's module: the one found, or none, and then
// whether a map of the module's file name is there, of another build.
struct TModuleChoice {
    const TModuleMap* Map = nullptr;
    bool OtherBuild = false;
};

// The maps of the further modules a map's trailer holds, every one loaded and indexed at once,
// so that answering a report's frames needs no memory.
class TModuleMaps {
  public:
    // Loads the module maps of Main's trailer (whose bytes must outlive this); 203 when memory
    // runs out, so it belongs to loading.
    explicit TModuleMaps(const MapTables& Main);
    ~TModuleMaps();
    TModuleMaps(const TModuleMaps&) = delete;
    TModuleMaps& operator=(const TModuleMaps&) = delete;

    // Whether the map was made to answer a report's frame list: it holds maps of further
    // modules, or is a map of a symbol table alone. Another map answers a report's own
    // addresses only, as it always has.
    bool AnswersFrames() const { return Frames; }
    std::size_t Count() const { return Held; }
    const TModuleMap& At(std::size_t Index) const { return Maps.Data()[Index]; }
    // The map of the module of build BuildId (raw bytes) and file Name: the one of that build
    // ID; for a module without a build ID the one of that name that has none either. A map of
    // that name but of another build ID (or, for a module with one, without any) never answers
    // it: that is OtherBuild.
    TModuleChoice Choose(std::string_view BuildId, std::string_view Name) const;

  private:
    TBlock<TModuleMap> Maps;
    std::size_t Held = 0;
    bool Frames = false;
};
} // namespace quarnel
