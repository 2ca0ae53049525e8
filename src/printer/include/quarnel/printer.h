// SPDX-License-Identifier: MIT
// The printers: where a report's resolutions are shown, each in its own form. The tool's lines are
// the one printer today; another form (a backtrace, JSON) is another TPrinter beside it.
#pragma once

#include "quarnel/resolution.h"

namespace quarnel {

// Shows the resolutions of a report's addresses, one after another as they are made. A printer
// writes through the console and allocates nothing.
class TPrinter {
  public:
    // Shows the resolution of the report's next address.
    virtual void Print(const TResolution& Resolution) = 0;

  protected:
    ~TPrinter() = default;
};

// The tool's own lines: for each address the routine line when there is one, then the "File: "
// line, then the same two lines for each inlined caller outwards, each ending in CR LF; a missing
// name is shown as "??", and names are escaped where escaping is on.
class TLinePrinter final : public TPrinter {
  public:
    void Print(const TResolution& Resolution) override;
};

// The printer of the tool's own lines.
TLinePrinter& LinePrinter();

// Writes Resolution as TLinePrinter shows it.
void WriteResolution(const TResolution& Resolution);

} // namespace quarnel
