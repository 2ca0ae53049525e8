// SPDX-License-Identifier: MIT
// The address index: a static B-tree of the running maxima of 16-entry blocks.
#include "quarnel/index.h"

#include "quarnel/memory.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarnel {

namespace {

constexpr std::uint32_t NoKey = 0xFFFFFFFF; // the padding of the tree's levels
constexpr std::size_t CacheLine = 64;

std::uint32_t WholeNodes(std::uint32_t Keys, std::uint32_t NodeKeys) {
    return (Keys + NodeKeys - 1) / NodeKeys * NodeKeys;
}

// The number of the 16 keys at Node (aligned to a cache line) that are below Wanted; the keys of
// a node rise, so it is also the position of the first key at or above Wanted.
[[gnu::always_inline]] inline std::uint32_t CountBelow(const unsigned char* Node,
                                                       std::uint32_t Wanted) {
#if defined(__SSE2__)
    // SSE2 compares signed numbers only; flipping the top bit orders unsigned ones the same way.
    const __m128i Flip = _mm_set1_epi32(INT32_MIN);
    const __m128i W = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(Wanted)), Flip);
    const auto* Quarters = reinterpret_cast<const __m128i*>(Node);
    auto Below = [&](int Quarter) {
        // A node taken from a map may lie anywhere; an unaligned load costs nothing more on a
        // line of its own.
        return _mm_cmpgt_epi32(W, _mm_xor_si128(_mm_loadu_si128(Quarters + Quarter), Flip));
    };
    __m128i Low = _mm_packs_epi32(Below(0), Below(1));
    __m128i High = _mm_packs_epi32(Below(2), Below(3));
    auto Mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(Low, High)));
    // The keys below Wanted come first, so they are the mask's lowest bits.
    return static_cast<std::uint32_t>(std::countr_one(Mask));
#else
    std::uint32_t Below = 0;
    for (std::uint32_t I = 0; I < 16; ++I) {
        std::uint32_t Key;
        std::memcpy(&Key, Node + std::size_t{I} * sizeof Key, sizeof Key);
        if (Key >= Wanted) break;
        ++Below;
    }
    return Below;
#endif
}

} // namespace

TAddressIndex::TAddressIndex(const void* KeyBase, std::size_t KeyStride, std::uint32_t StoredKeys,
                             std::uint32_t ClaimedKeys) {
    Start(KeyBase, KeyStride, StoredKeys, ClaimedKeys);
    Extend(StoredKeys);
}

std::size_t TAddressIndex::LayOut() {
    Blocks = Stored / BlockSize + (Stored % BlockSize != 0);
    BlocksIn = 0;
    Running = 0;
    Levels = 0;
    InFile = false;
    Words = 0;
    if (Blocks == 0) return 0;
    // Level sizes from the bottom up, to a top of at most one node.
    std::uint32_t Sizes[MaxLevels];
    std::uint32_t Depth = 0;
    for (std::uint32_t N = Blocks;; N = (N + BlockSize - 1) / BlockSize) {
        Sizes[Depth++] = N;
        if (N <= BlockSize) break;
    }
    for (std::uint32_t L = 0; L < Depth; ++L) {
        LevelSize[L] = Sizes[Depth - 1 - L];
        Words += WholeNodes(LevelSize[L], BlockSize);
    }
    Levels = Depth;
    return Words;
}

void TAddressIndex::Start(const void* KeyBase, std::size_t KeyStride, std::uint32_t StoredKeys,
                          std::uint32_t ClaimedKeys) {
    static_assert(BlockSize * sizeof(std::uint32_t) == CacheLine, "a node is one cache line");
    Keys = static_cast<const unsigned char*>(KeyBase);
    Stride = KeyStride;
    Stored = StoredKeys;
    Count = ClaimedKeys;
    const std::size_t Total = LayOut();
    if (Total == 0) return;
    Storage.Reserve(Total + BlockSize - 1); // room to start on a cache line
    std::uint32_t* Out = Storage.Data();
    while (reinterpret_cast<std::uintptr_t>(Out) % CacheLine != 0)
        ++Out;
    for (std::uint32_t L = 0; L < Levels; ++L) {
        Built[L] = Out;
        Level[L] = reinterpret_cast<const unsigned char*>(Out);
        std::uint32_t Padded = WholeNodes(LevelSize[L], BlockSize);
        std::fill(Out + LevelSize[L], Out + Padded, NoKey);
        Out += Padded;
    }
}

