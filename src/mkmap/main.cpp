// SPDX-License-Identifier: MIT
// Entry point of the quarnel-mkmap executable.
#include "quarnel/mkmap.h"

int main(int argc, char** argv) {
    return quarnel::mkmap::RunMakeMap(argc, argv);
}
