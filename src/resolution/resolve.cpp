// SPDX-License-Identifier: MIT
// The address resolution: what an address resolves to in the tables, the inline chains included.
#include "quarnel/resolution.h"

#include <new>
#include <utility>

namespace quarnel {

namespace {

// The two searches of an address, made from the start.
struct TNewSearches {
    const TLookup& Lookup;
    std::int64_t Address;
    std::uint32_t Symbol() const { return Lookup.Symbols.FirstAtOrAbove(Address); }
    std::uint32_t Record() const { return Lookup.Records.FirstAtOrAbove(Address); }
};

// The two searches of an address, begun ahead and finished here.
struct TBegunSearches {
    const TLookup& Lookup;
    std::int64_t Address;
    TAddressIndex::TCursor& SymbolSearch;
    TAddressIndex::TCursor& RecordSearch;
    std::uint32_t Symbol() const { return Lookup.Symbols.Finish(SymbolSearch); }
    std::uint32_t Record() const { return Lookup.Records.Finish(RecordSearch); }
};

// Searches give the address, and the first routine and the first line record at or above it;
// each search is asked only where its table is not empty. Both forms of Resolve are this one
// body, inlined, so that neither pays a call for the searches.
template <class TSearches>
[[gnu::always_inline]] inline TResolution ResolveWith(const TLookup& Lookup, TSearches Searches) {
    const MapTables& Tables = Lookup.Tables;
    TResolution Result;
    Result.Address = Searches.Address;
    if (!Lookup.Chains.Empty()) {
        Result.Chains = &Lookup.Chains;
        Result.Call = Lookup.ChainCallAt(Searches.Address);
    }
    if (Tables.SymbolAddresses.Count() != 0) {
        std::uint32_t J = Searches.Symbol();
        if (J > 0) Result.Routine = TRoutineLine::For(Tables.SymbolNames.At(J - 1));
    }
    if (Tables.LineRecords.Count() != 0) {
        const TSR Line = Tables.LineRecords.At(Searches.Record());
        Result.File = Tables.SourceFileNames.At(Line.FileIndex);
        Result.LineNumber = Line.LineNumber;
    }
    return Result;
}

} // namespace

TResolution Resolve(std::int64_t A, const TLookup& Lookup) {
    return ResolveWith(Lookup, TNewSearches{Lookup, A});
}

TResolution Resolve(std::int64_t A, TAddressIndex::TCursor& Symbol, TAddressIndex::TCursor& Record,
                    const TLookup& Lookup) {
    return ResolveWith(Lookup, TBegunSearches{Lookup, A, Symbol, Record});
}

TModuleMap::TModuleMap(std::string_view Bytes, TIndexBuilder&& Builder)
    : Tables(LoadModuleMap(Bytes, &Builder, TMapReading::InPlace)),
      Lookup(Tables, std::move(Builder)) {}

TModuleMaps::TModuleMaps(const MapTables& Main) {
    const TMapTrailer& Trailer = Main.Trailer;
    Frames = Trailer.ModuleMapCount() != 0 || Trailer.SymbolsOnly();
    if (Trailer.ModuleMapCount() == 0) return;
    // The maps lie where they are made and never move: each lookup holds its tables.
    Maps.Reserve(Trailer.ModuleMapCount());
    for (; Held < Trailer.ModuleMapCount(); ++Held)
        new (Maps.Data() + Held) TModuleMap(Trailer.ModuleMapAt(Held));
}

TModuleMaps::~TModuleMaps() {
    while (Held != 0)
        Maps.Data()[--Held].~TModuleMap();
}

TModuleChoice TModuleMaps::Choose(std::string_view BuildId, std::string_view Name) const {
    TModuleChoice Choice;
    for (std::size_t I = 0; I < Held; ++I) {
        const TMapTrailer& Trailer = At(I).Tables.Trailer;
        if (!BuildId.empty() && Trailer.BuildId() == BuildId) return {&At(I), false};
        if (Name.empty() || Trailer.Module() != Name) continue;
        if (BuildId.empty() && Trailer.BuildId().empty()) return {&At(I), false};
        Choice.OtherBuild = true;
    }
    return Choice;
}

} // namespace quarnel
