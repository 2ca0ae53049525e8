// SPDX-License-Identifier: MIT
// The report's trailer: what the lines behind its first byte 26 say, taken as they come, and
// its writer.
#pragma once

#include "quarnel/mapfile.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel {

// The frames of the report's module left out of a deep stack's report: Count of them, between
// its After-th address line (1 or more) and the next.
struct TLeftOut {
    std::uint32_t Count = 0;
    std::uint32_t After = 0;
    bool operator==(const TLeftOut&) const = default;
};

// The most modules of a report's module table and frames of its frame list that a reader takes.
inline constexpr std::size_t MaxReportModules = 256;
inline constexpr std::size_t MaxReportFrames = 4096;
// The longest module path a report's trailer holds.
inline constexpr std::size_t MaxReportPathBytes = 1000;

// One module of a report's module table: views into the reader that gave it.
struct TReportModule {
    std::string_view BuildId; // the raw bytes of its build ID; empty where the report has none
    std::string_view Name;    // its file name (IsReportModuleName)
    std::string_view Path;    // where it was loaded from; empty where the report doesn't say
    std::uint64_t Bias = 0;   // where its address 0 lies in the process
    std::uint64_t Start = 0;  // the first byte it maps
    std::uint64_t End = 0;    // the byte after the last it maps
};

// One frame of a report's frame list.
struct TReportFrame {
    // The module of a bare address, which lies in no module of the table.
    static constexpr std::uint32_t NoModule = 0xFFFFFFFFu;
    std::uint32_t Module = NoModule; // an index into the module table, or NoModule
    std::uint64_t Offset = 0;        // from the module's load bias; the address itself for NoModule
    bool ExactPc = false;            // the running instruction's address, not a return address
    bool operator==(const TReportFrame&) const = default;
};

// What the trailer behind a report's first byte 26 says, read from the bytes after that byte
// as they come, into fixed memory of its own (a few hundred KiB: best not on a small stack): the
// byte 26's line end, "Trailer: 1", then lines "Name: value" ended by LF or CR LF. A trailer of
// another version, a line past 1,024 bytes, the 1,025th line and the bytes past 256 KiB end it;
// the first line of a name counts, and a value that breaks its form is as if absent. The module
// table and the frame list are taken only whole.
class TReportTrailer {
  public:
    static constexpr std::size_t MaxLine = 1024;
    static constexpr std::size_t MaxLines = 1024;
    static constexpr std::size_t MaxBytes = 262144;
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
    // The frames a valid Left-Out line says were left out, or nothing.
    std::optional<TLeftOut> LeftOut() const { return LeftOutValue; }
    // The values of the Signal, Thread and Time lines as they stand (plain text), or empty.
    std::string_view Signal() const;
    std::string_view Thread() const;
    std::string_view Time() const;

    // The module table, where the trailer holds a whole valid one (else a count of 0).
    std::size_t ModuleCount() const;
    // Module Index (below ModuleCount()).
    TReportModule ModuleAt(std::size_t Index) const;
    // The index of the report's own module, the one whose addresses the main section holds;
    // only where ModuleCount() is not 0.
    std::uint32_t OwnModule() const;
    // The frame list, innermost first, where the trailer holds a whole valid one after a valid
    // module table (else a count of 0).
    std::size_t FrameCount() const;
    // Frame Index (below FrameCount()).
    TReportFrame FrameAt(std::size_t Index) const;
    // The frames a valid Frames-Left-Out line says were left out of the frame list, or nothing.
    std::optional<TLeftOut> FramesLeftOut() const;

  private:
    enum class TState : std::uint8_t { LineEnd, Version, Fields, Ended };
    // How far the module table or the frame list has come.
    enum class TPart : std::uint8_t { None, Reading, Whole, Broken };
    // A span of the values kept in Values.
    struct TSpan {
        std::uint32_t At = 0;
        std::uint32_t Size = 0;
    };
    struct TModuleEntry {
        TSpan BuildId, Name, Path;
        std::uint64_t Bias = 0, Start = 0, End = 0;
    };
    // Takes one whole line, without its line end.
    void TakeLine(std::string_view Text);
    // Takes a line of the module table or the frame list; false where Text is none of theirs.
    bool TakeFrameLine(std::string_view Text);
    void TakeModules(std::string_view Value);
    void TakeModule(std::uint32_t Index, std::string_view Value);
    void TakeModulePath(std::uint32_t Index, std::string_view Value);
    void TakeFrames(std::uint32_t Line, std::string_view Value);
    // Keeps Bytes among the values; their span.
    TSpan Keep(std::string_view Bytes);
    std::string_view View(TSpan Span) const { return {Values + Span.At, Span.Size}; }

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
    bool LeftOutSeen = false;
    std::optional<TLeftOut> LeftOutValue;

