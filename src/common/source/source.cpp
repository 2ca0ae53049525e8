// SPDX-License-Identifier: MIT
// The memory source and the file source, which opens a file as a map or a report is opened.
#include "quarnel/source.h"

#include "quarnel/ioerror.h"
#include "quarnel/memory.h"
#include "quarnel/support.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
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

bool TMemorySource::Populate(std::uint64_t Offset, std::size_t Count, int& Error) {
    if (!InPlace) return TByteSource::Populate(Offset, Count, Error);
    // Memory needs nothing to arrive; only bytes past the end are missing.
    Error = 0;
    return Offset <= Bytes.size() && Count <= Bytes.size() - Offset;
}

int TByteSource::Rewind() {
    return ESPIPE;
}

bool TByteSource::SkipAhead(std::uint64_t) {
    return false;
}

bool TByteSource::Ready(int) {
    return true;
}

bool TByteSource::Populate(std::uint64_t, std::size_t, int& Error) {
    Error = EINVAL;
    return false;
}

namespace {

// The fields of a file's status that change when it is written or cut: its size and the time of
// its last write.
void TakeStatus(const struct stat& Info, std::int64_t (&Out)[3]) {
    Out[0] = static_cast<std::int64_t>(Info.st_size);
    Out[1] = static_cast<std::int64_t>(Info.st_mtim.tv_sec);
    Out[2] = static_cast<std::int64_t>(Info.st_mtim.tv_nsec);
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

// The descriptor is the file: renamed over, linked or unlinked, it keeps its bytes, and so do a
// change of mode or times. What changes them is a write or a cut. The size tells of a cut; the
// watch tells of each write through a call (write, truncate) and of each change of the times
// (IN_ATTRIB), so that a time of the last write that moved with no change of times told of is a
// write through another's mapping, which no call reports. Without a watch, a moved time of the
// last write counts as a write, touched or not.
bool TFileSource::Unchanged() const {
    if (Fd < 0) return true;
    struct stat Info;
    std::int64_t Now[3];
    if (::fstat(Fd, &Info) != 0) return false;
    TakeStatus(Info, Now);
    bool TimesChanged = false;
    if (Watch >= 0) {
        alignas(struct inotify_event) char Events[4096];
        for (;;) {
            const ssize_t Got = ::read(Watch, Events, sizeof Events);
            if (Got <= 0) break;
            for (ssize_t At = 0; At < Got;) {
                struct inotify_event Event;
                std::memcpy(&Event, Events + At, sizeof Event);
                if ((Event.mask & (IN_MODIFY | IN_Q_OVERFLOW)) != 0) Written = true;
                if ((Event.mask & IN_ATTRIB) != 0) TimesChanged = true;
                At += static_cast<ssize_t>(sizeof Event + Event.len);
            }
        }
    }
    const bool Moved = Now[1] != Seen[1] || Now[2] != Seen[2];
    if (Moved && (Watch < 0 || !TimesChanged)) Written = true;
    return !Written && Now[0] == Seen[0];
}

void TFileSource::WatchWrites() {
    Watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (Watch < 0) return;
    // The watch is of the open file itself, whatever its name now holds.
    char Path[64];
    std::snprintf(Path, sizeof Path, "/proc/self/fd/%d", Fd);
    if (::inotify_add_watch(Watch, Path, IN_MODIFY | IN_ATTRIB) < 0) {
        ::close(Watch);
        Watch = -1;
    }
}

int TFileSource::Rewind() {
    if (Fd < 0 || KnownSize < 0) return ESPIPE;
    return ::lseek(Fd, 0, SEEK_SET) == 0 ? 0 : errno;
}

bool TFileSource::SkipAhead(std::uint64_t Count) {
    if (Fd < 0 || KnownSize < 0 || Count > static_cast<std::uint64_t>(KnownSize)) return false;
    return ::lseek(Fd, static_cast<off_t>(Count), SEEK_CUR) >= 0;
}

bool TFileSource::Ready(int Milliseconds) {
    if (Fd < 0 || KnownSize >= 0) return true;
    struct pollfd Wanted = {Fd, POLLIN, 0};
    int Found;
    // The signals that interrupt a wait end the process at their default, so a retry waits at
    // most once more the whole time.
    do {
        Found = ::poll(&Wanted, 1, Milliseconds);
    } while (Found < 0 && errno == EINTR);
    // A failed poll says nothing of the read: it is made, and says for itself.
    return Found != 0;
}

TFileSource::~TFileSource() {
    Unmap();
    if (Fd >= 0) ::close(Fd);
    if (Watch >= 0) ::close(Watch);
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
    if (Watch >= 0) ::close(Watch);
    Fd = -1;
    Watch = -1;
    Written = false;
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
        static_cast<std::uint64_t>(KnownSize) <= SIZE_MAX) {
        // The watch is there before the first byte is read from the mapping.
        WatchWrites();
        MapWhole();
        if (Mapped == nullptr && Watch >= 0) {
            // Read, the tables are a copy: no later write can reach them.
            ::close(Watch);
            Watch = -1;
        }
    }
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
