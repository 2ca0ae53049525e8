// SPDX-License-Identifier: MIT
// The benchmark's floor: a program that does only what the resolver must. It maps the map file
// populated (the least that reading it takes), reads the report, and writes the resolver's exact
// output (captured from a run beforehand) with one write(2) per line, where the resolver writes:
// one line a call, as the resolver must, since its output is never held back.
//
//   floor MAP REPORT OUTPUT
#include "freshread.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Writes all of Text, retrying interrupted and partial writes as the resolver's console writer
// does; false on a failure.
bool WriteAll(std::string_view Text) {
    const char* Bytes = Text.data();
    std::size_t Count = Text.size();
    while (Count != 0) {
        ssize_t Done = ::write(1, Bytes, Count);
        if (Done < 0 && errno == EINTR) continue;
        if (Done <= 0) return false;
        Bytes += Done;
        Count -= static_cast<std::size_t>(Done);
    }
    return true;
}

// The next piece the resolver writes with one call: a line up to its LF, together with the
// bare LF lines right after it (the blank lines after the banner and after the loading lines
// go out with the line before them).
std::string_view NextWrite(std::string_view& Rest) {
    std::size_t End = 0;
    while (End < Rest.size()) {
        if (Rest[End++] != '\n') continue;
        while (End < Rest.size() && Rest[End] == '\n')
            ++End;
        break;
    }
    std::string_view Piece = Rest.substr(0, End);
    Rest.remove_prefix(End);
    return Piece;
}

// Reads the report as the resolver does, through a buffer of 65,536 bytes; false on a failure.
bool ReadReport(const char* Path) {
    int Fd = ::open(Path, O_RDONLY | O_CLOEXEC);
    if (Fd < 0) return false;
    static char Buffer[65536];
    ssize_t Got;
    do {
        Got = ::read(Fd, Buffer, sizeof Buffer);
    } while (Got > 0 || (Got < 0 && errno == EINTR));
    ::close(Fd);
    return Got == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: floor MAP REPORT OUTPUT\n");
        return 2;
    }
    // The output to repeat is the floor's own input, not work of the resolver's: it is mapped,
    // the cheapest way to have it.
    int OutputFd = ::open(argv[3], O_RDONLY | O_CLOEXEC);
    struct stat Info;
    if (OutputFd < 0 || ::fstat(OutputFd, &Info) != 0) {
        std::perror(argv[3]);
        return 1;
    }
    auto OutputSize = static_cast<std::size_t>(Info.st_size);
    void* Mapped = OutputSize == 0 ? nullptr
                                   : ::mmap(nullptr, OutputSize, PROT_READ,
                                            MAP_PRIVATE | MAP_POPULATE, OutputFd, 0);
    ::close(OutputFd);
    if (Mapped == MAP_FAILED) {
        std::perror(argv[3]);
        return 1;
    }
    std::string_view Rest(static_cast<const char*>(Mapped), OutputSize);

    // The resolver's order: the banner and the loading line, the map, the loaded line, then the
    // report and the result lines.
    std::string_view Piece;
    do {
        Piece = NextWrite(Rest);
        if (!WriteAll(Piece)) return 1;
    } while (!Piece.empty() && !Piece.starts_with(" * Loading"));
    std::size_t MapSize = 0;
    char* Map = quarnel::bench::MapPopulated(argv[1], MapSize);
    if (Map == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    do {
        Piece = NextWrite(Rest);
        if (!WriteAll(Piece)) return 1;
    } while (!Piece.empty() && !Piece.starts_with(" * MPP file loaded"));
    if (!ReadReport(argv[2])) {
        std::perror(argv[2]);
        return 1;
    }
    while (!Rest.empty())
        if (!WriteAll(NextWrite(Rest))) return 1;
    unsigned Sum = quarnel::bench::SumPages(Map, MapSize);
    ::munmap(Map, MapSize);
    return Sum != 1u << 31 ? 0 : 1;
}
