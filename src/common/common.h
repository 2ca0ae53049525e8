// Shared pieces of Quarnel: ShortText, the pending I/O error, byte sources, the console writer
// and the fatal run-time error report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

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

    friend bool operator==(const ShortText& Left, const ShortText& Right) {
        return Left.View() == Right.View();
    }

  private:
    std::uint8_t Size = 0;
    char Data[MaxLength];
};

// Returns A followed by B, cut to 255 bytes.
ShortText Join(const ShortText& Head, std::string_view Tail);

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
    // Goes back to the first byte, so that it can be read again: 0, or the error code (ESPIPE
    // for a source that is read only once, as a pipe is).
    virtual int Rewind();
};

// A source over bytes held in memory; the bytes must outlive the source.
class TMemorySource final : public TByteSource {
  public:
    explicit TMemorySource(std::string_view Bytes) : Bytes(Bytes) {}
    std::int64_t Read(char* Destination, std::size_t Count, int& Error) override;
    std::int64_t Size() const override { return static_cast<std::int64_t>(Bytes.size()); }
    int Rewind() override {
        Position = 0;
        return 0;
    }

  private:
    std::string_view Bytes;
    std::size_t Position = 0;
};

// What a file name is opened for: a map must be a regular file (its size is learnt at open, and
// anything else is refused without waiting for a writer); a report may be anything readable
// except a directory, a FIFO with a writer too.
enum class TOpenKind { SizedFile, TextFile };

// A source over a file descriptor, which it closes when destroyed or opened again.
class TFileSource final : public TByteSource {
  public:
    // A source with no file, at its end at once.
    TFileSource() = default;
    TFileSource(int Descriptor, std::int64_t KnownSize) : Fd(Descriptor), KnownSize(KnownSize) {}
    ~TFileSource() override;
    TFileSource(const TFileSource&) = delete;
    TFileSource& operator=(const TFileSource&) = delete;
    // Heap copies come from AllocateOrDie: memory that runs out ends the run with 203, never
    // with an exception that can't be raised for want of memory.
    static void* operator new(std::size_t Bytes);
    static void operator delete(void* Block);

    // Opens Name for reading in place of what the source held. Does nothing and returns false
    // while an I/O error is pending; on failure leaves one pending and returns false. Allocates
    // nothing.
    bool Open(const ShortText& Name, TOpenKind Kind);
    std::int64_t Read(char* Destination, std::size_t Count, int& Error) override;
    std::int64_t Size() const override { return KnownSize; }
    // Rewinds a regular file; anything else is read once.
    int Rewind() override;

  private:
    int Fd = -1;
    std::int64_t KnownSize = -1;
};

// Opens Name for reading as TFileSource::Open does; null on failure, run-time error 203 when
// memory for the source can't be had. Closing is destroying the source.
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

// The system's description of the error Code, without allocating ("error N" where it has none).
// Returns the text in Buffer or a static text.
std::string_view ErrorText(int Code, char (&Buffer)[32]);

// Makes writes to a pipe whose reader has gone and writes past the file size limit fail with
// EPIPE and EFBIG instead of ending the process, so that both end as failed writes.
void IgnoreOutputSignals();

// ---------------------------------------------------------------------------------------------
// Names shown on a terminal. Names from a map are written byte for byte to files and pipes; on a
// terminal, control bytes and bytes outside valid UTF-8 would be taken as commands, so there they
// are written as \xHH.

// Turns escaping of names on or off (off at start).
void SetNameEscaping(bool On);
// Whether names are escaped.
bool NameEscaping();
// The longest text EscapeName makes of a name of Length bytes.
constexpr std::size_t EscapedLength(std::size_t Length) {
    return 4 * Length;
}
// Writes Name to Out with every byte 0x00-0x1F, 0x7F, not part of a valid UTF-8 sequence, or
// part of one for a C1 control (U+0080-U+009F) as \xHH (upper-case digits), everything else as
// it is; returns the bytes written (at most EscapedLength(Name.size())).
std::size_t EscapeName(std::string_view Name, char* Out);

// ---------------------------------------------------------------------------------------------
// Fatal run-time errors.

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

// ---------------------------------------------------------------------------------------------
// Storage.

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
        // A first block comes aligned for huge pages and hinted; a block that grows is moved by
        // the system, without a copy, and hinted again.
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
