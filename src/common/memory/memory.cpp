// SPDX-License-Identifier: MIT
// Allocation that ends the run when memory is out, huge-page hints, and the fatal run-time error
// report with its call trace.
#include "quarnel/memory.h"

#include "quarnel/console.h"
#include "quarnel/support.h"

#include <cstdint>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <unwind.h>

// Bounds of this executable's code, set by the linker; trace offsets are taken from its start so
// that they are the same on every run, wherever the loader placed the program.
extern "C" char __executable_start;
extern "C" char etext;

namespace quarnel {

namespace {

struct TTrace {
    std::uintptr_t Positions[10];
    int Count = 0;
    int Skip = 0;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* Context, void* Argument) {
    auto* Trace = static_cast<TTrace*>(Argument);
    std::uintptr_t Pc = _Unwind_GetIP(Context);
    auto Start = reinterpret_cast<std::uintptr_t>(&__executable_start);
    auto End = reinterpret_cast<std::uintptr_t>(&etext);
    // Frames of the C library and the loader have no stable position in this program.
    if (Pc < Start || Pc >= End) return _URC_NO_REASON;
    if (Trace->Skip > 0) {
        --Trace->Skip;
        return _URC_NO_REASON;
    }
    Trace->Positions[Trace->Count++] = Pc - Start;
    return Trace->Count == 10 ? _URC_END_OF_STACK : _URC_NO_REASON;
}

char* PutText(char* Out, const char* Text) {
    while (*Text != '\0')
        *Out++ = *Text++;
    return Out;
}

} // namespace

[[noreturn]] __attribute__((noinline)) void RunError(int Code) {
    TTrace Trace;
    Trace.Skip = 1; // RunError's own frame
    _Unwind_Backtrace(CollectFrame, &Trace);

    // Everything is formatted on the stack: when memory has run out, nothing more can be had.
    char Report[64 + 10 * 16];
    char* Out = PutText(Report, "Runtime error ");
    char Digits[12];
    int Length = 0;
    unsigned Value = static_cast<unsigned>(Code);
    do {
        Digits[Length++] = static_cast<char>('0' + Value % 10);
        Value /= 10;
    } while (Value != 0);
    while (Length > 0)
        *Out++ = Digits[--Length];
    Out = PutText(Out, " at $");
    Out = support::PutUpperHex(Trace.Count > 0 ? Trace.Positions[0] : 0, 8, Out);
    Out = PutText(Out, "\r\n");
    for (int I = 0; I < Trace.Count; ++I) {
        Out = PutText(Out, "  $");
        Out = support::PutUpperHex(Trace.Positions[I], 8, Out);
        Out = PutText(Out, "\r\n");
    }
    Out = PutText(Out, "\r\n");
    WriteStandardError(std::string_view(Report, static_cast<std::size_t>(Out - Report)));
    std::_Exit(Code);
}

namespace {
// The size of a huge page, and the least block that spans a whole one wherever it starts.
constexpr std::size_t HugePage = std::size_t{2} << 20;
constexpr std::size_t Worthwhile = std::size_t{3} << 20;
} // namespace

void* AllocateOrDie(std::size_t Bytes) {
    if (Bytes < Worthwhile) {
        void* Block = std::malloc(Bytes != 0 ? Bytes : 1);
        if (Block == nullptr) RunError(RunErrorOutOfMemory);
        return Block;
    }
    // A large block starts on a huge-page boundary and takes whole huge pages, so that the hint
    // covers all of it: unaligned, its first and last pages would be backed 4 KiB at a time.
    if (Bytes > SIZE_MAX - HugePage) RunError(RunErrorOutOfMemory);
    std::size_t Rounded = (Bytes + HugePage - 1) & ~(HugePage - 1);
    void* Block = std::aligned_alloc(HugePage, Rounded);
    if (Block == nullptr) RunError(RunErrorOutOfMemory);
    AdviseHugePages(Block, Rounded);
    return Block;
}

void* ReallocateOrDie(void* Block, std::size_t Bytes) {
    void* Moved = std::realloc(Block, Bytes != 0 ? Bytes : 1);
    if (Moved == nullptr) RunError(RunErrorOutOfMemory);
    return Moved;
}

void AdviseHugePages(void* Block, std::size_t Bytes) {
    if (Block == nullptr || Bytes < Worthwhile) return;
    auto Page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto Start = reinterpret_cast<std::uintptr_t>(Block) & ~(Page - 1);
    auto End = reinterpret_cast<std::uintptr_t>(Block) + Bytes;
    ::madvise(reinterpret_cast<void*>(Start), End - Start, MADV_HUGEPAGE);
}

} // namespace quarnel
