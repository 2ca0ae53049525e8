// SPDX-License-Identifier: MIT
// The address index of a map's tables: the two searches of the address resolution, answered in
// logarithmic time exactly as the upward walks over the tables would answer them.
#pragma once

#include "quarnel/chains.h"
#include "quarnel/mapfile.h"
#include "quarnel/memory.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarnel {

// Answers "the first entry at or above A" over a table's addresses exactly as a walk upward from
// the first entry would, in logarithmic time, also for tables that do not rise.
class TAddressIndex {
  public:
    // Entries per block, and keys per node of the tree above the blocks: one cache line.
    static constexpr std::uint32_t BlockSize = 16;

    // Indexes Stored addresses read from Keys with a step of Stride bytes; Count >= Stored is
    // the table's claimed length, whose entries past the stored ones have address 0.
    TAddressIndex(const void* Keys, std::size_t Stride, std::uint32_t Stored, std::uint32_t Count);
    // An index of no table, to be made one by Start.
    TAddressIndex() = default;
    // Prepares the index of the addresses as the constructor takes them, to be read as they
    // arrive (see Extend); 203 when its memory can't be had.
    void Start(const void* Keys, std::size_t Stride, std::uint32_t Stored, std::uint32_t Count);
    // Takes in the addresses below Ready (which never falls, and ends at Stored), those not yet
    // taken in. The index answers once all Stored are in.
    void Extend(std::uint32_t Ready);
    // Takes the index of the addresses as Start takes them from Words, the Image() of an index
    // of such a table, where it lies (in a mapped map, which must outlive this): nothing is
    // built or read but the words a search reaches. False, leaving no index, when Words is not
    // the size that table's index takes. Every search over the taken words is checked as it
    // goes, and one that they would lead astray walks the table upwards instead, as the answer
    // is defined.
    bool Adopt(const void* Keys, std::size_t Stride, std::uint32_t Stored, std::uint32_t Count,
               std::string_view Words);
    // The index's levels, top first, as little-endian words: what Adopt takes.
    std::string Image() const;
    // Whether the index lies in words it took (Adopt) rather than in memory of its own.
    bool Adopted() const { return InFile; }
    // The smallest index whose address is at or above Address (table addresses widened to
    // signed 64-bit), or Count - 1 when there is none. Count must not be 0.
    std::uint32_t FirstAtOrAbove(std::int64_t Address) const;

    // A search taken one level at a time, so that each step can find in the cache the node that
    // the step before it requested (see Step).
    struct TCursor {
        std::uint32_t Wanted = 0;
        std::uint32_t Position = 0; // reached in the last level taken: the node to read next
        std::uint32_t Taken = 0;    // levels taken
        std::uint32_t Answer = 0;   // once done without a block to look through: the answer
        bool Done = true;
        bool InBlock = false; // done, with the answer in the block at Position
    };
    // Begins a search for Address. A search that needs no memory (an address below 1 or above
    // 32 bits, or no stored entry) is done at once.
    TCursor Begin(std::int64_t Address) const;
    // Takes the next level of Search and requests the node of the level below it or, after the
    // lowest level, the block; then Search is done. Returns the first index of that block, or
    // Count while the search goes on or when it ends past the stored entries. Changes nothing
    // but Search.
    std::uint32_t Step(TCursor& Search) const;
    // The steps that a search takes at most.
    std::uint32_t Steps() const { return Levels; }
    // The answer of FirstAtOrAbove for the address of Search, after taking the steps it still
    // needs; Search keeps it. Count must not be 0.
    std::uint32_t Finish(TCursor& Search) const;

  private:
    static constexpr std::uint32_t MaxLevels = 8;
    std::uint32_t Key(std::uint32_t Index) const;
    // The first block whose running maximum reaches Wanted, or Blocks when there is none.
    std::uint32_t FirstBlock(std::uint32_t Wanted) const;
    // The first index at or above First, in First's block, with address at or above Wanted;
    // the block must hold one.
    std::uint32_t FirstInBlock(std::uint32_t First, std::uint32_t Wanted) const;
    // The answer of FirstAtOrAbove through taken words, each step checked: the upward walk's
    // where a step leaves the levels or a block holds no address its key promised.
    std::uint32_t CheckedSearch(std::uint32_t Wanted) const;
    // The first stored index whose address is at or above Wanted, walking up from the first;
    // Count - 1 when there is none.
    std::uint32_t WalkUp(std::uint32_t Wanted) const;
    // Lays out the levels for Stored keys: their sizes, top first, and the words they take.
    std::size_t LayOut();

