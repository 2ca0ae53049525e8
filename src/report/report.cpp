// The error report reader and the address resolution.
#include "report/report.h"

#include "numparse/numparse.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

constexpr std::uint32_t NoKey = 0xFFFFFFFF; // the padding of the tree's levels
constexpr std::size_t CacheLine = 64;

std::uint32_t WholeNodes(std::uint32_t Keys, std::uint32_t NodeKeys) {
    return (Keys + NodeKeys - 1) / NodeKeys * NodeKeys;
}

// The number of the 16 keys at Node (aligned to a cache line) that are below Wanted; the keys of
// a node rise, so it is also the position of the first key at or above Wanted.
[[gnu::always_inline]] inline std::uint32_t CountBelow(const std::uint32_t* Node,
                                                       std::uint32_t Wanted) {
#if defined(__SSE2__)
    // SSE2 compares signed numbers only; flipping the top bit orders unsigned ones the same way.
    const __m128i Flip = _mm_set1_epi32(INT32_MIN);
    const __m128i W = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(Wanted)), Flip);
    const auto* Quarters = reinterpret_cast<const __m128i*>(Node);
    auto Below = [&](int Quarter) {
        return _mm_cmpgt_epi32(W, _mm_xor_si128(_mm_load_si128(Quarters + Quarter), Flip));
    };
    __m128i Low = _mm_packs_epi32(Below(0), Below(1));
    __m128i High = _mm_packs_epi32(Below(2), Below(3));
    auto Mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(Low, High)));
    // The keys below Wanted come first, so they are the mask's lowest bits.
    return static_cast<std::uint32_t>(std::countr_one(Mask));
#else
    std::uint32_t Below = 0;
    for (std::uint32_t I = 0; I < 16; ++I)
        Below += Node[I] < Wanted;
    return Below;
#endif
}

} // namespace

TAddressIndex::TAddressIndex(const void* KeyBase, std::size_t KeyStride, std::uint32_t StoredKeys,
                             std::uint32_t ClaimedKeys)
    : Keys(static_cast<const unsigned char*>(KeyBase)), Stride(KeyStride), Stored(StoredKeys),
      Count(ClaimedKeys), Blocks(StoredKeys / BlockSize + (StoredKeys % BlockSize != 0)) {
    static_assert(BlockSize * sizeof(std::uint32_t) == CacheLine, "a node is one cache line");
    if (Blocks == 0) return;
    // Level sizes from the bottom up, to a top of at most one node.
    std::uint32_t Sizes[MaxLevels];
    std::uint32_t Depth = 0;
    for (std::uint32_t N = Blocks;; N = (N + BlockSize - 1) / BlockSize) {
        Sizes[Depth++] = N;
        if (N <= BlockSize) break;
    }
    std::size_t Total = 0;
    for (std::uint32_t L = 0; L < Depth; ++L)
        Total += WholeNodes(Sizes[L], BlockSize);
    Storage.Reserve(Total + BlockSize - 1); // room to start on a cache line
    std::uint32_t* Out = Storage.Data();
    while (reinterpret_cast<std::uintptr_t>(Out) % CacheLine != 0)
        ++Out;
    std::uint32_t* Filled[MaxLevels];
    for (std::uint32_t L = 0; L < Depth; ++L) {
        LevelSize[L] = Sizes[Depth - 1 - L];
        Filled[L] = Out;
        Level[L] = Out;
        std::uint32_t Padded = WholeNodes(LevelSize[L], BlockSize);
        std::fill(Out + LevelSize[L], Out + Padded, NoKey);
        Out += Padded;
    }
    Levels = Depth;

    std::uint32_t* Bottom = Filled[Depth - 1];
    std::uint32_t Running = 0;
    for (std::uint32_t B = 0; B < Blocks; ++B) {
        std::uint32_t Last = std::min(B * BlockSize + BlockSize, Stored);
        for (std::uint32_t I = B * BlockSize; I < Last; ++I)
            Running = std::max(Running, Key(I));
        Bottom[B] = Running;
    }
    for (std::uint32_t L = Depth - 1; L-- > 0;)
        for (std::uint32_t G = 0; G < LevelSize[L]; ++G)
            Filled[L][G] = Filled[L + 1][std::min(G * BlockSize + BlockSize, LevelSize[L + 1]) - 1];
}

std::uint32_t TAddressIndex::Key(std::uint32_t Index) const {
    std::uint32_t Value;
    std::memcpy(&Value, Keys + std::size_t{Index} * Stride, sizeof Value);
    return Value;
}

