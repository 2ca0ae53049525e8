// SPDX-License-Identifier: MIT
// Makes the benchmark's inputs: map files of a given size and reports of random addresses.
#include "quarnel/mapfile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace {

// Every map and every report covers this one range of code addresses, whatever its size, so
// that a report resolves to the same spread of positions in every map.
constexpr std::uint32_t CodeBase = 0x00401000;
constexpr std::uint32_t CodeSpan = 0x04000000;

// A fixed seed keeps the inputs the same from run to run and machine to machine.
constexpr std::uint64_t Seed = 0x5EED'0F'BE'AC4ULL;

std::string RandomIdentifier(std::mt19937_64& Random, std::size_t MinLength,
                             std::size_t MaxLength) {
    static constexpr std::string_view Letters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789";
    std::uniform_int_distribution<std::size_t> Length(MinLength, MaxLength);
    std::uniform_int_distribution<std::size_t> First(0, 52); // a letter or '_'
    std::uniform_int_distribution<std::size_t> Any(0, Letters.size() - 1);
    std::string Name(Length(Random), ' ');
    Name[0] = Letters[First(Random)];
    for (std::size_t I = 1; I < Name.size(); ++I)
        Name[I] = Letters[Any(Random)];
    return Name;
}

// Count rising addresses spread evenly over the code range, each moved up by a random part of
// its share, so that gaps vary but no two entries meet.
std::uint32_t SpreadAddress(std::mt19937_64& Random, std::uint64_t Index, std::uint64_t Count) {
    std::uint64_t Share = CodeSpan / Count;
    std::uint64_t Jitter =
        Share > 1 ? std::uniform_int_distribution<std::uint64_t>(0, Share / 2)(Random) : 0;
    return static_cast<std::uint32_t>(CodeBase + Index * CodeSpan / Count + Jitter);
}

// A map of the benchmark's shape: Lines line records, a quarter as many routines and one source
// file per 4,000 records (at least one), with names of 4 to 12 bytes (about 61 MB for 4 million
// records).
quarnel::TMapContent MakeMap(std::uint64_t Lines) {
    std::mt19937_64 Random(Seed ^ Lines);
    std::uint64_t Routines = Lines / 4 != 0 ? Lines / 4 : 1;
    std::uint64_t Files = Lines / 4000 != 0 ? Lines / 4000 : 1;
    quarnel::TMapContent Map;
    Map.SymbolNames.reserve(Routines);
    Map.SymbolAddresses.reserve(Routines);
    for (std::uint64_t I = 0; I < Routines; ++I) {
        Map.SymbolNames.emplace_back(RandomIdentifier(Random, 4, 12));
        Map.SymbolAddresses.push_back(SpreadAddress(Random, I, Routines));
    }
    Map.LineRecords.reserve(Lines);
    std::uint32_t LineNumber = 0;
    std::uint32_t File = 0;
    std::uniform_int_distribution<std::uint32_t> LineStep(1, 3);
    for (std::uint64_t I = 0; I < Lines; ++I) {
        auto ThisFile = static_cast<std::uint32_t>(I * Files / Lines);
        if (ThisFile != File) LineNumber = 0;
        File = ThisFile;
        LineNumber += LineStep(Random);
        Map.LineRecords.push_back({File, LineNumber, SpreadAddress(Random, I, Lines)});
    }
    for (std::uint64_t I = 0; I < Files; ++I)
        Map.SourceFileNames.emplace_back("src/" + RandomIdentifier(Random, 6, 14) + ".pas");
    return Map;
}

// A report of Count random addresses inside the code range, eight hexadecimal digits a line.
std::string MakeReport(std::uint64_t Count) {
    std::mt19937_64 Random(Seed ^ (Count << 1));
    std::uniform_int_distribution<std::uint32_t> Offset(0, CodeSpan - 1);
    std::string Report = "Addr:\r\n";
    Report.reserve(Report.size() + Count * 10);
    char Line[16];
    for (std::uint64_t I = 0; I < Count; ++I) {
        std::snprintf(Line, sizeof Line, "%08X\r\n", CodeBase + Offset(Random));
        Report += Line;
    }
    return Report;
}

bool WriteFile(const char* Path, const std::string& Bytes) {
    std::FILE* File = std::fopen(Path, "wb");
    if (File == nullptr) return false;
    bool Written = std::fwrite(Bytes.data(), 1, Bytes.size(), File) == Bytes.size();
    return std::fclose(File) == 0 && Written;
}

bool ParseCount(const char* Text, std::uint64_t& Out) {
    char* End = nullptr;
    Out = std::strtoull(Text, &End, 10);
    return End != Text && *End == '\0' && Out <= 100'000'000;
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t Count = 0;
    bool IsMap = argc == 4 && std::strcmp(argv[1], "map") == 0;
    bool IsReport = argc == 4 && std::strcmp(argv[1], "report") == 0;
    // A report may hold no address at all (the header alone); a map has at least one record.
    if (!(IsMap || IsReport) || !ParseCount(argv[3], Count) || (IsMap && Count == 0)) {
        std::fprintf(stderr, "usage: benchgen map FILE.MPP LINE_RECORDS\n"
                             "       benchgen report FILE.ERR ADDRESSES\n");
        return 2;
    }
    std::string Bytes = IsMap ? quarnel::EncodeMapFile(MakeMap(Count)) : MakeReport(Count);
    if (!WriteFile(argv[2], Bytes)) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
