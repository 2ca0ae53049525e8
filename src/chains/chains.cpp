// SPDX-License-Identifier: MIT
// The inline chains' payload: its writer, its decoder with every check of outside input, and the
// search of a return address's innermost inlined call.
#include "quarnel/chains.h"
#include "quarnel/support.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quarnel {

namespace {

void PutName(std::string& Out, const std::optional<std::string>& Name) {
    const std::size_t Length = Name ? std::min<std::size_t>(Name->size(), 255) : 0;
    Out.push_back(static_cast<char>(Length));
    if (Length != 0) Out.append(Name->data(), Length);
}

// Reads the payload front to back; after the first fault every read fails, so that a decoder
// checks once, at the end of each step.
class TPayloadReader {
  public:
    explicit TPayloadReader(std::string_view Bytes) : Bytes(Bytes) {}

    bool Failed() const { return Failure; }
    std::size_t Position() const { return At; }
    std::size_t Left() const { return Failure ? 0 : Bytes.size() - At; }

    std::uint8_t Byte() {
        if (Left() == 0) {
            Failure = true;
            return 0;
        }
        return static_cast<std::uint8_t>(Bytes[At++]);
    }
    // An unsigned LEB128 number of at most 32 bits, in at most five bytes.
    std::uint32_t Number() {
        const auto* Start = reinterpret_cast<const unsigned char*>(Bytes.data());
        const unsigned char* Next = Start + At;
        std::uint64_t Value = 0;
        if (Failure || !support::ReadUleb128(Next, Start + Bytes.size(), 32, Value)) {
            Failure = true;
            return 0;
        }
        At = static_cast<std::size_t>(Next - Start);
        return static_cast<std::uint32_t>(Value);
    }
    // A count of entries that take at least Least bytes each: more than the bytes left is a
    // fault, so that nothing is allocated for entries that can't be there.
    std::uint32_t Count(std::size_t Least) {
        const std::uint32_t Value = Number();
        if (Value > Left() / Least) Failure = true;
        return Failure ? 0 : Value;
    }
    // Skips a name (a length byte and that many bytes) and returns where it began.
    std::uint32_t Name() {
        const auto Begin = static_cast<std::uint32_t>(At);
        const std::uint8_t Length = Byte();
        if (Length > Left())
            Failure = true;
        else
            At += Length;
        return Begin;
    }

  private:
    std::string_view Bytes;
    std::size_t At = 0;
    bool Failure = false;
};

} // namespace

std::string EncodeInlineChains(const TInlineChainsContent& Content) {
    std::string Out;
    Out.push_back(static_cast<char>(InlineChainsVersion));
    support::AppendUleb128(Out, static_cast<std::uint32_t>(Content.Names.size()));
    for (const auto& Name : Content.Names)
        PutName(Out, Name);
    support::AppendUleb128(Out, static_cast<std::uint32_t>(Content.ExtraFiles.size()));
    for (const auto& Name : Content.ExtraFiles)
        PutName(Out, Name);
    support::AppendUleb128(Out, static_cast<std::uint32_t>(Content.Calls.size()));
    for (std::uint32_t I = 0; I < Content.Calls.size(); ++I) {
        const TInlineCall& Call = Content.Calls[I];
        support::AppendUleb128(Out, Call.Holder);
        support::AppendUleb128(Out, Call.File);
        support::AppendUleb128(Out, Call.Line);
        support::AppendUleb128(Out, Call.Parent == NoInlineCall ? 0 : I - Call.Parent);
    }
    support::AppendUleb128(Out, static_cast<std::uint32_t>(Content.Pieces.size()));
    std::uint32_t Covered = 0;
    for (const TInlinePiece& Piece : Content.Pieces) {
        support::AppendUleb128(Out, Piece.Start - Covered);
        support::AppendUleb128(Out, Piece.End - Piece.Start);
        support::AppendUleb128(Out, Piece.Call);
        Covered = Piece.End;
    }
    return Out;
}

