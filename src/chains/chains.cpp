// SPDX-License-Identifier: MIT
// The inline chains' payload: its writer, its decoder with every check of outside input, and the
// search of a return address's innermost inlined call.
#include "quarnel/chains.h"
#include "quarnel/support.h"

#include <algorithm>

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
    *this = TInlineChains();
    // The least bytes an entry takes: a name its length byte, a call four numbers, a piece three.
    constexpr std::size_t NameBytes = 1, CallBytes = 4, PieceBytes = 3;
    TPayloadReader Reader(Payload);
    if (Reader.Byte() != InlineChainsVersion) return;

    TInlineChains Decoded;
    Decoded.Bytes = Payload;
    Decoded.MapRoutines = &Tables.SymbolNames;
    Decoded.MapFiles = &Tables.SourceFileNames;
    Decoded.MapRoutineCount = Tables.SymbolNames.Count();
    Decoded.MapFileCount = Tables.SourceFileNames.Count();

    Decoded.NameCount = Reader.Count(NameBytes);
    Decoded.Names.Reserve(Decoded.NameCount);
    for (std::uint32_t I = 0; I < Decoded.NameCount; ++I)
        Decoded.Names.Data()[I] = Reader.Name();
    Decoded.ExtraCount = Reader.Count(NameBytes);
    Decoded.ExtraFiles.Reserve(Decoded.ExtraCount);
    for (std::uint32_t I = 0; I < Decoded.ExtraCount; ++I)
        Decoded.ExtraFiles.Data()[I] = Reader.Name();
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
}

std::uint32_t TInlineChains::CallAt(std::int64_t Address) const {
    if (PieceCount == 0 || Address < 1 || Address > std::int64_t{0xFFFFFFFF}) return NoInlineCall;
    // The piece that holds the byte before the address: the first that ends beyond that byte.
    // Report addresses come in no order, so the halving moves by a selection, not a branch,
    // which would be mispredicted at every other step.
    const auto Byte = static_cast<std::uint32_t>(Address - 1);
    const std::uint32_t* Base = Ends.Data();
    for (std::size_t Left = PieceCount; Left > 1;) {
        const std::size_t Half = Left / 2;
        Base = Base[Half - 1] <= Byte ? Base + Half : Base;
        Left -= Half;
    }
    const std::size_t I = static_cast<std::size_t>(Base - Ends.Data()) + (*Base <= Byte ? 1 : 0);
    return CallOfPiece(static_cast<std::uint32_t>(I), Address);
}

std::uint32_t TInlineChains::CallOfPiece(std::uint32_t Piece, std::int64_t Address) const {
    if (Piece >= PieceCount || Address < 1 || Address > std::int64_t{0xFFFFFFFF})
        return NoInlineCall;
    const auto Byte = static_cast<std::uint32_t>(Address - 1);
    if (Ends.Data()[Piece] <= Byte || Starts.Data()[Piece] > Byte) return NoInlineCall;
    return PieceCalls.Data()[Piece];
}

std::optional<std::string_view> TInlineChains::NameAt(std::uint32_t Offset) const {
    const auto Length = static_cast<unsigned char>(Bytes[Offset]);
    if (Length == 0) return std::nullopt;
    return Bytes.substr(Offset + 1, Length);
}

TInlineChains::TCaller TInlineChains::Caller(std::uint32_t Call) const {
    const TInlineCall& Found = Calls.Data()[Call];
    TCaller Result;
    if (Found.Holder < MapRoutineCount)
        Result.Routine = MapRoutines->At(Found.Holder);
    else
        Result.Routine = NameAt(Names.Data()[Found.Holder - MapRoutineCount]);
    if (Found.File < MapFileCount)
        Result.File = MapFiles->At(Found.File);
    else
        Result.File = NameAt(ExtraFiles.Data()[Found.File - MapFileCount]);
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
        Out.Names.push_back(Text(Names.Data()[I]));
    for (std::uint32_t I = 0; I < ExtraCount; ++I)
        Out.ExtraFiles.push_back(Text(ExtraFiles.Data()[I]));
    Out.Calls.assign(Calls.Data(), Calls.Data() + CallCount);
    for (std::uint32_t I = 0; I < PieceCount; ++I)
        Out.Pieces.push_back({Starts.Data()[I], Ends.Data()[I], PieceCalls.Data()[I]});
    return Out;
}

} // namespace quarnel
