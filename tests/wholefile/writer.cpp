// SPDX-License-Identifier: MIT
// A program that writes a file whole: WRITER PATH COUNT writes COUNT bytes of a known pattern.
#include "quarnel/wholefile.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: quarnel_wholefile_writer PATH COUNT\n", stderr);
        return 2;
    }
    std::string Bytes(std::strtoul(argv[2], nullptr, 10), '\0');
    for (std::size_t I = 0; I < Bytes.size(); ++I)
        Bytes[I] = static_cast<char>('a' + I % 26);
    if (quarnel::TExpected<void> Written = quarnel::wholefile::WriteFileWhole(argv[1], Bytes);
        !Written) {
        std::fprintf(stderr, "writer: %s: %s\n", argv[1],
                     quarnel::Explain(Written.Error()).c_str());
        return 1;
    }
    return 0;
}
