// SPDX-License-Identifier: MIT
// The error report: its reader, the resolution of one address and its writer, and the processing
// of a whole report: report lines in, routine and "File: " lines out.
#pragma once

#include "quarnel/index.h"
#include "quarnel/mapfile.h"
#include "quarnel/memory.h"
#include "quarnel/source.h"
#include "quarnel/text.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel {

// What the trailer behind a report's first byte 26 says, read from the bytes after that byte
// as they come, without memory of its own: the byte 26's line end, "Trailer: 1", then lines
// "Name: value" ended by LF or CR LF. A trailer of another version, a line past 1,024 bytes,
// the 65th line and the bytes past 64 KiB end it; the first line of a name counts, and a value
// that breaks its form is as if absent.
class TReportTrailer {
  public:
    static constexpr std::size_t MaxLine = 1024;
    static constexpr std::size_t MaxLines = 64;
    static constexpr std::size_t MaxBytes = 65536;
    static constexpr std::size_t MaxBuildIdBytes = quarnel::MaxBuildIdBytes;

    // Takes the next bytes after the byte 26; returns how many it used, all of them unless it
    // needs no more (Done()).
    std::size_t Feed(std::string_view Bytes);
    // The bytes have ended: a last line without its line end counts.
    void Finish();
    // True when no more bytes can change what it says.
    bool Done() const { return State == TState::Ended; }
    // The raw bytes of the build ID of a valid Build-ID line, or empty.
    std::string_view BuildId() const { return {reinterpret_cast<const char*>(Id), IdSize}; }
    // The module's file name of a valid Module line (IsModuleName), or empty.
    std::string_view Module() const { return {ModuleName, ModuleSize}; }

  private:
    enum class TState : std::uint8_t { LineEnd, Version, Fields, Ended };
    // Takes one whole line, without its line end.
    void TakeLine(std::string_view Text);

    TState State = TState::LineEnd;
    char Line[MaxLine + 1] = {};
    std::size_t LineSize = 0;
    std::size_t Lines = 0;
    std::size_t Bytes = 0;
    bool IdSeen = false;
    unsigned char Id[MaxBuildIdBytes] = {};
    std::size_t IdSize = 0;
    bool ModuleSeen = false;
    char ModuleName[MaxModuleNameBytes] = {};
    std::size_t ModuleSize = 0;
};

// The trailer of the report Report held whole in memory: what TReportTrailer reads of the bytes
// after its first byte 26 (nothing said where it has none).
TReportTrailer ReadReportTrailer(std::string_view Report);

// What a report's trailer says of its build, for writing one; an empty field is left out.
struct TReportTrailerFields {
    std::string_view BuildId = {}; // the raw bytes of the program's GNU build ID
    std::string_view Module = {};  // the module's file name
};

// Whether Name can stand as a report trailer's module name: IsModuleName, and no control byte
// (a line end or a byte 26 would break its line).
bool IsReportModuleName(std::string_view Name);

// The report trailer of Fields, which TReportTrailer reads back field for field: the byte 26 on
// a line of its own, "Trailer: 1", "Build-ID: " and the ID in lower-case hexadecimal, "Module: "
// and the name, each line ended by LF. Nothing, with the field in Refused (where given), when a
// field holds what the reader would drop: a build ID of more than MaxBuildIdBytes, a module name
// that IsReportModuleName refuses.
std::optional<std::string> EncodeReportTrailer(const TReportTrailerFields& Fields,
                                               TTrailerField* Refused = nullptr);

// Reads a report as text lines ended by LF, CR or CR LF; byte 26 ends the report.
class TReportReader {
  public:
    // Reads from Source, which the caller keeps and may open only after this. The buffer is had
    // here, so that reading needs no memory later: 203 when it can't be had.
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
    // Reads on from the reading position to the report's first byte 26 and gives the bytes
    // after it to Trailer, until it is done or the data ends. A failed read is a ReadError.
    void ReadTrailer(TReportTrailer& Trailer);
    // Rewinds the source and starts reading again from its first byte: 0; ESPIPE, with nothing
    // changed, where the source is read only once (a pipe); any other failure is a ReadError.
    int Rewind();
    // The number of bytes taken from the report so far, line ends included.
    std::uint64_t Taken() const { return Before + Start; }
    // The error code of a read of the source that failed, or 0: the report was read to its end,
    // to a byte 26, or as far as it was needed.
    int ReadError() const { return Failure; }

  private:
    // The next byte without taking it, or -1 at the end of the data or after a failed read.
    int Peek();

    static constexpr std::size_t BufferSize = 65536;

    TByteSource* Source;
    TBlock<char> Buffer;
    std::size_t Start = 0;
    std::size_t End = 0;
    std::uint64_t Before = 0; // bytes of the buffers before the present one
    bool Exhausted = false;
    int Failure = 0;
};

