// The error report reader and the address resolution.
#include "report/report.h"

#include "numparse/numparse.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace quarnel {

namespace {
constexpr int EndOfText = 26; // Ctrl-Z
} // namespace

TReportReader::TReportReader(std::unique_ptr<TByteSource> Opened)
    : Owned(std::move(Opened)), Source(Owned.get()), Exhausted(Source == nullptr) {
    Buffer.Reserve(BufferSize);
}

TReportReader::TReportReader(TByteSource& Kept) : Source(&Kept) {
    Buffer.Reserve(BufferSize);
}

int TReportReader::Peek() {
    if (Start < End) return static_cast<unsigned char>(Buffer.Data()[Start]);
    if (Exhausted || IoErrorPending()) return -1;
    int Error = 0;
    std::int64_t Got = Source->Read(Buffer.Data(), BufferSize, Error);
    if (Got <= 0) {
        if (Got < 0) {
            Failure = Error != 0 ? Error : EIO;
            SetIoError(Failure);
        }
        Exhausted = true;
        return -1;
    }
    Before += End;
    Start = 0;
    End = static_cast<std::size_t>(Got);
    return static_cast<unsigned char>(Buffer.Data()[0]);
}

bool TReportReader::TakeHeader(std::string_view Header) {
    for (char Expected : Header) {
        if (Peek() != static_cast<unsigned char>(Expected)) return false;
        ++Start;
    }
    // The end of the data, a failed read and byte 26 end the line as a line end does.
    int C = Peek();
    if (C < 0 || C == EndOfText) return true;
    if (C != '\n' && C != '\r') return false;
    ++Start;
    if (C == '\r' && Peek() == '\n') ++Start;
    return true;
}

ShortText TReportReader::ReadLine() {
    ShortText Line;
    if (IoErrorPending()) return Line;
    for (;;) {
        if (Peek() < 0) return Line; // refills an empty buffer
        // The text up to the line end is taken from the buffer as a whole; Append keeps what fits.
        const char* Bytes = Buffer.Data();
        std::size_t Stop = Start;
        while (Stop < End && Bytes[Stop] != '\n' && Bytes[Stop] != '\r' && Bytes[Stop] != EndOfText)
            ++Stop;
        Line.Append(std::string_view(Bytes + Start, Stop - Start));
        Start = Stop;
        if (Stop == End) continue; // the line goes on after the next refill
        char C = Bytes[Stop];
        if (C == EndOfText) return Line;
        ++Start;
        if (C == '\r' && Peek() == '\n') ++Start;
        return Line;
    }
}

std::size_t TReportReader::PeekLine(std::size_t Offset, ShortText& Line) const {
    if (Offset >= End - Start) return 0;
    const char* Bytes = Buffer.Data() + Start;
    const std::size_t Available = End - Start;
    std::size_t Stop = Offset;
    while (Stop < Available && Bytes[Stop] != '\n' && Bytes[Stop] != '\r' &&
           Bytes[Stop] != EndOfText)
        ++Stop;
    if (Stop == Available || Bytes[Stop] == EndOfText) return 0;
    Line = ShortText(std::string_view(Bytes + Offset, Stop - Offset));
    // A CR at the end of the buffer may still be followed by an LF of the same line end; the
    // offset after it then lies at the end of the buffer, where a peek finds nothing.
    std::size_t Next = Stop + 1;
    if (Bytes[Stop] == '\r' && Next < Available && Bytes[Next] == '\n') ++Next;
    return Next;
}

bool TReportReader::AtEnd() {
    if (IoErrorPending()) return true;
    int C = Peek();
    return C < 0 || C == EndOfText;
}

