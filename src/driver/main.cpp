// SPDX-License-Identifier: MIT
// Entry point of the quarnel executable.
#include "quarnel/console.h"
#include "quarnel/driver.h"
#include "quarnel/escape.h"

#include <unistd.h>

int main(int argc, char** argv) {
    quarnel::IgnoreOutputSignals();
    // Names from the map must not be able to drive a terminal that shows them.
    quarnel::SetNameEscaping(::isatty(1) == 1);
    return quarnel::RunQuarnel(argc, argv);
}