    const unsigned char* Keys = nullptr;
    std::size_t Stride = 0;
    std::uint32_t Stored = 0;
    std::uint32_t Count = 0;
    std::uint32_t Blocks = 0;
    std::uint32_t BlocksIn = 0; // blocks whose running maximum is in the lowest level
    std::uint32_t Running = 0;  // the running maximum of those blocks
    // A static B-tree of the blocks' running maxima: level 0 holds one key per block, each
    // higher level the last key of every node below it, up to a top level of one node. Every
    // level is padded with 0xFFFFFFFF to whole nodes, aligned to cache lines, and the levels lie
    // top first, so that a search reads one line per level. Taken words (Adopt) may lie
    // anywhere, so nodes are read as bytes.
    TBlock<std::uint32_t> Storage;
    std::uint32_t* Built[MaxLevels] = {}; // the levels in Storage, while they are made
    const unsigned char* Level[MaxLevels] = {};
    std::size_t Words = 0; // of all levels
    bool InFile = false;
    std::uint32_t LevelSize[MaxLevels] = {}; // keys in use at each level
    std::uint32_t Levels = 0;
};

// The indexes of a map's two address searches, built while the map loads: given to the loader
// as its watcher, they take in each piece of the address tables as it arrives.
class TIndexBuilder final : public TTableWatcher {
  public:
    // Prepares the index of Table; 203 when its memory can't be had.
    void Begin(TTable Table, const void* Entries, std::uint32_t Stored,
               std::uint32_t Count) override;
    // Takes in the entries of Table up to Ready.
    void Filled(TTable Table, std::uint32_t Ready) override;
    // Takes the index of Table from the map's own words (TAddressIndex::Adopt).
    bool Adopt(TTable Table, const void* Entries, std::uint32_t Stored, std::uint32_t Count,
               std::string_view Words) override;

  private:
    friend struct TLookup;
    TAddressIndex Symbols;
    TAddressIndex Records;
};

// The image of the index of Count entries of Table at Entries, as a map's trailer keeps it for
// TAddressIndex::Adopt (for writing maps).
std::string AddressIndexImage(TTableWatcher::TTable Table, const void* Entries,
                              std::uint32_t Count);

// The tables of a map, the indexes of its two address searches and the inline chains of its
// trailer.
struct TLookup {
    // Takes the indexes that Built made or took while Tables loaded (which must outlive it), and
    // takes the chains where they lie in a map loaded in place, else decodes them; ends the process
    // with run-time error 203 when the memory for them can't be had, so it belongs to loading.
    TLookup(const MapTables& Tables, TIndexBuilder&& Built);
    // Whether the tables are too large to stay in the cache, so that prefetching pays.
    bool WorthPrefetching() const;
    // The innermost inlined call of the code before the return address Address (as
    // Chains.CallAt), found through the index of the pieces' ends; NoInlineCall where none.
    std::uint32_t ChainCallAt(std::int64_t Address) const {
        if (Chains.Empty() || Address < 1 || Address > std::int64_t{0xFFFFFFFF})
            return NoInlineCall;
        // Chains answered in place are searched where they lie, each answer checked.
        if (Chains.InPlace()) return Chains.CallAt(Address);
        return Chains.CallOfPiece(ChainPieces.FirstAtOrAbove(Address), Address);
    }
    const MapTables& Tables;
    TAddressIndex Symbols;     // over SymbolAddresses
    TAddressIndex Records;     // over the addresses of LineRecords
    TInlineChains Chains;      // empty when the trailer holds none, or damaged ones
    TAddressIndex ChainPieces; // over the ends of the chains' pieces
};

// The lookup of Tables loaded without a watcher (a module's map out of the trailer, a test's
// tables), which must outlive it: each address table is given to the builder whole, as the
// loader gives its last piece. 203 when memory runs out, so it belongs to loading.
TLookup LookupOfLoaded(const MapTables& Tables);

} // namespace quarnel