bool TAddressIndex::Adopt(const void* KeyBase, std::size_t KeyStride, std::uint32_t StoredKeys,
                          std::uint32_t ClaimedKeys, std::string_view Image) {
    Storage = TBlock<std::uint32_t>();
    Keys = static_cast<const unsigned char*>(KeyBase);
    Stride = KeyStride;
    Stored = StoredKeys;
    Count = ClaimedKeys;
    const std::size_t Total = LayOut();
    if (Image.size() != Total * sizeof(std::uint32_t) || (Total != 0 && KeyBase == nullptr)) {
        *this = TAddressIndex();
        return false;
    }
    const auto* Out = reinterpret_cast<const unsigned char*>(Image.data());
    for (std::uint32_t L = 0; L < Levels; ++L) {
        Level[L] = Out;
        Out += std::size_t{WholeNodes(LevelSize[L], BlockSize)} * sizeof(std::uint32_t);
    }
    BlocksIn = Blocks;
    InFile = true;
    return true;
}

std::string TAddressIndex::Image() const {
    if (Levels == 0) return {};
    return {reinterpret_cast<const char*>(Level[0]), Words * sizeof(std::uint32_t)};
}

void TAddressIndex::Extend(std::uint32_t Ready) {
    if (BlocksIn == Blocks) return;
    // Locals, which the stores into the level can't alias: this loop is most of the building.
    std::uint32_t* const Bottom = Built[Levels - 1];
    const unsigned char* const From = Keys;
    const std::size_t Step = Stride;
    // The blocks that lie whole below Ready, and the last block once every entry is in.
    const std::uint32_t Whole = Ready >= Stored ? Blocks : Ready / BlockSize;
    auto KeyAt = [&](std::uint32_t I) {
        std::uint32_t Value;
        std::memcpy(&Value, From + std::size_t{I} * Step, sizeof Value);
        return Value;
    };
    std::uint32_t Max = Running;
    for (std::uint32_t B = BlocksIn; B < Whole; ++B) {
        const std::uint32_t First = B * BlockSize;
        const std::uint32_t Last = std::min(First + BlockSize, Stored);
        if (Last - First == BlockSize) {
            // Four running maxima side by side, so that each key waits for no other key.
            std::uint32_t M[4] = {KeyAt(First), KeyAt(First + 1), KeyAt(First + 2),
                                  KeyAt(First + 3)};
            for (std::uint32_t I = First + 4; I < Last; I += 4)
                for (std::uint32_t J = 0; J < 4; ++J)
                    M[J] = std::max(M[J], KeyAt(I + J));
            Max = std::max({Max, M[0], M[1], M[2], M[3]});
        } else {
            for (std::uint32_t I = First; I < Last; ++I)
                Max = std::max(Max, KeyAt(I));
        }
        Bottom[B] = Max;
    }
    Running = Max;
    BlocksIn = std::max(BlocksIn, Whole);
    if (BlocksIn != Blocks) return;
    // The levels above are a sixteenth of the lowest one and are made once it is whole.
    for (std::uint32_t L = Levels - 1; L-- > 0;)
        for (std::uint32_t G = 0; G < LevelSize[L]; ++G)
            Built[L][G] = Built[L + 1][std::min(G * BlockSize + BlockSize, LevelSize[L + 1]) - 1];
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
            Position * BlockSize + CountBelow(Level[L] + std::size_t{Position} * CacheLine, Wanted);
    return Position;
}

std::uint32_t TAddressIndex::WalkUp(std::uint32_t Wanted) const {
    for (std::uint32_t I = 0; I < Stored; ++I)
        if (Key(I) >= Wanted) return I;
    return Count - 1;
}

