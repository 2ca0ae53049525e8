// The error report reader and the address resolution.
#include "report/report.h"

#include "numparse/numparse.h"

#include <algorithm>
#include <cstddef>

namespace quarnel {

namespace {
constexpr std::size_t ReportBufferSize = 65536;
constexpr int EndOfText = 26; // Ctrl-Z
} // namespace

TReportReader::TReportReader(std::unique_ptr<TByteSource> Opened) : Source(std::move(Opened)) {
    if (Source == nullptr)
        Exhausted = true;
    else
        Buffer.Reserve(ReportBufferSize);
}

int TReportReader::Peek() {
    if (Start < End) return static_cast<unsigned char>(Buffer.Data()[Start]);
    if (Exhausted || IoErrorPending()) return -1;
    int Error = 0;
    std::int64_t Got = Source->Read(Buffer.Data(), ReportBufferSize, Error);
    if (Got <= 0) {
        if (Got < 0) SetIoError(Error);
        Exhausted = true;
        return -1;
    }
    Start = 0;
    End = static_cast<std::size_t>(Got);
    return static_cast<unsigned char>(Buffer.Data()[0]);
}

ShortText TReportReader::ReadLine() {
    ShortText Line;
    if (IoErrorPending()) return Line;
    for (;;) {
        int C = Peek();
        if (C < 0 || C == EndOfText) return Line;
        ++Start;
        if (C == '\n') return Line;
        if (C == '\r') {
            if (Peek() == '\n') ++Start;
            return Line;
        }
        if (Line.Length() < ShortText::MaxLength) {
            char Byte = static_cast<char>(C);
            Line.Append(std::string_view(&Byte, 1));
        }
    }
}

bool TReportReader::AtEnd() {
    if (IoErrorPending()) return true;
    int C = Peek();
    return C < 0 || C == EndOfText;
}

TAddressIndex::TAddressIndex(const void* KeyBase, std::size_t KeyStride, std::uint32_t StoredKeys,
                             std::uint32_t ClaimedKeys)
    : Keys(static_cast<const unsigned char*>(KeyBase)), Stride(KeyStride), Stored(StoredKeys),
      Count(ClaimedKeys), Blocks(StoredKeys / BlockSize + (StoredKeys % BlockSize != 0)) {
    Tree.Reserve(std::size_t{Blocks} + 1);
    // An in-order walk of the implicit tree visits its slots in rising order, so the running
    // maxima can be written as they are computed.
    std::uint32_t NextBlock = 0;
    std::uint32_t Running = 0;
    auto Fill = [&](auto& Self, std::uint32_t Slot) -> void {
        if (Slot > Blocks) return;
        Self(Self, 2 * Slot);
        std::uint32_t First = NextBlock * BlockSize;
        std::uint32_t Last = std::min(First + BlockSize, Stored);
        for (std::uint32_t I = First; I < Last; ++I)
            Running = std::max(Running, Key(I));
        Tree.Data()[Slot] = {Running, NextBlock++};
        Self(Self, 2 * Slot + 1);
    };
    Fill(Fill, 1);
}

std::uint32_t TAddressIndex::Key(std::uint32_t Index) const {
    std::uint32_t Value;
    std::memcpy(&Value, Keys + std::size_t{Index} * Stride, sizeof Value);
    return Value;
}

std::uint32_t TAddressIndex::FirstAtOrAbove(std::int64_t A) const {
    // Every address is at least 0, so the first entry qualifies.
    if (A <= 0) return 0;
    if (A > std::int64_t{0xFFFFFFFF}) return Count - 1;
    const auto Wanted = static_cast<std::uint32_t>(A);
    const TNode* Nodes = Tree.Data();
    std::size_t Slot = 1;
    while (Slot <= Blocks) {
        __builtin_prefetch(Nodes + 8 * Slot);
        Slot = 2 * Slot + (Nodes[Slot].Max < Wanted);
    }
    // Climbing back over the right turns gives the slot of the first maximum at or above A.
    Slot >>= __builtin_ffsll(static_cast<long long>(~Slot));
    // Entries past the stored ones are 0, below A.
    if (Slot == 0) return Count - 1;
    std::uint32_t I = Nodes[Slot].Block * BlockSize;
    while (Key(I) < Wanted)
        ++I;
    return I;
}

TLookup::TLookup(const MapTables& Loaded)
    : Tables(Loaded), Symbols(Loaded.SymbolAddresses.Data(), sizeof(std::uint32_t),
                              Loaded.SymbolAddresses.Stored(), Loaded.SymbolAddresses.Count()),
      Lines(Loaded.LineRecords.Data() != nullptr
                ? reinterpret_cast<const unsigned char*>(Loaded.LineRecords.Data()) +
                      offsetof(TSR, Address)
                : nullptr,
            sizeof(TSR), Loaded.LineRecords.Stored(), Loaded.LineRecords.Count()) {}

namespace {

// Output lines are put together on the stack and written with one call each.
class TLine {
  public:
    void Put(std::string_view Text) {
        std::memcpy(Bytes + Size, Text.data(), Text.size());
        Size += Text.size();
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
    char Bytes[6 + 255 + 8 + 10 + 2];
    std::size_t Size = 0;
};

// Names that are absent, or out of the table's range, are shown as this.
constexpr std::string_view Unknown = "??";

} // namespace

void ResolveAddress(std::int64_t A, const TLookup& Lookup) {
    const MapTables& Tables = Lookup.Tables;
    if (Tables.SymbolAddresses.Count() != 0) {
        std::uint32_t J = Lookup.Symbols.FirstAtOrAbove(A);
        if (J > 0) {
            TLine Routine;
            Routine.Put(Tables.SymbolNames.At(J - 1).value_or(Unknown));
            Routine.Put("\r\n");
            Routine.Write();
        }
    }
    TSR Record{0, 0, 0};
    std::string_view File = Unknown;
    if (Tables.LineRecords.Count() != 0) {
        Record = Tables.LineRecords.At(Lookup.Lines.FirstAtOrAbove(A));
        File = Tables.SourceFileNames.At(Record.FileIndex).value_or(Unknown);
    }
    TLine Position;
    Position.Put("File: ");
    Position.Put(File);
    Position.Put(", Line: ");
    Position.PutDecimal(Record.LineNumber);
    Position.Put("\r\n");
    Position.Write();
}

void ProcessReport(TReportReader& Report, const MapTables& Tables) {
    if (Report.ReadLine().View() != "Addr:") return;
    const TLookup Lookup(Tables);
    const ShortText Prefix("$");
    while (!Report.AtEnd()) {
        std::int64_t A = ParseSizedNumber(Join(Prefix, Report.ReadLine().View()));
        if (A > std::int64_t{0xFFFFFFFF}) return;
        ResolveAddress(A, Lookup);
    }
}

} // namespace quarnel
