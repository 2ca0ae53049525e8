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
    // Reads from Source (which may be null when the open failed: then it is at its end).
    explicit TReportReader(std::unique_ptr<TByteSource> Source);
    TReportReader(const TReportReader&) = delete;
    TReportReader& operator=(const TReportReader&) = delete;

    // Reads the next line without its line end, keeping its first 255 bytes. Empty while an I/O
    // error is pending; a failed read leaves one pending and returns what came before it.
    ShortText ReadLine();
    // True when no byte is left, the next one is 26, or an I/O error is pending.
    bool AtEnd();

  private:
    // The next byte without taking it, or -1 at the end of the data or after a failed read.
    int Peek();

    std::unique_ptr<TByteSource> Source;
    TBlock<char> Buffer;
    std::size_t Start = 0;
    std::size_t End = 0;
    bool Exhausted = false;
};

// Answers "the first entry at or above A" over a table's addresses exactly as a walk upward from
// the first entry would, in logarithmic time, also for tables that do not rise.
class TAddressIndex {
  public:
    // Indexes Stored addresses read from Keys with a step of Stride bytes; Count >= Stored is
    // the table's claimed length, whose entries past the stored ones have address 0.
    TAddressIndex(const void* Keys, std::size_t Stride, std::uint32_t Stored, std::uint32_t Count);
    // The smallest index with address >= A (addresses widened to signed 64-bit), or Count - 1
    // when there is none. Count must not be 0.
    std::uint32_t FirstAtOrAbove(std::int64_t A) const;

  private:
    static constexpr std::uint32_t BlockSize = 16;
    struct TNode {
        std::uint32_t Max;   // the running maximum at the end of the block
        std::uint32_t Block; // the block's number
    };
    std::uint32_t Key(std::uint32_t Index) const;

    const unsigned char* Keys;
    std::size_t Stride;
    std::uint32_t Stored;
    std::uint32_t Count;
    std::uint32_t Blocks;
    // Block maxima in Eytzinger order (slot 0 unused), so a search touches few cache lines.
    TBlock<TNode> Tree;
};

// The tables of a map and the indexes of its two address searches.
struct TLookup {
    explicit TLookup(const MapTables& Tables);
    const MapTables& Tables;
    TAddressIndex Symbols;
    TAddressIndex Lines;
};

// Writes the routine line (when there is a routine before the first routine address at or
// above A) and the "File: " line of the first line record at or above A.
void ResolveAddress(std::int64_t A, const TLookup& Lookup);

// Checks the header line "Addr:" and resolves every following line as a hexadecimal address,
// stopping quietly at one above 4,294,967,295. Writes nothing for a report with another header.
void ProcessReport(TReportReader& Report, const MapTables& Tables);

} // namespace quarnel
