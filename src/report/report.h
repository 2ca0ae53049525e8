// The error report reader and the address resolution: report lines in, routine and "File: "
// lines out.
#pragma once

#include "common/common.h"
#include "mapfile/mapfile.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quarnel {

// Reads a report as text lines ended by LF, CR or CR LF; byte 26 ends the report.
class TReportReader {
  public:
    // Reads from Source (which may be null when the open failed: then it is at its end). The
    // buffer is had here, so that reading needs no memory later: 203 when it can't be had.
    explicit TReportReader(std::unique_ptr<TByteSource> Source);
    // The same over a source that the caller keeps, and may open only after this.
    explicit TReportReader(TByteSource& Source);
    TReportReader(const TReportReader&) = delete;
    TReportReader& operator=(const TReportReader&) = delete;

    // Takes the first line if it is exactly Header (which holds no line end and no byte 26),
    // reading only as far as it takes to know: a line that already differs is not read on.
    bool TakeHeader(std::string_view Header);
    // Reads the next line without its line end, keeping its first 255 bytes. Empty while an I/O
    // error is pending; a failed read leaves one pending and returns what came before it.
    ShortText ReadLine();
    // True when no byte is left, the next one is 26, or an I/O error is pending.
    bool AtEnd();
    // Copies the line that begins Offset bytes after the reading position into Line, as ReadLine
    // would return it, if the buffer already holds it up to its line end. Returns the offset of
    // the line after it, or 0 when the line is not whole in the buffer or the report ends in it.
    // Reads nothing from the source and changes nothing.
    std::size_t PeekLine(std::size_t Offset, ShortText& Line) const;
    // The number of bytes taken from the report so far, line ends included.
    std::uint64_t Taken() const { return Before + Start; }
    // The error code of a read of the source that failed, or 0: the report was read to its end,
    // to a byte 26, or as far as it was needed.
    int ReadError() const { return Failure; }

  private:
    // The next byte without taking it, or -1 at the end of the data or after a failed read.
    int Peek();

    static constexpr std::size_t BufferSize = 65536;

    std::unique_ptr<TByteSource> Owned;
    TByteSource* Source;
    TBlock<char> Buffer;
    std::size_t Start = 0;
    std::size_t End = 0;
    std::uint64_t Before = 0; // bytes of the buffers before the present one
    bool Exhausted = false;
    int Failure = 0;
};

// Answers "the first entry at or above A" over a table's addresses exactly as a walk upward from
// the first entry would, in logarithmic time, also for tables that do not rise.
class TAddressIndex {
  public:
    // Entries per block, and keys per node of the tree above the blocks: one cache line.
    static constexpr std::uint32_t BlockSize = 16;

    // Indexes Stored addresses read from Keys with a step of Stride bytes; Count >= Stored is
    // the table's claimed length, whose entries past the stored ones have address 0.
    TAddressIndex(const void* Keys, std::size_t Stride, std::uint32_t Stored, std::uint32_t Count);
    // The smallest index with address >= A (addresses widened to signed 64-bit), or Count - 1
    // when there is none. Count must not be 0.
    std::uint32_t FirstAtOrAbove(std::int64_t A) const;

    // A search taken one level at a time, so that each step can find in the cache the node that
    // the step before it requested (see Step).
    struct TCursor {
        std::uint32_t Wanted = 0;
        std::uint32_t Position = 0; // reached in the last level taken: the node to read next
        std::uint32_t Taken = 0;    // levels taken
        bool Done = true;
    };
    // Begins a search for A. A search that needs no memory (A below 1 or above 32 bits, or no
    // stored entry) is done at once.
    TCursor Begin(std::int64_t A) const;
    // Takes the next level of C's search and requests the node of the level below it or, after
    // the lowest level, the block; then C is done. Returns the first index of that block, or
    // Count while the search goes on or when it ends past the stored entries. Changes nothing
    // but C.
    std::uint32_t Step(TCursor& C) const;
    // The steps that a search takes at most.
    std::uint32_t Steps() const { return Levels; }
    // For a cursor whose last step requested a block (returned First below Count): the smallest
    // index with address at or above the search's address, as FirstAtOrAbove gives it.
    std::uint32_t FirstInBlock(const TCursor& C, std::uint32_t First) const;

  private:
    static constexpr std::uint32_t MaxLevels = 8;
    std::uint32_t Key(std::uint32_t Index) const;
    // The first block whose running maximum reaches Wanted, or Blocks when there is none.
    std::uint32_t FirstBlock(std::uint32_t Wanted) const;
    // The first index at or above First, in First's block, with address at or above Wanted;
    // the block must hold one.
    std::uint32_t FirstInBlock(std::uint32_t First, std::uint32_t Wanted) const;

    const unsigned char* Keys;
    std::size_t Stride;
    std::uint32_t Stored;
    std::uint32_t Count;
    std::uint32_t Blocks;
    // A static B-tree of the blocks' running maxima: level 0 holds one key per block, each
    // higher level the last key of every node below it, up to a top level of one node. Every
    // level is padded with 0xFFFFFFFF to whole nodes, aligned to cache lines, and the levels lie
    // top first, so that a search reads one line per level.
    TBlock<std::uint32_t> Storage;
    const std::uint32_t* Level[MaxLevels] = {};
    std::uint32_t LevelSize[MaxLevels] = {}; // keys in use at each level
    std::uint32_t Levels = 0;
};

// The tables of a map and the indexes of its two address searches.
struct TLookup {
    // Indexes Tables, which must outlive it; ends the process with run-time error 203 when the
    // memory for the indexes can't be had, so it belongs to loading the map.
    explicit TLookup(const MapTables& Tables);
    // Whether the tables are too large to stay in the cache, so that prefetching pays.
    bool WorthPrefetching() const;
    const MapTables& Tables;
    TAddressIndex Symbols;
    TAddressIndex Lines;
};

// Writes the routine line (when there is a routine before the first routine address at or
// above A) and the "File: " line of the first line record at or above A.
void ResolveAddress(std::int64_t A, const TLookup& Lookup);

// Checks the header line "Addr:" and resolves every following line as a hexadecimal address,
// stopping quietly at one above 4,294,967,295. Writes nothing for a report with another header.
// Allocates nothing.
void ProcessReport(TReportReader& Report, const TLookup& Lookup);
// The same, indexing Tables first (run-time error 203 when that memory can't be had).
void ProcessReport(TReportReader& Report, const MapTables& Tables);

} // namespace quarnel
