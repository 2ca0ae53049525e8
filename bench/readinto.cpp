// SPDX-License-Identifier: MIT
// A baseline of the benchmark: reads a file into fresh memory of its size, 65,535 bytes a read,
// placed and hinted as the resolver's tables are: the least that any loader holding the tables
// in memory of its own must do.
#include "freshread.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: readinto FILE\n");
        return 2;
    }
    std::size_t Size = 0;
    char* Block = quarnel::bench::ReadIntoFreshMemory(argv[1], Size);
    if (Block == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    unsigned Sum = quarnel::bench::SumPages(Block, Size);
    std::free(Block);
    return Sum != 1u << 31 ? 0 : 1;
}
