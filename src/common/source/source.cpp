// The memory source and the file source, which opens a file as a map or a report is opened.
#include "quarnel/source.h"

#include "quarnel/ioerror.h"
#include "quarnel/memory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

int TFileSource::Rewind() {
    if (Fd < 0 || KnownSize < 0) return ESPIPE;
    return ::lseek(Fd, 0, SEEK_SET) == 0 ? 0 : errno;
}

TFileSource::~TFileSource() {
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

namespace {

bool ClearNonBlocking(int Fd) {
    int Flags = ::fcntl(Fd, F_GETFL);
    return Flags >= 0 && ::fcntl(Fd, F_SETFL, Flags & ~O_NONBLOCK) == 0;
}

} // namespace

bool TFileSource::Open(const ShortText& Name, TOpenKind Kind) {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
    KnownSize = -1;
    if (IoErrorPending()) return false;
    // The name is the user's text, byte for byte; it needs a terminator for the system call.
    char Path[ShortText::MaxLength + 1];
    std::memcpy(Path, Name.Bytes(), Name.Length());
    Path[Name.Length()] = '\0';
    // A map is opened without waiting, so that a FIFO without a writer (or a device that waits
    // for one) is refused at once instead of blocking the run; a regular file never waits.
    const int Flags = O_RDONLY | O_CLOEXEC | (Kind == TOpenKind::SizedFile ? O_NONBLOCK : 0);
    int Opened;
    do {
        Opened = ::open(Path, Flags);
    } while (Opened < 0 && errno == EINTR);
    if (Opened < 0) {
        SetIoError(errno);
        return false;
    }
    struct stat Info;
    int Refusal = 0;
    if (::fstat(Opened, &Info) != 0)
        Refusal = errno;
    else if (S_ISDIR(Info.st_mode))
        Refusal = EISDIR;
    else if (Kind == TOpenKind::SizedFile && !S_ISREG(Info.st_mode))
        Refusal = EINVAL; // only a regular file has a size that can be learnt
    // Reads must wait for data, as reads of any file do.
    if (Refusal == 0 && (Flags & O_NONBLOCK) != 0 && !ClearNonBlocking(Opened)) Refusal = errno;
    if (Refusal != 0) {
        ::close(Opened);
        SetIoError(Refusal);
        return false;
    }
    Fd = Opened;
    KnownSize = S_ISREG(Info.st_mode) ? static_cast<std::int64_t>(Info.st_size) : -1;
    return true;
}

std::unique_ptr<TByteSource> OpenForReading(const ShortText& Name, TOpenKind Kind) {
    if (IoErrorPending()) return nullptr;
    auto Source = std::make_unique<TFileSource>();
    if (!Source->Open(Name, Kind)) return nullptr;
    return Source;
}

} // namespace quarnel
