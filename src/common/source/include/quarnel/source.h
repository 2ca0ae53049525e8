// SPDX-License-Identifier: MIT
// Byte sources: the seam through which files are read, so that tests and fuzzers can feed bytes
// without touching the disk and can make reads fail on purpose.
#pragma once

#include "quarnel/text.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quarnel {

// Bytes read in order: a file, or in tests and fuzz targets memory or a source that breaks.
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
    // Passes over the next Count bytes without reading them, where the source can (a file with
    // a size): true, or false with nothing passed, where they must be read to be passed.
    virtual bool SkipAhead(std::uint64_t Count);
    // Whether the next Read returns without waiting (bytes, the end or a failure are there),
    // after waiting up to Milliseconds for that. Sources whose reads never wait always are.
    virtual bool Ready(int Milliseconds);
    // The source's Size() bytes in memory, where it hands them out in place instead of copying
    // them through Read; null for a source that is only read. The bytes stay while it lives.
    virtual const char* Mapping() const { return nullptr; }
    // Makes sure that the Count bytes of Mapping() at Offset can be read: false, with the
    // system's code in Error (0 when the source no longer holds them), where they can't. Only for
    // a source with a mapping.
    virtual bool Populate(std::uint64_t Offset, std::size_t Count, int& Error);
    // Whether the bytes are still those seen at open: false for a file that was written, cut or
    // replaced in place since. Sources that can't change are always unchanged.
    virtual bool Unchanged() const { return true; }
};

// A source over bytes held in memory; the bytes must outlive the source. Handed out in place
// (InPlace), they are read as a mapped file's are: what is loaded from them stays in them.
class TMemorySource final : public TByteSource {
  public:
    explicit TMemorySource(std::string_view Bytes, bool InPlace = false)
        : Bytes(Bytes), InPlace(InPlace) {}
    std::int64_t Read(char* Destination, std::size_t Count, int& Error) override;
    std::int64_t Size() const override { return static_cast<std::int64_t>(Bytes.size()); }
    int Rewind() override {
        Position = 0;
        return 0;
    }
    const char* Mapping() const override { return InPlace ? Bytes.data() : nullptr; }
    bool Populate(std::uint64_t Offset, std::size_t Count, int& Error) override;

  private:
    std::string_view Bytes;
    bool InPlace = false;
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
    // Seeks forward in a regular file.
    bool SkipAhead(std::uint64_t Count) override;
    // A regular file always is; a pipe, a FIFO or a device is polled.
    bool Ready(int Milliseconds) override;
    // A map's file is mapped whole where the system lets it (see ReadsByMapping), else read; its
    // bytes are the range support::GuardMappedReads watches.
    const char* Mapping() const override { return Mapped; }
    bool Populate(std::uint64_t Offset, std::size_t Count, int& Error) override;
    // Whether no byte of the file was written or cut since its open: a file renamed over,
    // linked, its mode or times changed, is unchanged (see the source for how it is told).
    bool Unchanged() const override;

  private:
    void MapWhole();
    void Unmap();

    int Fd = -1;
    std::int64_t KnownSize = -1;
    const char* Mapped = nullptr;
    // Watches the open file for writes where it is mapped; -1 where the system gives no watch.
    void WatchWrites();

    // What fstat said at open: the size and the time of the last write.
    std::int64_t Seen[3] = {};
    // The file's inotify watch, and whether it told of a write.
    int Watch = -1;
    mutable bool Written = false;
};

// Whether map files are mapped rather than read: yes unless QUARNEL_NO_MAPPING is set (not
// empty) in the environment, which is looked at once, the first time this is asked.
bool ReadsByMapping();

// Opens Name for reading as TFileSource::Open does; null on failure, run-time error 203 when
// memory for the source can't be had. Closing is destroying the source.
std::unique_ptr<TByteSource> OpenForReading(const ShortText& Name, TOpenKind Kind);

} // namespace quarnel
