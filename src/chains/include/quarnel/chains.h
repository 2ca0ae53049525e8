// SPDX-License-Identifier: MIT
// The inline chains of a map: the payload of the trailer's section 3, which says, for code
// inlined into other routines, which routine holds each call and the call's file and line.
#pragma once

#include "quarnel/mapfile.h"
#include "quarnel/memory.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel {

// The payload's version is InlineChainsVersion (the map's loader checks it before it reads the
// payload); a payload of another is ignored.
// The most inlined callers one address has; a payload with a deeper chain is damaged.
inline constexpr std::uint32_t MaxInlineDepth = 1024;
// No call: the code of a routine of its own, or the outermost call of a chain.
inline constexpr std::uint32_t NoInlineCall = 0xFFFFFFFF;

// One inlined call: the routine that holds it, its file and line, and the call that brought
// the holder's own code where it is.
struct TInlineCall {
    std::uint32_t Holder = 0; // into the map's routine names, then on into Names
    std::uint32_t File = 0;   // into the map's source files, then on into ExtraFiles
    std::uint32_t Line = 0;
    std::uint32_t Parent = NoInlineCall; // a call written before this one, or NoInlineCall
    friend bool operator==(const TInlineCall&, const TInlineCall&) = default;
};

// The bytes [Start, End) of code whose innermost inlined call is Call.
struct TInlinePiece {
    std::uint32_t Start = 0;
    std::uint32_t End = 0;
    std::uint32_t Call = 0;
    friend bool operator==(const TInlinePiece&, const TInlinePiece&) = default;
};

// What a chain section holds, for writing one.
struct TInlineChainsContent {
    std::vector<std::optional<std::string>> Names;      // holders' names the map's table lacks
    std::vector<std::optional<std::string>> ExtraFiles; // call files the map's table lacks
    std::vector<TInlineCall> Calls;
    std::vector<TInlinePiece> Pieces; // by address, none overlapping another
};

// The payload of Content. Names longer than 255 bytes keep their first 255.
std::string EncodeInlineChains(const TInlineChainsContent& Content);

// The chains of a loaded map, decoded while it loads; the lookups allocate nothing.
class TInlineChains {
  public:
    TInlineChains() = default;
    TInlineChains(TInlineChains&&) = default;
    TInlineChains& operator=(TInlineChains&&) = default;

    // Decodes Payload, whose bytes must outlive this, for the map Tables, whose routine and file
    // names it refers to (which must outlive this too). A payload that is empty, of another
    // version or damaged in any way gives no chains at all. Linear in the payload; 203 when
    // memory runs out.
    void Decode(std::string_view Payload, const MapTables& Tables);
    // The same for a map of RoutineCount routines and FileCount files that is not at hand: the
    // chains can then be written in place (InPlaceImage), not answered.
    void Decode(std::string_view Payload, std::uint32_t RoutineCount, std::uint32_t FileCount);
    // The chains of Payload (section 3) searchable where they lie: the image InPlaceImage wrote
    // for the same payload, kept in the mapped map with Payload and Tables (which must all
    // outlive this). Nothing is copied or decoded: the image's counts and the places of the
    // payload's counts are checked against the payload, and each answer against the image's
    // entries as it is looked up. False, leaving no chains, where the image's size or counts
    // disagree with the payload or the map is not laid out little-endian.
    bool Adopt(std::string_view Image, std::string_view Payload, const MapTables& Tables);
    // The image of the decoded chains that Adopt takes: their counts, pieces, calls and the
    // places of their names in the payload, as little-endian words.
    std::string InPlaceImage() const;
    // Whether the chains are searched where they lie (Adopt).
    bool InPlace() const { return Taken; }
    // Whether there are no chains.
    bool Empty() const { return PieceCount == 0; }
    // The innermost inlined call of the code before the return address Address, or
    // NoInlineCall. Logarithmic in the pieces. Of chains searched in place, NoInlineCall also
    // where an entry of the piece's chain, outwards, disagrees with the image or the payload:
    // a piece that does not hold the byte, a call, holder, file or parent out of range, a
    // parent not before its call, a chain deeper than MaxInlineDepth, a name whose place and
    // length byte disagree with the next one's place.
    std::uint32_t CallAt(std::int64_t Address) const;

    // One inlined caller: its routine, file and line, and the next call outwards.
    struct TCaller {
        std::optional<std::string_view> Routine;
        std::optional<std::string_view> File;
        std::uint32_t Line = 0;
        std::uint32_t Next = NoInlineCall;
    };
    // The pieces, and their ends, rising: the keys of a faster search than CallAt's (decoded
    // chains only).
    std::uint32_t Pieces() const { return PieceCount; }
    const std::uint32_t* PieceEnds() const { return Ends.Data(); }
    // The call of piece Piece (any number) when it holds the byte before the return address
    // Address, else NoInlineCall.
    std::uint32_t CallOfPiece(std::uint32_t Piece, std::int64_t Address) const;

    // The caller of the code of Call (a call CallAt or Caller gave, which checked it).
    TCaller Caller(std::uint32_t Call) const;

    // The decoded content, for tests: what EncodeInlineChains was given, with the holders and
    // the extra files numbered after the map's.
    TInlineChainsContent Content() const;

  private:
    std::optional<std::string_view> NameAt(std::uint32_t Offset) const;
    // Entry Index of the words at Words, as the map has them (little-endian, any alignment).
    static std::uint32_t WordAt(const unsigned char* Words, std::size_t Index);
    TInlineCall CallEntry(std::uint32_t Call) const;
    // Whether name Index of the places Places (Count of them and the end) lies where its place
    // and the next one say.
    bool NameFits(const unsigned char* Places, std::uint32_t Count, std::uint32_t Index) const;
    // Whether Call and every call outwards of it is one Caller may read.
    bool ChainFits(std::uint32_t Call) const;
    // Points the views at the decoded blocks.
    void ViewBlocks();

    std::string_view Bytes;
    const TNameTable* MapRoutines = nullptr;
    const TNameTable* MapFiles = nullptr;
    std::uint32_t MapRoutineCount = 0;
    std::uint32_t MapFileCount = 0;
    TBlock<std::uint32_t> Names;      // offsets of the names' length bytes in Bytes, and the end
    TBlock<std::uint32_t> ExtraFiles; // the same for the extra files
    TBlock<TInlineCall> Calls;
    TBlock<std::uint32_t> Ends; // of the pieces, rising: the search's keys
    TBlock<std::uint32_t> Starts;
    TBlock<std::uint32_t> PieceCalls;
    std::uint32_t NameCount = 0;
    std::uint32_t ExtraCount = 0;
    std::uint32_t CallCount = 0;
    std::uint32_t PieceCount = 0;
    // Where the payload's extra file count, call count and piece count lie in it.
    std::uint32_t ExtraCountAt = 0;
    std::uint32_t CallCountAt = 0;
    std::uint32_t PieceCountAt = 0;
    // The entries as they are read: the blocks above, or the image in the mapped map.
    const unsigned char* StartWords = nullptr;
    const unsigned char* EndWords = nullptr;
    const unsigned char* PieceCallWords = nullptr;
    const unsigned char* CallWords = nullptr; // four words a call: holder, file, line, parent
    const unsigned char* NameWords = nullptr;
    const unsigned char* ExtraWords = nullptr;
    bool Taken = false;
};

} // namespace quarnel
