// SPDX-License-Identifier: MIT
// The benchmark baselines' reading of a map: the whole file into fresh memory, 65,535 bytes a
// read, the memory placed and hinted as the resolver places and hints its large tables.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarnel::bench {

// Fresh memory for Bytes bytes as the resolver's AllocateOrDie gives it: a block of 3 MiB or
// more starts on a 2 MiB boundary, is rounded up to whole 2 MiB and is hinted whole, so that
// the kernel backs all of it with huge pages. Null when memory is out.
inline char* FreshMemory(std::size_t Bytes) {
    constexpr std::size_t HugePage = std::size_t{2} << 20;
    if (Bytes < (std::size_t{3} << 20))
        return static_cast<char*>(std::malloc(Bytes != 0 ? Bytes : 1));
    std::size_t Rounded = (Bytes + HugePage - 1) & ~(HugePage - 1);
    void* Block = std::aligned_alloc(HugePage, Rounded);
    if (Block != nullptr) ::madvise(Block, Rounded, MADV_HUGEPAGE);
    return static_cast<char*>(Block);
}

// Reads the whole file Path into fresh memory through reads of at most 65,535 bytes, the
// resolver's buffer size. Returns the block (to be freed with std::free) and its size in Size;
// null on any failure.
inline char* ReadIntoFreshMemory(const char* Path, std::size_t& Size) {
    int Fd = ::open(Path, O_RDONLY | O_CLOEXEC);
    struct stat Info;
    if (Fd < 0) return nullptr;
    if (::fstat(Fd, &Info) != 0) {
        ::close(Fd);
        return nullptr;
    }
    Size = static_cast<std::size_t>(Info.st_size);
    char* Block = FreshMemory(Size);
    std::size_t Have = 0;
    while (Block != nullptr && Have < Size) {
        std::size_t Want = Size - Have < 65535 ? Size - Have : 65535;
        ssize_t Got = ::read(Fd, Block + Have, Want);
        if (Got < 0 && errno == EINTR) continue;
        if (Got <= 0) break;
        Have += static_cast<std::size_t>(Got);
    }
    ::close(Fd);
    if (Block != nullptr && Have != Size) {
        std::free(Block);
        return nullptr;
    }
    return Block;
}

// Maps the whole file Path, populated: every page read in and mapped before the call returns, as
// the resolver has its map. Returns the mapping (to be unmapped with munmap) and its size in
// Size; null on any failure.
inline char* MapPopulated(const char* Path, std::size_t& Size) {
    int Fd = ::open(Path, O_RDONLY | O_CLOEXEC);
    struct stat Info;
    if (Fd < 0) return nullptr;
    if (::fstat(Fd, &Info) != 0 || Info.st_size == 0) {
        ::close(Fd);
        return nullptr;
    }
    Size = static_cast<std::size_t>(Info.st_size);
    void* Mapped = ::mmap(nullptr, Size, PROT_READ, MAP_SHARED | MAP_POPULATE, Fd, 0);
    ::close(Fd);
    return Mapped == MAP_FAILED ? nullptr : static_cast<char*>(Mapped);
}

// A sum of one byte per page, so that the reads can't be taken for dead work.
inline unsigned SumPages(const char* Block, std::size_t Size) {
    unsigned Sum = 0;
    for (std::size_t I = 0; I < Size; I += 4096)
        Sum += static_cast<unsigned char>(Block[I]);
    return Sum;
}

} // namespace quarnel::bench
