// SPDX-License-Identifier: MIT
// The printers: where a report's resolutions are shown, each in its own form. The tool's lines are
// the one printer today; another form (a backtrace, JSON) is another TPrinter beside it.
#pragma once

#include "quarnel/resolution.h"

namespace quarnel {

// Why a frame of a report's frame list has no answer, or that it has one.
enum class TFrameAnswer : std::uint8_t {
    Answered,   // from its module's map (Resolution holds it)
    NoMap,      // the map holds no module of its build ID, nor of its name
    OtherBuild, // the map's module of its name is of another build
    PastMap,    // its offset lies beyond the 32-bit addresses a map holds
    Outside,    // a bare address, in no module of the report
};

// One frame of a report's frame list and what it resolves to: views valid while the report's
// trailer and the map are.
struct TFrame {
    std::size_t Index = 0;                     // in the frame list, from 0, innermost first
    std::uint32_t Module = 0;                  // in the report's module table (Outside: none)
    std::string_view ModuleName;               // that module's file name (Outside: empty)
    bool OwnModule = false;                    // the report's own module, answered by the main map
    std::uint64_t Offset = 0;                  // from the module's load bias (Outside: address)
    bool ExactPc = false;                      // the running instruction, not a return address
    TFrameAnswer Answer = TFrameAnswer::NoMap; //
    bool SymbolsOnly = false;                  // answered from a map of a symbol table alone
    TResolution Resolution;                    // where Answered
};

// Shows the resolutions of a report's addresses, one after another as they are made. A printer
// writes through the console and allocates nothing.
class TPrinter {
  public:
    // Shows the resolution of the report's next address.
    virtual void Print(const TResolution& Resolution) = 0;
    // Shows the report's next frame of its frame list (which is answered in place of its
    // addresses); Left says how many frames of the list the report left out right after this
    // one (0 where none).
    virtual void PrintFrame(const TFrame& Frame, std::uint32_t Left) = 0;

  protected:
    ~TPrinter() = default;
};

// The tool's own lines: for each address the routine line when there is one, then the "File: "
// line, then the same two lines for each inlined caller outwards, each ending in CR LF; a missing
// name is shown as "??", and names are escaped where escaping is on.
class TLinePrinter final : public TPrinter {
  public:
    void Print(const TResolution& Resolution) override;
    // An answered frame as Print shows its resolution; any other as one routine line that names
    // the frame and why ("libc.so.6+0x29d90 (no map)"), then "File: ??, Line: 0".
    void PrintFrame(const TFrame& Frame, std::uint32_t Left) override;
};

// The printer of the tool's own lines.
TLinePrinter& LinePrinter();

// Writes Resolution as TLinePrinter shows it.
void WriteResolution(const TResolution& Resolution);

} // namespace quarnel
