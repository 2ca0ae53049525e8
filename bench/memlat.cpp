// SPDX-License-Identifier: MIT
// A measurement of the machine for the benchmark's notes: the time of one dependent random read
// from memory blocks of growing size, which is what a search pays on tables that the caches do
// not hold.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sys/mman.h>
#include <vector>

int main() {
    std::printf("%10s %14s\n", "block", "ns per read");
    for (std::size_t KiB : {256, 1024, 2048, 4096, 16384, 65536}) {
        const std::size_t Lines = KiB * 1024 / 64;
        auto* Block = static_cast<char*>(
            std::aligned_alloc(2 << 20, (KiB * 1024 + (2 << 20) - 1) / (2 << 20) * (2 << 20)));
        if (Block == nullptr) return 1;
        // The same hint as the resolver gives its large tables.
        ::madvise(Block, KiB * 1024, MADV_HUGEPAGE);
        // One cycle through every line in random order: each read gives the next address.
        std::vector<std::size_t> Order(Lines);
        for (std::size_t I = 0; I < Lines; ++I)
            Order[I] = I;
        std::shuffle(Order.begin(), Order.end(), std::mt19937_64(42));
        for (std::size_t I = 0; I < Lines; ++I)
            *reinterpret_cast<char**>(Block + Order[I] * 64) = Block + Order[(I + 1) % Lines] * 64;
        char* P = Block;
        for (std::size_t I = 0; I < Lines; ++I)
            P = *reinterpret_cast<char**>(P);
        const std::size_t Reads = 2000000;
        auto Start = std::chrono::steady_clock::now();
        for (std::size_t I = 0; I < Reads; ++I)
            P = *reinterpret_cast<char**>(P);
        std::chrono::duration<double, std::nano> Took = std::chrono::steady_clock::now() - Start;
        std::printf("%7zu KiB %14.1f%s\n", KiB, Took.count() / Reads, P == nullptr ? "?" : "");
        std::free(Block);
    }
    return 0;
}