namespace {

// Output lines are put together on the stack and written with one call each.
class TLine {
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

// The value of a hexadecimal digit, or 16 for any other byte.
// A table rather than comparisons: digits and letters come mixed, so branches on them would be
// guessed wrong often.
constexpr auto HexDigits = [] {
    std::array<unsigned char, 256> Table{};
    for (unsigned C = 0; C < 256; ++C)
        Table[C] = C >= '0' && C <= '9'   ? static_cast<unsigned char>(C - '0')
                   : C >= 'A' && C <= 'F' ? static_cast<unsigned char>(C - 'A' + 10)
                   : C >= 'a' && C <= 'f' ? static_cast<unsigned char>(C - 'a' + 10)
                                          : 16;
    return Table;
}();

unsigned HexDigit(char C) {
    return HexDigits[static_cast<unsigned char>(C)];
}

// The address of a report line: ParseSizedNumber of "$" and the line. A line of one to sixteen
// hexadecimal digits, which is what reports hold, is read here directly: the parser accepts it
// whole, and its value read as signed is the result. Every other line goes to the parser.
std::int64_t AddressOf(const ShortText& Line) {
    if (!Line.Empty() && Line.Length() <= 16) {
        std::uint64_t Value = 0;
        bool Digits = true;
        for (char C : Line.View()) {
            unsigned Digit = HexDigit(C);
            Digits = Digits && Digit < 16;
            Value = Value << 4 | (Digit & 15);
        }
        if (Digits) return static_cast<std::int64_t>(Value);
    }
    return ParseSizedNumber(Join(ShortText("$"), Line.View()));
}

// Names that are absent, or out of the table's range, are shown as this.
constexpr std::string_view Unknown = "??";

} // namespace

void ResolveAddress(std::int64_t A, const TLookup& Lookup) {
    const MapTables& Tables = Lookup.Tables;
    if (Tables.SymbolAddresses.Count() != 0) {
        std::uint32_t J = Lookup.Symbols.FirstAtOrAbove(A);
        if (J > 0) {
            TLine Routine;
            std::optional<std::string_view> Name = Tables.SymbolNames.At(J - 1);
            if (Name)
                Routine.PutName(*Name);
            else
                Routine.Put(Unknown);
            Routine.Put("\r\n");
            Routine.Write();
        }
    }
    TSR Record{0, 0, 0};
    std::optional<std::string_view> File;
    if (Tables.LineRecords.Count() != 0) {
        Record = Tables.LineRecords.At(Lookup.Lines.FirstAtOrAbove(A));
        File = Tables.SourceFileNames.At(Record.FileIndex);
    }
    TLine Position;
    Position.Put("File: ");
    if (File)
        Position.PutName(*File);
    else
        Position.Put(Unknown);
    Position.Put(", Line: ");
    Position.PutDecimal(Record.LineNumber);
    Position.Put("\r\n");
    Position.Write();
}

namespace {

// The searches of the next few addresses in the report, taken one step further for every address
// resolved: each step reads a node that the step before requested and requests the next one, down
// to the blocks and, for the routine, its name. What the searches need thus arrives while earlier
// addresses have their lines written, and the resolution of an address finds it in the cache.
// Only lines already in the report's buffer are looked at; nothing is read, and nothing here
// changes what is resolved.
class TLookahead {
  public:
    // The routine's search takes its steps, then one for the name; the line record's search
    // takes its steps. One address more is looked at than the longest of them needs.
    explicit TLookahead(const TLookup& Lookup)
        : Lookup(Lookup),
          Depth(
              std::min(MaxDepth, std::max(Lookup.Symbols.Steps() + 1, Lookup.Lines.Steps()) + 1)) {}

    // Called after each line read: forgets the lines taken, admits the next ones that the
    // buffer holds, and takes one step of every search under way.
    void Advance(const TReportReader& Report) {
        const std::uint64_t Taken = Report.Taken();
        while (Used != 0 && Entries[First].LineStart < Taken) {
            First = (First + 1) % Depth;
            --Used;
        }
        if (Frontier < Taken) Frontier = Taken;
        ShortText Line;
        while (Used < Depth) {
            std::size_t Next = Report.PeekLine(static_cast<std::size_t>(Frontier - Taken), Line);
            if (Next == 0) break;
            std::int64_t A = AddressOf(Line);
            Entries[(First + Used++) % Depth] = {Frontier, Lookup.Symbols.Begin(A),
                                                 Lookup.Lines.Begin(A), TStage::Searching, 0};
            Frontier = Taken + Next;
        }
        for (std::size_t I = 0; I < Used; ++I)
            Step(Entries[(First + I) % Depth]);
    }

  private:
    // Enough for the largest tables: eight levels, the name and one more.
    static constexpr std::uint32_t MaxDepth = 10;
    // Where the routine's part of an entry stands.
    enum class TStage : std::uint8_t { Searching, Naming, Finished };
    struct TEntry {
        std::uint64_t LineStart;
        TAddressIndex::TCursor Symbol;
        TAddressIndex::TCursor Line;
        TStage Routine;
        std::uint32_t RoutineBlock; // the first index of the routine's block, once requested
    };

    void Step(TEntry& E) const {
        const MapTables& Tables = Lookup.Tables;
        if (E.Routine == TStage::Searching) {
            std::uint32_t First = Lookup.Symbols.Step(E.Symbol);
            if (First < Tables.SymbolAddresses.Count() && First > 0) {
                // The routine shown is the entry before the first at or above A: one of the
                // block's entries or the one before them, whose walks begin at two anchors.
                Tables.SymbolNames.PrefetchAnchor(First - 1);
                Tables.SymbolNames.PrefetchAnchor(First + TAddressIndex::BlockSize - 2);
                E.RoutineBlock = First;
                E.Routine = TStage::Naming;
            } else if (E.Symbol.Done) {
                E.Routine = TStage::Finished;
            }
        } else if (E.Routine == TStage::Naming) {
            // The block and the anchors have arrived.
            std::uint32_t J = Lookup.Symbols.FirstInBlock(E.Symbol, E.RoutineBlock);
            if (J > 0) Tables.SymbolNames.PrefetchName(J - 1);
            E.Routine = TStage::Finished;
        }
        Lookup.Lines.Step(E.Line);
    }

    const TLookup& Lookup;
    std::uint32_t Depth;
    TEntry Entries[MaxDepth] = {};
    std::uint32_t First = 0;
    std::uint32_t Used = 0;
    std::uint64_t Frontier = 0; // where the next line to admit begins in the report
};

} // namespace

void ProcessReport(TReportReader& Report, const TLookup& Lookup) {
    if (!Report.TakeHeader("Addr:")) return;
    const bool Ahead = Lookup.WorthPrefetching();
    TLookahead Lookahead(Lookup);
    while (!Report.AtEnd()) {
        std::int64_t A = AddressOf(Report.ReadLine());
        if (A > std::int64_t{0xFFFFFFFF}) return;
        if (Ahead) Lookahead.Advance(Report);
        ResolveAddress(A, Lookup);
    }
}

} // namespace quarnel