    // The values the accessors give views of: names, paths, build IDs and texts.
    char Values[MaxBytes];
    std::size_t ValuesUsed = 0;
    TSpan SignalText, ThreadText, TimeText;
    bool SignalSeen = false, ThreadSeen = false, TimeSeen = false;
    TPart Table = TPart::None;
    std::uint32_t ModulesClaimed = 0, ModulesRead = 0, Own = 0;
    TModuleEntry Modules[MaxReportModules];
    TPart Frames = TPart::None;
    std::uint32_t FramesClaimed = 0, FramesRead = 0, FrameLines = 0;
    TReportFrame FrameList[MaxReportFrames];
    bool FramesLeftOutSeen = false;
    std::optional<TLeftOut> FramesLeftOutValue;
};

// The trailer of the report Report held whole in memory: what TReportTrailer reads of the bytes
// after its first byte 26 (nothing said where it has none).
TReportTrailer ReadReportTrailer(std::string_view Report);

// One module of a report's module table, for writing one; an empty BuildId or Path is left out.
struct TReportModuleFields {
    std::string_view BuildId = {}; // raw bytes
    std::string_view Name = {};
    std::string_view Path = {};
    std::uint64_t Bias = 0;
    std::uint64_t Start = 0;
    std::uint64_t End = 0;
};

// What a report's trailer says of its build, for writing one; an empty field is left out.
struct TReportTrailerFields {
    std::string_view BuildId = {}; // the raw bytes of the program's GNU build ID
    std::string_view Module = {};  // the module's file name
    TLeftOut LeftOut = {};         // the frames left out; a Count of 0 writes no line
    std::string_view Signal = {};  // the Signal line's value
    std::string_view Thread = {};  // the Thread line's value
    std::string_view Time = {};    // the Time line's value
    // The module table (none where empty) and the index in it of the report's own module.
    std::vector<TReportModuleFields> Modules = {};
    std::uint32_t OwnModule = 0;
    // The frame list, innermost first (none where empty; needs the module table), and the
    // frames left out of it.
    std::vector<TReportFrame> Frames = {};
    TLeftOut FramesLeftOut = {};
};

// The value of a Left-Out line, "COUNT after N" in decimal, or nothing when it breaks that
// form: not two decimal numbers, N of 0, a value past 2^32-1.
std::optional<TLeftOut> ParseLeftOut(std::string_view Value);

// Whether Text can stand as a report trailer's text value (a path, the Signal, Thread and Time
// lines): not empty, valid UTF-8, no control byte.
bool IsReportText(std::string_view Text);

// Whether Name can stand as a report trailer's module name: IsModuleName, and no control byte
// (a line end or a byte 26 would break its line).
bool IsReportModuleName(std::string_view Name);

// The report trailer of Fields, which TReportTrailer reads back field for field: the byte 26 on
// a line of its own, "Trailer: 1", "Build-ID: " and the ID in lower-case hexadecimal, "Module: "
// and the name, the Signal, Thread and Time lines, "Left-Out: COUNT after N", the module table
// and the frame list, each line ended by LF. Nothing, with the field in Refused (where given),
// when a field holds what the reader would drop: a build ID of more than MaxBuildIdBytes, a
// module name that IsReportModuleName refuses, frames left out after line 0, a text that
// IsReportText refuses or that would not fit its line, more modules or frames than the reader
// takes, an own module or a frame's module outside the table, a path too long, a module that
// ends before it starts, frames without a table, frames left out after none or the last.
std::optional<std::string> EncodeReportTrailer(const TReportTrailerFields& Fields,
                                               TTrailerField* Refused = nullptr);

} // namespace quarnel