void TInlineChains::Decode(std::string_view Payload, const MapTables& Tables) {
    Decode(Payload, Tables.SymbolNames.Count(), Tables.SourceFileNames.Count());
    MapRoutines = &Tables.SymbolNames;
    MapFiles = &Tables.SourceFileNames;
}

void TInlineChains::Decode(std::string_view Payload, std::uint32_t RoutineTotal,
                           std::uint32_t FileTotal) {
    *this = TInlineChains();
    // The least bytes an entry takes: a name its length byte, a call four numbers, a piece three.
    constexpr std::size_t NameBytes = 1, CallBytes = 4, PieceBytes = 3;
    TPayloadReader Reader(Payload);
    if (Reader.Byte() != InlineChainsVersion) return;

    TInlineChains Decoded;
    Decoded.Bytes = Payload;
    Decoded.MapRoutineCount = RoutineTotal;
    Decoded.MapFileCount = FileTotal;

    // Each list of names keeps the place after its last name too, where the next count lies.
    Decoded.NameCount = Reader.Count(NameBytes);
    Decoded.Names.Reserve(std::size_t{Decoded.NameCount} + 1);
    for (std::uint32_t I = 0; I < Decoded.NameCount; ++I)
        Decoded.Names.Data()[I] = Reader.Name();
    Decoded.ExtraCountAt = static_cast<std::uint32_t>(Reader.Position());
    Decoded.Names.Data()[Decoded.NameCount] = Decoded.ExtraCountAt;
    Decoded.ExtraCount = Reader.Count(NameBytes);
    Decoded.ExtraFiles.Reserve(std::size_t{Decoded.ExtraCount} + 1);
    for (std::uint32_t I = 0; I < Decoded.ExtraCount; ++I)
        Decoded.ExtraFiles.Data()[I] = Reader.Name();
    Decoded.CallCountAt = static_cast<std::uint32_t>(Reader.Position());
    Decoded.ExtraFiles.Data()[Decoded.ExtraCount] = Decoded.CallCountAt;
    if (Reader.Failed()) return;
    const std::uint64_t HolderCount = std::uint64_t{Decoded.MapRoutineCount} + Decoded.NameCount;
    const std::uint64_t FileCount = std::uint64_t{Decoded.MapFileCount} + Decoded.ExtraCount;

    // A call's parent comes before it, so chains can't loop, and their depths are known in one
    // pass: each is its parent's and one.
    Decoded.CallCount = Reader.Count(CallBytes);
    Decoded.Calls.Reserve(Decoded.CallCount);
    TBlock<std::uint32_t> Depths;
    Depths.Reserve(Decoded.CallCount);
    for (std::uint32_t I = 0; I < Decoded.CallCount; ++I) {
        TInlineCall& Call = Decoded.Calls.Data()[I];
        Call.Holder = Reader.Number();
        Call.File = Reader.Number();
        Call.Line = Reader.Number();
        const std::uint32_t Up = Reader.Number();
        if (Reader.Failed() || Call.Holder >= HolderCount || Call.File >= FileCount || Up > I)
            return;
        Call.Parent = Up == 0 ? NoInlineCall : I - Up;
        const std::uint32_t Depth = Up == 0 ? 1 : Depths.Data()[Call.Parent] + 1;
        if (Depth > MaxInlineDepth) return;
        Depths.Data()[I] = Depth;
    }

    // Each piece starts at or after the end of the one before it and ends within 32 bits, so the
    // pieces rise and none overlaps another.
    Decoded.PieceCountAt = static_cast<std::uint32_t>(Reader.Position());
    Decoded.PieceCount = Reader.Count(PieceBytes);
    Decoded.Ends.Reserve(Decoded.PieceCount);
    Decoded.Starts.Reserve(Decoded.PieceCount);
    Decoded.PieceCalls.Reserve(Decoded.PieceCount);
    std::uint64_t Covered = 0;
    for (std::uint32_t I = 0; I < Decoded.PieceCount; ++I) {
        const std::uint64_t Start = Covered + Reader.Number();
        const std::uint64_t End = Start + Reader.Number();
        const std::uint32_t Call = Reader.Number();
        if (Reader.Failed() || End <= Start || End > 0xFFFFFFFFu || Call >= Decoded.CallCount)
            return;
        Decoded.Starts.Data()[I] = static_cast<std::uint32_t>(Start);
        Decoded.Ends.Data()[I] = static_cast<std::uint32_t>(End);
        Decoded.PieceCalls.Data()[I] = Call;
        Covered = End;
    }
    // Bytes after the last piece are no part of version 1.
    if (Reader.Failed() || Reader.Position() != Payload.size()) return;
    *this = std::move(Decoded);
    ViewBlocks();
}

