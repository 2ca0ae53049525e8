// SPDX-License-Identifier: MIT
// The address resolution: what an address resolves to, and the lines that show it.
#include "quarnel/report.h"

#include "quarnel/console.h"
#include "quarnel/escape.h"
#include "quarnel/text.h"

namespace quarnel {

namespace {

// The longest line: "File: ", a name, ", Line: ", ten digits and CR LF.
using TLine = TOutputLine<6 + EscapedLength(ShortText::MaxLength) + 8 + 10 + 2>;

// Names that are absent, or out of the table's range, are shown as this.
constexpr std::string_view Unknown = "??";

[[gnu::always_inline]] inline void PutName(TLine& Line, const TMapName& Name) {
    if (Name)
        Line.PutName(*Name);
    else
        Line.Put(Unknown);
}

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

// Resolve and WriteResolution run once for every address of a report; ResolveAddress has both
// inlined, so that the resolution costs no call and no copy of its value.
// Searches give the address, and the first routine and the first line record at or above it;
// each search is asked only where its table is not empty.
template <class TSearches>
[[gnu::always_inline]] inline TResolution Resolve(const TLookup& Lookup, TSearches Searches) {
    const MapTables& Tables = Lookup.Tables;
    TResolution Result;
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

// Writes the routine line of Routine, when there is one, and the "File: " line of File and Line.
[[gnu::always_inline]] inline void WriteFrame(const TRoutineLine& Routine, const TMapName& File,
                                              std::uint32_t LineNumber) {
    if (Routine.Written()) {
        TLine RoutineLine;
        PutName(RoutineLine, Routine.Name());
        RoutineLine.Put("\r\n").Write();
    }
    TLine Position;
    Position.Put("File: ");
    PutName(Position, File);
    Position.Put(", Line: ").PutDecimal(LineNumber).Put("\r\n").Write();
}

// The callers are written out of line: most addresses have none, and the loop would only weigh
// on the way every address takes.
[[gnu::noinline]] void WriteCallers(const TInlineChains& Chains, std::uint32_t Call) {
    while (Call != NoInlineCall) {
        const TInlineChains::TCaller Caller = Chains.Caller(Call);
        WriteFrame(TRoutineLine::For(Caller.Routine), Caller.File, Caller.Line);
        Call = Caller.Next;
    }
}

[[gnu::always_inline]] inline void Write(const TResolution& Resolution) {
    WriteFrame(Resolution.Routine, Resolution.File, Resolution.LineNumber);
    if (Resolution.Call != NoInlineCall) WriteCallers(*Resolution.Chains, Resolution.Call);
}

} // namespace

TResolution Resolve(std::int64_t A, const TLookup& Lookup) {
    return Resolve(Lookup, TNewSearches{Lookup, A});
}

void WriteResolution(const TResolution& Resolution) {
    Write(Resolution);
}

void ResolveAddress(std::int64_t A, const TLookup& Lookup) {
    Write(Resolve(Lookup, TNewSearches{Lookup, A}));
}

void ResolveAddress(std::int64_t A, TAddressIndex::TCursor& Symbol, TAddressIndex::TCursor& Record,
                    const TLookup& Lookup) {
    Write(Resolve(Lookup, TBegunSearches{Lookup, A, Symbol, Record}));
}

} // namespace quarnel
