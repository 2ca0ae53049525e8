// SPDX-License-Identifier: MIT
// The processing of a whole report: report lines in, each address resolved and printed, and
// the check of the report's build against the map's.
#pragma once

#include "quarnel/index.h"
#include "quarnel/printer.h"
#include "quarnel/reportreader.h"
#include "quarnel/reporttrailer.h"
#include "quarnel/resolution.h"
#include "quarnel/text.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarnel {

// Prints the resolution of Address through Printer: Resolve, then Printer.Print.
void ResolveAddress(std::int64_t Address, const TLookup& Lookup, TPrinter& Printer = LinePrinter());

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
// printing each through Printer, stopping quietly at one above 4,294,967,295. Prints nothing for
// a report with another header. Gathers the lines read that are not plain offsets into Odd where
// it is given. True when it read the report to its end of text (a byte 26, the end of the data,
// a failed read), false when it stopped before: another header, an address above 32 bits, a
// printer Satisfied. Allocates nothing.
bool ProcessReport(TReportReader& Report, const TLookup& Lookup, TOddLines* Odd = nullptr,
                   TPrinter& Printer = LinePrinter());

// What the map answers a report with: its own tables' lookup and build ID (raw bytes; empty:
// the map names none), and the maps of the further modules its trailer holds (none: the map
// answers the report's own addresses only).
struct TMapAnswers {
    const TLookup& Lookup;
    std::string_view BuildId;
    const TModuleMaps* Modules = nullptr;
};

// What frame Index (below Trailer.FrameCount()) of the report's frame list resolves to: a frame
// of the report's own module from Map's own tables, a frame of another module from the map of
// that module (TModuleMaps::Choose), a return address looked up as it is, an exact one a byte
// on; where no map answers it, why. A frame of the own module whose build ID is not the map's
// is of another build. Writes nothing.
TFrame ResolveFrame(const TReportTrailer& Trailer, std::size_t Index, const TMapAnswers& Map);

// Prints every frame of Trailer's frame list, innermost first, through Printer, each with the
// frames left out after it. Allocates nothing.
void ProcessFrames(const TReportTrailer& Trailer, const TMapAnswers& Map,
                   TPrinter& Printer = LinePrinter());

// Whether the report and the map came from two builds, as far as their trailers say.
enum class TBuildMatch : std::uint8_t { Same, Differ };

// ProcessReport for the map Map: where it names its build or answers frame lists, the
// report's trailer is read into Trailer (otherwise the report is processed as ProcessReport
// does, its trailer unread). A report that can be rewound and begins with the header has its
// byte 26 looked for within its first TrailerAhead bytes: found there, the trailer is read
// first, a report of another build gets no answer, and one whose trailer holds a frame list,
// over a map that answers them, is answered by its frames (ProcessFrames) instead of its
// addresses. Any other report (read only once, as a pipe, or one whose byte 26 lies further
// in) is answered by its addresses and, where the map names its build, checked when its
// trailer comes, after the answers, if its reading came to its end of text (see
// ProcessReport), so that a source that never ends is not read on. Differ when both name
// builds and they are not the same; a failed read (the reader's ReadError) or a failed write (a
// pending error) leaves the check unmade: Same. The lines answered that are not plain offsets
// are gathered into Odd where it is given (none where no line is answered). A printer that
// WantsTrailer has it read beside any map (the builds compared only where both name one). The
// printer's Begin comes before the answers, with the trailer as far as it was read ahead, and
// its End after them, with the trailer as it stands then; a report of another build found ahead
// gets neither. Allocates nothing.
TBuildMatch ProcessReportOfBuild(TReportReader& Report, const TMapAnswers& Map,
                                 TReportTrailer& Trailer, TOddLines* Odd = nullptr,
                                 TPrinter& Printer = LinePrinter());

// How far into a report that can be read twice its byte 26 is looked for before the answers.
inline constexpr std::uint64_t TrailerAhead = std::uint64_t{1} << 20;

} // namespace quarnel
