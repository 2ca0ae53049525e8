// SPDX-License-Identifier: MIT
// Memory that can't fail to come (allocation, blocks, cache hints) and the fatal run-time errors
// that end the run when it does, or when a map can't be read on.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace quarnel {

// The statuses of the fatal run-time errors: a count below zero in a map, memory run out.
inline constexpr int RunErrorNegativeCount = 201;
inline constexpr int RunErrorOutOfMemory = 203;

// Writes "Runtime error N at $XXXXXXXX" and a call trace of the caller's chain (offsets from the
// executable's start) to standard error and ends the process with status Code. Allocates nothing.
[[noreturn]] void RunError(int Code);

// Starts loading the cache line at Address; only a hint. The empty volatile statement keeps the
// compiler from taking a call that only prefetches for one without effect and dropping it.
inline void PrefetchCacheLine(const void* Address) {
    __builtin_prefetch(Address);
    asm volatile("" : : "r"(Address));
}

// Returns Bytes bytes of fresh memory, or ends the process with run-time error 203. A block of
// 3 MiB or more starts on a 2 MiB boundary, is rounded up to whole 2 MiB and is hinted whole.
void* AllocateOrDie(std::size_t Bytes);
// Resizes a block from AllocateOrDie (or null), or ends the process with run-time error 203.
void* ReallocateOrDie(void* Block, std::size_t Bytes);
// Asks the system to back a large block with huge pages, which makes touching it for the first
// time cheaper and searching it lighter on the address translation caches. Only a hint: it
// never fails and changes no contents.
void AdviseHugePages(void* Block, std::size_t Bytes);

// Ends an object that MakeOrDie made, and frees its memory.
template <class T> struct TDestroyAndFree {
    void operator()(T* Object) const {
        Object->~T();
        std::free(Object);
    }
};

// A T, default-initialized (members without an initializer untouched, so that their pages are
// not), in memory from AllocateOrDie: for objects too large for the stack.
template <class T> std::unique_ptr<T, TDestroyAndFree<T>> MakeOrDie() {
    return std::unique_ptr<T, TDestroyAndFree<T>>(new (AllocateOrDie(sizeof(T))) T);
}

// A block of memory from AllocateOrDie that frees itself.
template <class T> class TBlock {
  public:
    TBlock() = default;
    ~TBlock() { std::free(Items); }
    TBlock(TBlock&& Other) noexcept : Items(Other.Items), Capacity(Other.Capacity) {
        Other.Items = nullptr;
        Other.Capacity = 0;
    }
    TBlock& operator=(TBlock&& Other) noexcept {
        std::swap(Items, Other.Items);
        std::swap(Capacity, Other.Capacity);
        return *this;
    }
    // Makes room for at least Count items, keeping the present ones; 203 when memory is out.
    void Reserve(std::size_t Count) {
        if (Count <= Capacity) return;
        // A first block comes aligned for huge pages and hinted; a block that grows is moved
        // and hinted again, which copies it where the hint split its mapping: large blocks are
        // best sized once.
        if (Items == nullptr) {
            Items = static_cast<T*>(AllocateOrDie(Count * sizeof(T)));
        } else {
            Items = static_cast<T*>(ReallocateOrDie(Items, Count * sizeof(T)));
            AdviseHugePages(Items, Count * sizeof(T));
        }
        Capacity = Count;
    }
    // Gives back the room beyond Count items.
    void Shrink(std::size_t Count) {
        if (Count >= Capacity || Count == 0) return;
        Items = static_cast<T*>(ReallocateOrDie(Items, Count * sizeof(T)));
        Capacity = Count;
    }
    T* Data() { return Items; }
    const T* Data() const { return Items; }
    // The number of items there is room for.
    std::size_t Room() const { return Capacity; }

  private:
    T* Items = nullptr;
    std::size_t Capacity = 0;
};

} // namespace quarnel
