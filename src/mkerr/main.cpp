// SPDX-License-Identifier: MIT
// Entry point of the quarnel-mkerr executable.
#include "quarnel/mkerr.h"

int main(int argc, char** argv) {
    return quarnel::mkerr::RunMakeErr(argc, argv);
}
