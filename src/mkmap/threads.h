// SPDX-License-Identifier: MIT
// quarnel-mkmap's fan-out: the compilation units read on several threads, put together in order.
#pragma once

#include "open.h"
#include "walk.h"

#include <string>
#include <vector>

namespace quarnel::mkmap {

// The split files of a program's skeleton units: those not found, and those read.
struct TSplitFilesSeen {
    std::vector<std::string> Missing;
    std::vector<std::string> Found;
};

// Reads the units of the debug information on up to Options.Jobs threads, each over its own
// handles, and puts together what they read in the order of the units, so that Code is the same
// whatever the number of threads, and however many of them the system lets start (down to this
// one alone). False, with Error, where a reader of all units in order would have failed first;
// Serial set when it was not done here (one thread is enough, or the units can't be counted).
bool ReadUnitsInParallel(const TOpenedProgram& Opened, const TReadOptions& Options,
                         const TSymbolsByStart& SymbolsByStart, TProgramCode& Code,
                         TSplitFilesSeen& Split, TError& Error, bool& Serial);

} // namespace quarnel::mkmap