// A name from the map's tables, a view valid while they are; nothing where the map's entry is
// absent or lies outside its table, which is shown as "??".
using TMapName = std::optional<std::string_view>;

// The routine line of an address: none, where the address lies at or below the first routine's
// address, or a line for the routine before the first one at or above it, whose name may be
// missing.
class TRoutineLine {
  public:
    // No routine line.
    TRoutineLine() = default;
    // A routine line for the routine named Name.
    static TRoutineLine For(TMapName Name) {
        TRoutineLine Line;
        Line.State = Name ? TState::Named : TState::Unnamed;
        if (Name) Line.Text = *Name;
        return Line;
    }
    // Whether a routine line is written.
    bool Written() const { return State != TState::None; }
    // The routine's name (nothing where it is missing); only where Written().
    TMapName Name() const { return State == TState::Named ? TMapName(Text) : std::nullopt; }

  private:
    enum class TState : std::uint8_t { None, Unnamed, Named };
    TState State = TState::None;
    std::string_view Text;
};

// What an address resolves to. A file name is missing where the map's entry is absent, where a
// record's file index has no entry, and where the map has no line records (which also give line
// 0).
struct TResolution {
    TRoutineLine Routine;
    TMapName File;                // of the first line record at or above the address
    std::uint32_t LineNumber = 0; // of that record
    // The innermost inlined call of the code before the address, whose callers are written after
    // it, outwards, in Chains (none: NoInlineCall).
    const TInlineChains* Chains = nullptr;
    std::uint32_t Call = NoInlineCall;
};

// The routine and the line record of Address: the routine before the first routine address at or
// above it (none when that is the first), and the first line record at or above it, each search
// ending on its table's last entry when no entry qualifies. Writes nothing.
TResolution Resolve(std::int64_t Address, const TLookup& Lookup);
// Writes Resolution as the tool shows it: the routine line when there is one, then the "File: "
// line, then the same two lines for each inlined caller outwards; a missing name is shown as
// "??", and names are escaped where escaping is on.
void WriteResolution(const TResolution& Resolution);
// Writes the lines of Address: Resolve, then WriteResolution.
void ResolveAddress(std::int64_t Address, const TLookup& Lookup);
// The same for searches of an address already begun (by Lookup.Symbols.Begin and
// Lookup.Records.Begin, perhaps taken some steps since), which are finished here.
void ResolveAddress(std::int64_t Address, TAddressIndex::TCursor& Symbol,
                    TAddressIndex::TCursor& Record, const TLookup& Lookup);

// The address lines of a report that are not plain offsets: anything but hexadecimal digits
// (perhaps followed by blanks) of a value up to FFFFFFFF, such as "0x417E3" or an absolute address
// copied from a debugger. They are resolved as every line is; this is kept to tell the user of
// them afterwards. Empty lines are not counted. Held in place, so gathering allocates nothing.
struct TOddLines {
    std::uint64_t Count = 0;
    std::uint64_t FirstNumber = 0; // the first one's line number in the report, the header's 1
    ShortText First;               // its text, as read
};

// Checks the header line "Addr:" and resolves every following line as a hexadecimal address,
// stopping quietly at one above 4,294,967,295. Writes nothing for a report with another header.
// Gathers the lines read that are not plain offsets into Odd where it is given. True when it
// read the report to its end of text (a byte 26, the end of the data, a failed read), false when
// it stopped before: another header, an address above 32 bits. Allocates nothing.
bool ProcessReport(TReportReader& Report, const TLookup& Lookup, TOddLines* Odd = nullptr);

// Whether the report and the map came from two builds, as far as their trailers say.
enum class TBuildMatch : std::uint8_t { Same, Differ };

// ProcessReport for a map of the build MapBuildId (raw bytes; empty: the map names none, and
// the report is processed as ProcessReport does, its trailer unread). Otherwise the report's
// trailer is read into Trailer: a report that can be rewound is read to it first and gets no
// answer from another build; one read only once is checked when its trailer comes, after the
// answers, if its reading came to its end of text (see ProcessReport), so that a source that
// never ends is not read on. Differ when both name builds and they are not the same; a failed read
// (the reader's ReadError) or a failed write (a pending error) leaves the check unmade: Same.
// The lines answered that are not plain offsets are gathered into Odd where it is given (none
// where no answer is given). Allocates nothing.
TBuildMatch ProcessReportOfBuild(TReportReader& Report, const TLookup& Lookup,
                                 std::string_view MapBuildId, TReportTrailer& Trailer,
                                 TOddLines* Odd = nullptr);

} // namespace quarnel