void TInlineChains::ViewBlocks() {
    auto Bytes = [](const auto& Block) {
        return reinterpret_cast<const unsigned char*>(Block.Data());
    };
    static_assert(sizeof(TInlineCall) == 4 * sizeof(std::uint32_t), "a call is four words");
    StartWords = Bytes(Starts);
    EndWords = Bytes(Ends);
    PieceCallWords = Bytes(PieceCalls);
    CallWords = Bytes(Calls);
    NameWords = Bytes(Names);
    ExtraWords = Bytes(ExtraFiles);
}

namespace {

// The image's layout: a head of eight words in a line of its own, then each array from a line
// of its own, so that no search reads a line more than it must.
constexpr std::size_t ImageLine = 64;
constexpr std::size_t ImageHead = 8;
std::uint64_t Lines(std::uint64_t Bytes) {
    return (Bytes + ImageLine - 1) / ImageLine * ImageLine;
}

void PutWord(std::string& Out, std::uint32_t V) {
    for (int Shift = 0; Shift < 32; Shift += 8)
        Out.push_back(static_cast<char>((V >> Shift) & 0xFF));
}

void PadToLine(std::string& Out) {
    Out.resize(static_cast<std::size_t>(Lines(Out.size())), '\0');
}

// Whether the LEB128 number at Offset of Payload is Value, ending where After says (if given).
bool NumberIs(std::string_view Payload, std::uint32_t Offset, std::uint32_t Value,
              std::uint64_t* After = nullptr) {
    if (Offset >= Payload.size()) return false;
    const auto* Start = reinterpret_cast<const unsigned char*>(Payload.data());
    const unsigned char* Next = Start + Offset;
    std::uint64_t Read = 0;
    if (!support::ReadUleb128(Next, Start + Payload.size(), 32, Read) || Read != Value)
        return false;
    if (After != nullptr) *After = static_cast<std::uint64_t>(Next - Start);
    return true;
}

} // namespace

std::uint32_t TInlineChains::WordAt(const unsigned char* Words, std::size_t Index) {
    std::uint32_t Value;
    std::memcpy(&Value, Words + Index * sizeof Value, sizeof Value);
    return Value;
}

TInlineCall TInlineChains::CallEntry(std::uint32_t Call) const {
    const std::size_t At = std::size_t{Call} * 4;
    return {WordAt(CallWords, At), WordAt(CallWords, At + 1), WordAt(CallWords, At + 2),
            WordAt(CallWords, At + 3)};
}

std::string TInlineChains::InPlaceImage() const {
    std::string Out;
    for (const std::uint32_t Word :
         {PieceCount, CallCount, NameCount, ExtraCount, static_cast<std::uint32_t>(Bytes.size()),
          ExtraCountAt, CallCountAt, PieceCountAt})
        PutWord(Out, Word);
    PadToLine(Out);
    auto Put = [&](const unsigned char* Words, std::size_t Count) {
        for (std::size_t I = 0; I < Count; ++I)
            PutWord(Out, WordAt(Words, I));
        PadToLine(Out);
    };
    Put(StartWords, PieceCount);
    Put(EndWords, PieceCount);
    Put(PieceCallWords, PieceCount);
    Put(CallWords, std::size_t{CallCount} * 4);
    Put(NameWords, std::size_t{NameCount} + 1);
    Put(ExtraWords, std::size_t{ExtraCount} + 1);
    return Out;
}

