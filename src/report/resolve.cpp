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
    TAddressIndex::TCursor& SymbolSearch;
    TAddressIndex::TCursor& RecordSearch;
    std::uint32_t Symbol() const { return Lookup.Symbols.Finish(SymbolSearch); }
    std::uint32_t Record() const { return Lookup.Records.Finish(RecordSearch); }
};

// Resolve and WriteResolution run once for every address of a report; ResolveAddress has both
// inlined, so that the resolution costs no call and no copy of its value.
// Searches give the first routine and the first line record at or above the address; each is
// asked only where its table is not empty.
template <class TSearches>
[[gnu::always_inline]] inline TResolution Resolve(const TLookup& Lookup, TSearches Searches) {
    const MapTables& Tables = Lookup.Tables;
    TResolution Result;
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

[[gnu::always_inline]] inline void Write(const TResolution& Resolution) {
    if (Resolution.Routine.Written()) {
        TLine Routine;
        PutName(Routine, Resolution.Routine.Name());
        Routine.Put("\r\n").Write();
    }
    TLine Position;
    Position.Put("File: ");
    PutName(Position, Resolution.File);
    Position.Put(", Line: ").PutDecimal(Resolution.LineNumber).Put("\r\n").Write();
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

void ResolveAddress(TAddressIndex::TCursor& Symbol, TAddressIndex::TCursor& Record,
                    const TLookup& Lookup) {
    Write(Resolve(Lookup, TBegunSearches{Lookup, Symbol, Record}));
}

} // namespace quarnel