std::uint32_t TAddressIndex::CheckedSearch(std::uint32_t Wanted) const {
    // Words a map holds are only a claim: each step must reach a node inside the level below,
    // and the block reached must hold an address at or above Wanted. The top's word that every
    // address is below Wanted is taken as it stands: its answer is the table's last entry.
    std::uint32_t Position = CountBelow(Level[0], Wanted);
    if (Position >= LevelSize[0]) return Count - 1;
    for (std::uint32_t L = 1; L < Levels; ++L) {
        Position =
            Position * BlockSize + CountBelow(Level[L] + std::size_t{Position} * CacheLine, Wanted);
        if (Position >= LevelSize[L]) return WalkUp(Wanted);
    }
    const std::uint32_t First = Position * BlockSize;
    const std::uint32_t Last = std::min(First + BlockSize, Stored);
    for (std::uint32_t I = First; I < Last; ++I)
        if (Key(I) >= Wanted) return I;
    return WalkUp(Wanted);
}

std::uint32_t TAddressIndex::FirstAtOrAbove(std::int64_t A) const {
    // Every address is at least 0, so the first entry qualifies.
    if (A <= 0) return 0;
    if (A > std::int64_t{0xFFFFFFFF}) return Count - 1;
    const auto Wanted = static_cast<std::uint32_t>(A);
    if (InFile) return Blocks == 0 ? Count - 1 : CheckedSearch(Wanted);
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

std::uint32_t TAddressIndex::Finish(TCursor& C) const {
    while (!C.Done)
        Step(C);
    if (C.InBlock) {
        // Kept as the answer, so that finishing the search again costs nothing.
        C.Answer = FirstInBlock(C.Position * BlockSize, C.Wanted);
        C.InBlock = false;
    }
    return C.Answer;
}

TAddressIndex::TCursor TAddressIndex::Begin(std::int64_t A) const {
    TCursor C;
    C.Done = A <= 0 || A > std::int64_t{0xFFFFFFFF} || Blocks == 0;
    C.Wanted = static_cast<std::uint32_t>(A);
    // As FirstAtOrAbove: every address is at least 0, and entries past the stored ones are 0.
    C.Answer = A <= 0 ? 0 : Count - 1;
    // Taken words are searched at once, each step checked, rather than step by step.
    if (InFile && !C.Done) {
        C.Answer = FirstAtOrAbove(A);
        C.Done = true;
    }
    return C;
}

std::uint32_t TAddressIndex::Step(TCursor& C) const {
    if (C.Done) return Count;
    const unsigned char* Node = Level[C.Taken] + std::size_t{C.Position} * CacheLine;
    std::uint32_t Position = C.Position * BlockSize + CountBelow(Node, C.Wanted);
    if (C.Taken == 0 && Position >= LevelSize[0]) {
        C.Done = true; // past every stored entry
        C.Answer = Count - 1;
        return Count;
    }
    C.Position = Position;
    if (++C.Taken < Levels) {
        PrefetchCacheLine(Level[C.Taken] + std::size_t{Position} * CacheLine);
        return Count;
    }
    C.Done = true;
    C.InBlock = true;
    std::uint32_t First = Position * BlockSize;
    std::uint32_t Last = std::min(First + BlockSize, Stored) - 1;
    auto Start = reinterpret_cast<std::uintptr_t>(Keys + std::size_t{First} * Stride);
    auto End = reinterpret_cast<std::uintptr_t>(Keys + std::size_t{Last} * Stride) + 3;
    for (std::uintptr_t Line = Start & ~std::uintptr_t{CacheLine - 1}; Line <= End;
         Line += CacheLine)
        PrefetchCacheLine(reinterpret_cast<const void*>(Line));
    return First;
}

namespace {

// Where the address lies in an entry of Table.
std::size_t KeyOffset(TTableWatcher::TTable Table) {
    return Table == TTableWatcher::TTable::LineRecords ? offsetof(TSR, Address) : 0;
}

std::size_t KeyStride(TTableWatcher::TTable Table) {
    return Table == TTableWatcher::TTable::LineRecords ? sizeof(TSR) : sizeof(std::uint32_t);
}

} // namespace

void TIndexBuilder::Begin(TTable Table, const void* Entries, std::uint32_t Stored,
                          std::uint32_t Count) {
    const auto* Keys = Entries != nullptr
                           ? static_cast<const unsigned char*>(Entries) + KeyOffset(Table)
                           : nullptr;
    (Table == TTable::LineRecords ? Records : Symbols).Start(Keys, KeyStride(Table), Stored, Count);
}

void TIndexBuilder::Filled(TTable Table, std::uint32_t Ready) {
    (Table == TTable::LineRecords ? Records : Symbols).Extend(Ready);
}

bool TIndexBuilder::Adopt(TTable Table, const void* Entries, std::uint32_t Stored,
                          std::uint32_t Count, std::string_view Words) {
    const auto* Keys = Entries != nullptr
                           ? static_cast<const unsigned char*>(Entries) + KeyOffset(Table)
                           : nullptr;
    return (Table == TTable::LineRecords ? Records : Symbols)
        .Adopt(Keys, KeyStride(Table), Stored, Count, Words);
}

std::string AddressIndexImage(TTableWatcher::TTable Table, const void* Entries,
                              std::uint32_t Count) {
    const auto* Keys = static_cast<const unsigned char*>(Entries) + KeyOffset(Table);
    return TAddressIndex(Keys, KeyStride(Table), Count, Count).Image();
}

TLookup::TLookup(const MapTables& Loaded, TIndexBuilder&& Built)
    : Tables(Loaded), Symbols(std::move(Built.Symbols)), Records(std::move(Built.Records)) {
    // Chains kept where they lie are checked against the section they index before use, and
    // read as they always were where they disagree with it.
    if (Loaded.InPlace &&
        Chains.Adopt(Loaded.Trailer.InlineChainsInPlace(), Loaded.Trailer.InlineChains(), Loaded))
        return;
    Chains.Decode(Loaded.Trailer.InlineChains(), Loaded);
    // A piece ending at E holds the bytes before E, so the first piece whose end is at or above
    // the return address A holds A - 1 if any does: the search the tables' records take.
    if (!Chains.Empty())
        ChainPieces = TAddressIndex(Chains.PieceEnds(), sizeof(std::uint32_t), Chains.Pieces(),
                                    Chains.Pieces());
}

TLookup LookupOfLoaded(const MapTables& Tables) {
    TIndexBuilder Built;
    const auto& Symbols = Tables.SymbolAddresses;
    const auto& Records = Tables.LineRecords;
    Built.Begin(TTableWatcher::TTable::SymbolAddresses, Symbols.Data(), Symbols.Stored(),
                Symbols.Count());
    Built.Filled(TTableWatcher::TTable::SymbolAddresses, Symbols.Stored());
    Built.Begin(TTableWatcher::TTable::LineRecords, Records.Data(), Records.Stored(),
                Records.Count());
    Built.Filled(TTableWatcher::TTable::LineRecords, Records.Stored());
    return TLookup(Tables, std::move(Built));
}

bool TLookup::WorthPrefetching() const {
    // About what the caches hold for one core: below it, tables mostly stay cached and the
    // lookahead only adds work (measured: tables of 1.5 MB were resolved a third slower with it,
    // tables of 60 MB a third faster).
    constexpr std::size_t Cached = std::size_t{4} << 20;
    // A map answered in place is for few addresses, whose searches are checked as they go.
    if (Tables.InPlace) return false;
    std::size_t Bytes = std::size_t{Tables.SymbolAddresses.Stored()} * sizeof(std::uint32_t) +
                        std::size_t{Tables.LineRecords.Stored()} * sizeof(TSR) +
                        Tables.SymbolNames.HeldBytes() + Tables.SourceFileNames.HeldBytes();
    return Bytes > Cached;
}

} // namespace quarnel