bool TInlineChains::Adopt(std::string_view Image, std::string_view Payload,
                          const MapTables& Tables) {
    *this = TInlineChains();
    if constexpr (std::endian::native != std::endian::little) return false;
    if (Image.size() < ImageLine || Payload.empty() ||
        static_cast<unsigned char>(Payload[0]) != InlineChainsVersion)
        return false;
    const auto* Base = reinterpret_cast<const unsigned char*>(Image.data());
    std::uint32_t Head[ImageHead];
    for (std::size_t I = 0; I < ImageHead; ++I)
        Head[I] = WordAt(Base, I);
    TInlineChains Chains;
    Chains.PieceCount = Head[0];
    Chains.CallCount = Head[1];
    Chains.NameCount = Head[2];
    Chains.ExtraCount = Head[3];
    Chains.ExtraCountAt = Head[5];
    Chains.CallCountAt = Head[6];
    Chains.PieceCountAt = Head[7];
    // The image must be exactly the size its counts give, for the payload of the size it names.
    const std::uint64_t Pieces = Lines(std::uint64_t{Chains.PieceCount} * 4);
    const std::uint64_t Calls = Lines(std::uint64_t{Chains.CallCount} * 16);
    const std::uint64_t Names = Lines((std::uint64_t{Chains.NameCount} + 1) * 4);
    const std::uint64_t Extras = Lines((std::uint64_t{Chains.ExtraCount} + 1) * 4);
    if (Head[4] != Payload.size() ||
        Image.size() != ImageLine + 3 * Pieces + Calls + Names + Extras)
        return false;
    std::size_t At = ImageLine;
    auto Next = [&](std::uint64_t Size) {
        const unsigned char* Words = Base + At;
        At += static_cast<std::size_t>(Size);
        return Words;
    };
    Chains.StartWords = Next(Pieces);
    Chains.EndWords = Next(Pieces);
    Chains.PieceCallWords = Next(Pieces);
    Chains.CallWords = Next(Calls);
    Chains.NameWords = Next(Names);
    Chains.ExtraWords = Next(Extras);
    // The payload's four counts, where the image says they lie, are the image's, and its lists
    // of names begin after their counts and end where the next count lies.
    std::uint64_t NamesFrom = 0, ExtrasFrom = 0;
    if (!NumberIs(Payload, 1, Chains.NameCount, &NamesFrom) ||
        !NumberIs(Payload, Chains.ExtraCountAt, Chains.ExtraCount, &ExtrasFrom) ||
        !NumberIs(Payload, Chains.CallCountAt, Chains.CallCount) ||
        !NumberIs(Payload, Chains.PieceCountAt, Chains.PieceCount) ||
        WordAt(Chains.NameWords, 0) != NamesFrom ||
        WordAt(Chains.NameWords, Chains.NameCount) != Chains.ExtraCountAt ||
        WordAt(Chains.ExtraWords, 0) != ExtrasFrom ||
        WordAt(Chains.ExtraWords, Chains.ExtraCount) != Chains.CallCountAt)
        return false;
    Chains.Bytes = Payload;
    Chains.MapRoutines = &Tables.SymbolNames;
    Chains.MapFiles = &Tables.SourceFileNames;
    Chains.MapRoutineCount = Tables.SymbolNames.Count();
    Chains.MapFileCount = Tables.SourceFileNames.Count();
    Chains.Taken = true;
    *this = std::move(Chains);
    return true;
}

bool TInlineChains::NameFits(const unsigned char* Places, std::uint32_t Count,
                             std::uint32_t Index) const {
    if (Index >= Count) return false;
    const std::uint32_t From = WordAt(Places, Index);
    const std::uint32_t To = WordAt(Places, std::size_t{Index} + 1);
    return From < To && To <= Bytes.size() &&
           std::uint32_t{1} + static_cast<unsigned char>(Bytes[From]) == To - From;
}

