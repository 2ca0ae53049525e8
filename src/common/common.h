// Shared pieces of Quarnel: ShortText, the pending I/O error, byte sources, the console writer
// and the fatal run-time error report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace quarnel {

// A text of at most 255 bytes that carries its own length; anything longer is cut silently.
class ShortText {
  public:
    static constexpr std::size_t MaxLength = 255;

    ShortText() = default;
    // Makes a text of the first 255 bytes of Bytes.
    explicit ShortText(std::string_view Bytes) { Append(Bytes); }

    // Appends as much of Bytes as fits; the rest is dropped.
    void Append(std::string_view Bytes) {
        std::size_t Room = MaxLength - Size;
        std::size_t Taken = Bytes.size() < Room ? Bytes.size() : Room;
        if (Taken != 0) std::memcpy(Data + Size, Bytes.data(), Taken);
        Size = static_cast<std::uint8_t>(Size + Taken);
    }
    void Append(const ShortText& Other) { Append(Other.View()); }

    // Sets the length to Length (at most 255), keeping the first bytes; new bytes are zero.
    void Resize(std::size_t Length) {
        if (Length > MaxLength) Length = MaxLength;
        if (Length > Size) std::memset(Data + Size, 0, Length - Size);
        Size = static_cast<std::uint8_t>(Length);
    }

    std::size_t Length() const { return Size; }
    bool Empty() const { return Size == 0; }
    char* Bytes() { return Data; }
    const char* Bytes() const { return Data; }
    std::string_view View() const { return {Data, Size}; }
    // 1-based access, as positions in texts are counted; Position must be in 1 ... Length().
    char At(std::size_t Position) const { return Data[Position - 1]; }

    friend bool operator==(const ShortText& A, const ShortText& B) { return A.View() == B.View(); }

  private:
    std::uint8_t Size = 0;
    char Data[MaxLength];
};

// Returns A followed by B, cut to 255 bytes.
ShortText Join(const ShortText& A, std::string_view B);

// ---------------------------------------------------------------------------------------------
// The pending I/O error. The first failed read, write or open leaves it pending; while it is
// pending every read, write, open and close does nothing. Only the map loader's own open and
// reads and the driver's test of the report's open take it.

// Records a failure unless one is pending already (the first one is kept).
void SetIoError(int Code);
// Tells whether an error is pending, without taking it.
bool IoErrorPending();
// Returns the pending error (0 if none) and clears it.
int TakeIoError();

// ---------------------------------------------------------------------------------------------
// Byte sources: the seam through which files are read, so that tests and fuzzers can feed bytes
// without touching the disk and can make reads fail on purpose.

class TByteSource {
  public:
    virtual ~TByteSource() = default;
    // Reads up to Count bytes into Destination; returns the number read, 0 at the end, or -1
    // after an operating-system failure (with its code in Error).
    virtual std::int64_t Read(char* Destination, std::size_t Count, int& Error) = 0;
    // The size of the source in bytes, or -1 where it can't be learnt.
    virtual std::int64_t Size() const = 0;
};

// A source over bytes held in memory; the bytes must outlive the source.
class TMemorySource final : public TByteSource {
  public:
    explicit TMemorySource(std::string_view Bytes) : Bytes(Bytes) {}
    std::int64_t Read(char* Destination, std::size_t Count, int& Error) override;
    std::int64_t Size() const override { return static_cast<std::int64_t>(Bytes.size()); }

  private:
    std::string_view Bytes;
    std::size_t Position = 0;
};

// A source over an open file descriptor, which it closes when destroyed.
class TFileSource final : public TByteSource {
  public:
    TFileSource(int Descriptor, std::int64_t KnownSize) : Fd(Descriptor), KnownSize(KnownSize) {}
    ~TFileSource() override;
    TFileSource(const TFileSource&) = delete;
    TFileSource& operator=(const TFileSource&) = delete;
    std::int64_t Read(char* Destination, std::size_t Count, int& Error) override;
    std::int64_t Size() const override { return KnownSize; }

  private:
    int Fd;
    std::int64_t KnownSize;
};

// What a file name is opened for: a map must be a regular file (its size is learnt at open);
// a report may be anything readable except a directory.
enum class TOpenKind { SizedFile, TextFile };

// Opens Name for reading. Does nothing and returns null while an I/O error is pending; on
// failure leaves an I/O error pending and returns null. Closing is destroying the source.
std::unique_ptr<TByteSource> OpenForReading(const ShortText& Name, TOpenKind Kind);

// ---------------------------------------------------------------------------------------------
// The console writer. Every write goes to the sink at once; nothing is held back.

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

// Makes Sink (not owned) the destination of standard output; null restores file descriptor 1.
void SetConsoleSink(TByteSink* Sink);

// Writes Bytes to standard output. Does nothing while an I/O error is pending; a failed write
// leaves one pending.
void WriteConsole(std::string_view Bytes);

// Makes writes to a pipe whose reader has gone fail with EPIPE instead of ending the process.
void IgnoreBrokenPipes();

// ---------------------------------------------------------------------------------------------
// Fatal run-time errors.

inline constexpr int RunErrorNegativeCount = 201;
inline constexpr int RunErrorOutOfMemory = 203;

// Writes "Runtime error N at $XXXXXXXX" and a call trace of the caller's chain (offsets from the
// executable's start) to standard error and ends the process with status Code. Allocates nothing.
[[noreturn]] void RunError(int Code);

// Starts loading the cache line at Address; only a hint. The empty volatile statement keeps the
// compiler from taking a call that only prefetches for one without effect and dropping it.
inline void PrefetchLine(const void* Address) {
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

} // namespace quarnel
