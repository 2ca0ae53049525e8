// SPDX-License-Identifier: MIT
// The console: standard output, where every write goes at once and a failed one leaves the
// pending I/O error, and standard error.
#pragma once

#include "quarnel/escape.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace quarnel {

// Where the console's bytes go: the seam through which tests take standard output in memory and
// make its writes fail. Every write goes to the sink at once; nothing is held back.
class TByteSink {
  public:
    virtual ~TByteSink() = default;
    // Writes all of Bytes; returns 0 on success or the operating-system error code.
    virtual int Write(const char* Bytes, std::size_t Count) = 0;
};

// A sink over a file descriptor; it retries interrupted and partial writes.
class TFdSink final : public TByteSink {
  public:
    explicit TFdSink(int Descriptor) : Fd(Descriptor) {}
    int Write(const char* Bytes, std::size_t Count) override;

  private:
    int Fd;
};

// Makes Sink (not owned) the destination of standard output, with no failed write behind it;
// null restores file descriptor 1.
void SetConsoleSink(TByteSink* Sink);

// Writes Bytes to standard output. Does nothing while an I/O error is pending or after a write to
// standard output has failed; a failed write leaves an I/O error pending and is remembered.
void WriteConsole(std::string_view Bytes);
// The error code of the first write to standard output that failed, or 0 when none has.
int ConsoleError();

// Writes Bytes to standard error in as many calls as it takes; a failure is not remembered,
// since there is nowhere left to tell of it.
void WriteStandardError(std::string_view Bytes);

// A line put together on the stack, to be written with one call. It holds Capacity bytes; what
// would pass them is cut off, so that no text, name or number can write past its end.
template <std::size_t Capacity> class TOutputLine {
  public:
    // Appends Text as it is.
    TOutputLine& Put(std::string_view Text) {
        const std::size_t Room = Capacity - Size;
        // A text that fits is copied whole, so that one of a known length takes a fixed copy.
        if (Text.size() <= Room) [[likely]] {
            if (!Text.empty()) std::memcpy(Bytes + Size, Text.data(), Text.size());
            Size += Text.size();
        } else {
            std::memcpy(Bytes + Size, Text.data(), Room);
            Size = Capacity;
        }
        return *this;
    }
    // Appends a name that may come from a hostile file: as it is, or escaped where it would reach
    // a terminal (see EscapeName, which cuts it before an escape that would not fit).
    TOutputLine& PutName(std::string_view Name) {
        if (!NameEscaping()) return Put(Name);
        Size += EscapeName(Name, Bytes + Size, Capacity - Size);
        return *this;
    }
    // Appends Value, an unsigned integer, in decimal digits. Each width keeps its own division,
    // so the line numbers of every answer stay 32-bit work.
    template <class TUnsigned> TOutputLine& PutDecimal(TUnsigned Value) {
        static_assert(std::is_unsigned_v<TUnsigned> && sizeof(TUnsigned) <= 8);
        char Digits[20];
        std::size_t Length = 0;
        do {
            Digits[Length++] = static_cast<char>('0' + Value % 10);
            Value /= 10;
        } while (Value != 0);
        if (Length <= Capacity - Size) [[likely]] {
            while (Length != 0)
                Bytes[Size++] = Digits[--Length];
        } else {
            // The leading digits, as many as fit.
            while (Size < Capacity)
                Bytes[Size++] = Digits[--Length];
        }
        return *this;
    }
    // Appends "0x" and Value in lower-case hexadecimal digits, Width of them at least (at most 16).
    TOutputLine& PutHex(std::uint64_t Value, unsigned Width) {
        char Text[18] = {'0', 'x'};
        char Digits[16];
        unsigned Length = 0;
        do {
            Digits[Length++] = "0123456789abcdef"[Value & 0xF];
            Value >>= 4;
        } while (Value != 0 || Length < Width);
        for (unsigned I = 0; I < Length; ++I)
            Text[2 + I] = Digits[Length - 1 - I];
        return Put(std::string_view(Text, 2 + Length));
    }
    std::string_view View() const { return {Bytes, Size}; }
    // Forgets what it holds, to be filled again.
    void Clear() { Size = 0; }
    // Writes the line to standard output, as WriteConsole does.
    void Write() const { WriteConsole(View()); }

  private:
    char Bytes[Capacity];
    std::size_t Size = 0;
};

// Makes writes to a pipe whose reader has gone and writes past the file size limit fail with
// EPIPE and EFBIG instead of ending the process, so that both end as failed writes.
void IgnoreOutputSignals();

} // namespace quarnel
