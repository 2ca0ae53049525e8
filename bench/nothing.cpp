// SPDX-License-Identifier: MIT
// The benchmark's do-nothing C++ program, linked as quarnel is: the start of a process that
// loads the C and C++ libraries and ends, the floor of a run of a few addresses.
#include <string>

int main(int argc, char** argv) {
    // A use of the C++ library that the linker can't drop, so that it is loaded as quarnel's is.
    const std::string Name(argc > 0 ? argv[0] : "");
    return Name.empty() ? 1 : 0;
}