std::uint32_t TAddressIndex::FirstBlock(std::uint32_t Wanted) const {
    if (Blocks == 0) return Blocks;
    // Below the top, the node reached always holds a key at or above Wanted: its last key is
    // the one found at the level above.
    std::uint32_t Position = CountBelow(Level[0], Wanted);
    if (Position >= LevelSize[0]) return Blocks;
    for (std::uint32_t L = 1; L < Levels; ++L)
        Position =
            Position * BlockSize + CountBelow(Level[L] + std::size_t{Position} * BlockSize, Wanted);
    return Position;
}

std::uint32_t TAddressIndex::FirstAtOrAbove(std::int64_t A) const {
    // Every address is at least 0, so the first entry qualifies.
    if (A <= 0) return 0;
    if (A > std::int64_t{0xFFFFFFFF}) return Count - 1;
    const auto Wanted = static_cast<std::uint32_t>(A);
    std::uint32_t Block = FirstBlock(Wanted);
    // Entries past the stored ones are 0, below A.
    if (Block == Blocks) return Count - 1;
    return FirstInBlock(Block * BlockSize, Wanted);
}

std::uint32_t TAddressIndex::FirstInBlock(std::uint32_t First, std::uint32_t Wanted) const {
    // The block holds an entry at or above Wanted, since its running maximum reaches it. (A
    // loop over the whole block without the early stop was measured slower.)
    std::uint32_t I = First;
    while (Key(I) < Wanted)
        ++I;
    return I;
}

std::uint32_t TAddressIndex::FirstInBlock(const TCursor& C, std::uint32_t First) const {
    return FirstInBlock(First, C.Wanted);
}

TAddressIndex::TCursor TAddressIndex::Begin(std::int64_t A) const {
    TCursor C;
    C.Done = A <= 0 || A > std::int64_t{0xFFFFFFFF} || Blocks == 0;
    C.Wanted = static_cast<std::uint32_t>(A);
    return C;
}

std::uint32_t TAddressIndex::Step(TCursor& C) const {
    if (C.Done) return Count;
    const std::uint32_t* Node = Level[C.Taken] + std::size_t{C.Position} * BlockSize;
    std::uint32_t Position = C.Position * BlockSize + CountBelow(Node, C.Wanted);
    if (C.Taken == 0 && Position >= LevelSize[0]) {
        C.Done = true; // past every stored entry
        return Count;
    }
    C.Position = Position;
    if (++C.Taken < Levels) {
        PrefetchLine(Level[C.Taken] + std::size_t{Position} * BlockSize);
        return Count;
    }
    C.Done = true;
    std::uint32_t First = Position * BlockSize;
    std::uint32_t Last = std::min(First + BlockSize, Stored) - 1;
    auto Start = reinterpret_cast<std::uintptr_t>(Keys + std::size_t{First} * Stride);
    auto End = reinterpret_cast<std::uintptr_t>(Keys + std::size_t{Last} * Stride) + 3;
    for (std::uintptr_t Line = Start & ~std::uintptr_t{CacheLine - 1}; Line <= End;
         Line += CacheLine)
        PrefetchLine(reinterpret_cast<const void*>(Line));
    return First;
}

TLookup::TLookup(const MapTables& Loaded)
    : Tables(Loaded), Symbols(Loaded.SymbolAddresses.Data(), sizeof(std::uint32_t),
                              Loaded.SymbolAddresses.Stored(), Loaded.SymbolAddresses.Count()),
      Lines(Loaded.LineRecords.Data() != nullptr
                ? reinterpret_cast<const unsigned char*>(Loaded.LineRecords.Data()) +
                      offsetof(TSR, Address)
                : nullptr,
            sizeof(TSR), Loaded.LineRecords.Stored(), Loaded.LineRecords.Count()) {}

bool TLookup::WorthPrefetching() const {
    // About what the caches hold for one core: below it, tables mostly stay cached and the
    // lookahead only adds work (measured: tables of 1.5 MB were resolved a third slower with it,
    // tables of 60 MB a third faster).
    constexpr std::size_t Cached = std::size_t{4} << 20;
    std::size_t Bytes = std::size_t{Tables.SymbolAddresses.Stored()} * sizeof(std::uint32_t) +
                        std::size_t{Tables.LineRecords.Stored()} * sizeof(TSR) +
                        Tables.SymbolNames.Size() + Tables.SourceFileNames.Size();
    return Bytes > Cached;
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

void ProcessReport(TReportReader& Report, const MapTables& Tables) {
    ProcessReport(Report, TLookup(Tables));
}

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
