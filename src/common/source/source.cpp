// SPDX-License-Identifier: MIT
// The memory source and the file source, which opens a file as a map or a report is opened.
#include "quarnel/source.h"

#include "quarnel/ioerror.h"
#include "quarnel/memory.h"
#include "quarnel/support.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarnel {

std::int64_t TMemorySource::Read(char* Destination, std::size_t Count, int&) {
    std::size_t Left = Bytes.size() - Position;
    std::size_t Taken = Count < Left ? Count : Left;
    if (Taken != 0) std::memcpy(Destination, Bytes.data() + Position, Taken);
    Position += Taken;
    return static_cast<std::int64_t>(Taken);
}

int TByteSource::Rewind() {
    return ESPIPE;
}

bool TByteSource::Populate(std::uint64_t, std::size_t, int& Error) {
    Error = EINVAL;
    return false;
}

namespace {

// The fields of a file's status that change when it is written, cut or replaced.
void TakeStatus(const struct stat& Info, std::int64_t (&Out)[7]) {
    Out[0] = static_cast<std::int64_t>(Info.st_dev);
    Out[1] = static_cast<std::int64_t>(Info.st_ino);
    Out[2] = static_cast<std::int64_t>(Info.st_size);
    Out[3] = static_cast<std::int64_t>(Info.st_mtim.tv_sec);
    Out[4] = static_cast<std::int64_t>(Info.st_mtim.tv_nsec);
    Out[5] = static_cast<std::int64_t>(Info.st_ctim.tv_sec);
    Out[6] = static_cast<std::int64_t>(Info.st_ctim.tv_nsec);
}

std::size_t PageSize() {
    static const auto Size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return Size;
}

} // namespace

bool ReadsByMapping() {
    static const bool ByMapping = [] {
        const char* Setting = std::getenv("QUARNEL_NO_MAPPING");
        return Setting == nullptr || *Setting == '\0';
    }();
    return ByMapping;
}

void TFileSource::Unmap() {
    if (Mapped == nullptr) return;
    support::UnguardRange(Mapped);
    ::munmap(const_cast<char*>(Mapped), static_cast<std::size_t>(KnownSize));
    Mapped = nullptr;
}

bool TFileSource::Populate(std::uint64_t Offset, std::size_t Count, int& Error) {
    if (Mapped == nullptr) return TByteSource::Populate(Offset, Count, Error);
    // The advice reads the pages in and maps them, and fails without a signal on pages past
    // the file's end, so that a file cut since its open fails here, before its bytes are used.
    const std::uint64_t Start = Offset & ~std::uint64_t{PageSize() - 1};
    for (;;) {
        if (::madvise(const_cast<char*>(Mapped) + Start,
                      static_cast<std::size_t>(Offset + Count - Start), MADV_POPULATE_READ) == 0)
            return true;
        if (errno == EINTR || errno == EAGAIN) continue;
        Error = errno == EFAULT ? 0 : errno;
        return false;
    }
}

bool TFileSource::Unchanged() const {
    if (Fd < 0) return true;
    struct stat Info;
    std::int64_t Now[7];
    if (::fstat(Fd, &Info) != 0) return false;
    TakeStatus(Info, Now);
    return std::memcmp(Now, Seen, sizeof Now) == 0;
}

int TFileSource::Rewind() {
    if (Fd < 0 || KnownSize < 0) return ESPIPE;
    return ::lseek(Fd, 0, SEEK_SET) == 0 ? 0 : errno;
}

TFileSource::~TFileSource() {
    Unmap();
    if (Fd >= 0) ::close(Fd);
}

void* TFileSource::operator new(std::size_t Bytes) {
    return AllocateOrDie(Bytes);
}

void TFileSource::operator delete(void* Block) {
    std::free(Block);
}

std::int64_t TFileSource::Read(char* Destination, std::size_t Count, int& Error) {
    if (Fd < 0) return 0;
    for (;;) {
        ssize_t Got = ::read(Fd, Destination, Count);
        if (Got >= 0) return Got;
        if (errno != EINTR) {
            Error = errno;
            return -1;
        }
    }
}

bool TFileSource::Open(const ShortText& Name, TOpenKind Kind) {
    Unmap();
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
    KnownSize = -1;
    if (IoErrorPending()) return false;
    // The name is the user's text, byte for byte; it needs a terminator for the system call.
    char Path[ShortText::MaxLength + 1];
    std::memcpy(Path, Name.Bytes(), Name.Length());
    Path[Name.Length()] = '\0';
    // A map is opened without waiting, so that a FIFO without a writer (or a device that waits
    // for one) is refused at once instead of blocking the run.
    const support::TOpened Opened =
        support::OpenFile(Path, Kind == TOpenKind::SizedFile ? support::TOpenAs::Regular
                                                             : support::TOpenAs::Readable);
    if (Opened.Failure != support::TOpenFailure::None) {
        // Only a regular file has a size that can be learnt: anything else is refused as EINVAL.
        SetIoError(Opened.Failure == support::TOpenFailure::Folder       ? EISDIR
                   : Opened.Failure == support::TOpenFailure::NotRegular ? EINVAL
                                                                         : Opened.Error);
        return false;
    }
    const struct stat& Info = Opened.Status;
    Fd = Opened.Fd;
    KnownSize = S_ISREG(Info.st_mode) ? static_cast<std::int64_t>(Info.st_size) : -1;
    TakeStatus(Info, Seen);
    if (Kind == TOpenKind::SizedFile && KnownSize > 0 && ReadsByMapping() &&
        static_cast<std::uint64_t>(KnownSize) <= SIZE_MAX)
        MapWhole();
    return true;
}

void TFileSource::MapWhole() {
    const auto Length = static_cast<std::size_t>(KnownSize);
    void* Start = ::mmap(nullptr, Length, PROT_READ, MAP_SHARED, Fd, 0);
    // Where the file can't be mapped (no room for it, a file system without mappings), or the
    // system can't probe a mapping before its bytes are used, the file is read.
    if (Start == MAP_FAILED) return;
    if (::madvise(Start, 0, MADV_POPULATE_READ) != 0 && errno == EINVAL) {
        ::munmap(Start, Length);
        return;
    }
    Mapped = static_cast<const char*>(Start);
    support::GuardRange(Mapped, Length);
}

std::unique_ptr<TByteSource> OpenForReading(const ShortText& Name, TOpenKind Kind) {
    if (IoErrorPending()) return nullptr;
    auto Source = std::make_unique<TFileSource>();
    if (!Source->Open(Name, Kind)) return nullptr;
    return Source;
}

} // namespace quarnel
