// The address resolution: what an address resolves to, and the lines that show it.
#include "quarnel/console.h"
#include "quarnel/escape.h"
#include "quarnel/report.h"
#include "quarnel/text.h"

#include <cstring>

namespace quarnel {

namespace {

// Output lines are put together on the stack and written with one call each.
class TOutputLine {
  public:
    void Put(std::string_view Text) {
        std::memcpy(Bytes + Size, Text.data(), Text.size());
        Size += Text.size();
    }
    // Puts a name from the map: as it is, or escaped where it would reach a terminal.
    void PutName(std::string_view Name) {
        if (NameEscaping())
            Size += EscapeName(Name, Bytes + Size);
        else
            Put(Name);
    }
    void PutDecimal(std::uint32_t Value) {
        char Digits[10];
        std::size_t Length = 0;
        do {
            Digits[Length++] = static_cast<char>('0' + Value % 10);
            Value /= 10;
        } while (Value != 0);
        while (Length != 0)
            Bytes[Size++] = Digits[--Length];
    }
    void Write() const { WriteConsole(std::string_view(Bytes, Size)); }

  private:
    // "File: ", a name, ", Line: ", ten digits and CR LF.
    char Bytes[6 + EscapedLength(ShortText::MaxLength) + 8 + 10 + 2];
    std::size_t Size = 0;
};

// Names that are absent, or out of the table's range, are shown as this.
constexpr std::string_view Unknown = "??";

void PutName(TOutputLine& Line, const std::optional<std::string_view>& Name) {
    if (Name)
        Line.PutName(*Name);
    else
        Line.Put(Unknown);
}

// Resolve and WriteResolution run once for every address of a report; ResolveAddress has both
// inlined, so that the resolution costs no call and no copy of its value.
// Symbol and Record give the first routine and the first line record at or above the address;
// each is called only where its table is not empty.
template <class TSymbol, class TRecord>
[[gnu::always_inline]] inline TResolution Found(const TLookup& Lookup, TSymbol Symbol,
                                                TRecord Record) {
    const MapTables& Tables = Lookup.Tables;
    TResolution Result;
    if (Tables.SymbolAddresses.Count() != 0) {
        std::uint32_t J = Symbol();
        if (J > 0) {
            Result.HasRoutine = true;
            Result.Routine = Tables.SymbolNames.At(J - 1);
        }
    }
    if (Tables.LineRecords.Count() != 0) {
        const TSR Line = Tables.LineRecords.At(Record());
        Result.File = Tables.SourceFileNames.At(Line.FileIndex);
        Result.LineNumber = Line.LineNumber;
    }
    return Result;
}

[[gnu::always_inline]] inline TResolution Find(std::int64_t A, const TLookup& Lookup) {
    return Found(
        Lookup, [&] { return Lookup.Symbols.FirstAtOrAbove(A); },
        [&] { return Lookup.Records.FirstAtOrAbove(A); });
}

[[gnu::always_inline]] inline void Show(const TResolution& Resolution) {
    if (Resolution.HasRoutine) {
        TOutputLine Routine;
        PutName(Routine, Resolution.Routine);
        Routine.Put("\r\n");
        Routine.Write();
    }
    TOutputLine Position;
    Position.Put("File: ");
    PutName(Position, Resolution.File);
    Position.Put(", Line: ");
    Position.PutDecimal(Resolution.LineNumber);
    Position.Put("\r\n");
    Position.Write();
}

} // namespace

TResolution Resolve(std::int64_t A, const TLookup& Lookup) {
    return Find(A, Lookup);
}

void WriteResolution(const TResolution& Resolution) {
    Show(Resolution);
}

void ResolveAddress(std::int64_t A, const TLookup& Lookup) {
    Show(Find(A, Lookup));
}

void ResolveSearched(TAddressIndex::TCursor& Symbol, TAddressIndex::TCursor& Record,
                     const TLookup& Lookup) {
    Show(Found(
        Lookup, [&] { return Lookup.Symbols.Finish(Symbol); },
        [&] { return Lookup.Records.Finish(Record); }));
}

} // namespace quarnel