bool TInlineChains::ChainFits(std::uint32_t Call) const {
    for (std::uint32_t Depth = 0; Call != NoInlineCall; ++Depth) {
        if (Call >= CallCount || Depth == MaxInlineDepth) return false;
        const TInlineCall Entry = CallEntry(Call);
        if (Entry.Holder >= MapRoutineCount &&
            !NameFits(NameWords, NameCount, Entry.Holder - MapRoutineCount))
            return false;
        if (Entry.File >= MapFileCount &&
            !NameFits(ExtraWords, ExtraCount, Entry.File - MapFileCount))
            return false;
        // A parent comes before its call, so the walk ends.
        if (Entry.Parent != NoInlineCall && Entry.Parent >= Call) return false;
        Call = Entry.Parent;
    }
    return true;
}

std::uint32_t TInlineChains::CallAt(std::int64_t Address) const {
    if (PieceCount == 0 || Address < 1 || Address > std::int64_t{0xFFFFFFFF}) return NoInlineCall;
    // The piece that holds the byte before the address: the first that ends beyond that byte.
    // Report addresses come in no order, so the halving moves by a selection, not a branch,
    // which would be mispredicted at every other step.
    const auto Byte = static_cast<std::uint32_t>(Address - 1);
    std::size_t Base = 0;
    for (std::size_t Left = PieceCount; Left > 1;) {
        const std::size_t Half = Left / 2;
        Base = WordAt(EndWords, Base + Half - 1) <= Byte ? Base + Half : Base;
        Left -= Half;
    }
    const std::size_t I = Base + (WordAt(EndWords, Base) <= Byte ? 1 : 0);
    const std::uint32_t Call = CallOfPiece(static_cast<std::uint32_t>(I), Address);
    // Decoded chains were checked whole; chains in place are checked along the chain found.
    if (Taken && Call != NoInlineCall && !ChainFits(Call)) return NoInlineCall;
    return Call;
}

std::uint32_t TInlineChains::CallOfPiece(std::uint32_t Piece, std::int64_t Address) const {
    if (Piece >= PieceCount || Address < 1 || Address > std::int64_t{0xFFFFFFFF})
        return NoInlineCall;
    const auto Byte = static_cast<std::uint32_t>(Address - 1);
    if (WordAt(EndWords, Piece) <= Byte || WordAt(StartWords, Piece) > Byte) return NoInlineCall;
    return WordAt(PieceCallWords, Piece);
}

std::optional<std::string_view> TInlineChains::NameAt(std::uint32_t Offset) const {
    const auto Length = static_cast<unsigned char>(Bytes[Offset]);
    if (Length == 0) return std::nullopt;
    return Bytes.substr(Offset + 1, Length);
}

TInlineChains::TCaller TInlineChains::Caller(std::uint32_t Call) const {
    const TInlineCall Found = CallEntry(Call);
    TCaller Result;
    if (Found.Holder < MapRoutineCount)
        Result.Routine = MapRoutines->At(Found.Holder);
    else
        Result.Routine = NameAt(WordAt(NameWords, Found.Holder - MapRoutineCount));
    if (Found.File < MapFileCount)
        Result.File = MapFiles->At(Found.File);
    else
        Result.File = NameAt(WordAt(ExtraWords, Found.File - MapFileCount));
    Result.Line = Found.Line;
    Result.Next = Found.Parent;
    return Result;
}

TInlineChainsContent TInlineChains::Content() const {
    TInlineChainsContent Out;
    auto Text = [&](std::uint32_t Offset) -> std::optional<std::string> {
        if (auto Name = NameAt(Offset)) return std::string(*Name);
        return std::nullopt;
    };
    for (std::uint32_t I = 0; I < NameCount; ++I)
        Out.Names.push_back(Text(WordAt(NameWords, I)));
    for (std::uint32_t I = 0; I < ExtraCount; ++I)
        Out.ExtraFiles.push_back(Text(WordAt(ExtraWords, I)));
    for (std::uint32_t I = 0; I < CallCount; ++I)
        Out.Calls.push_back(CallEntry(I));
    for (std::uint32_t I = 0; I < PieceCount; ++I)
        Out.Pieces.push_back(
            {WordAt(StartWords, I), WordAt(EndWords, I), WordAt(PieceCallWords, I)});
    return Out;
}

} // namespace quarnel
