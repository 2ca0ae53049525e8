// SPDX-License-Identifier: MIT
// Files of the tools: regular files opened, read whole or mapped, and inputs that may be pipes.
#include "quarnel/support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace quarnel::support {

namespace {

// The first two texts say what failed and go second into ErrnoError and ReasonError; the other
// three are reasons and go last into ReasonError, giving texts such as "can't read it: it is a
// folder".
const char CantOpen[] = "can't open it";
const char CantRead[] = "can't read it";
const char Folder[] = "it is a folder";
const char NotRegular[] = "it is not a regular file";
const char NotRegularOrPipe[] = "it is not a regular file or a pipe";

// Reads all of Fd into Bytes; 0 or the reason it failed.
int ReadAll(int Fd, std::string& Bytes) {
    // A pipe has no size to go by, so the bytes are gathered a buffer at a time until read gives
    // 0. A signal's EINTR only repeats the read; after another error, Bytes keeps what came before
    // it.
    char Buffer[65536];
    for (;;) {
        const ssize_t Got = ::read(Fd, Buffer, sizeof Buffer);
        if (Got < 0 && errno == EINTR) continue;
        if (Got < 0) return errno;
        if (Got == 0) return 0;
        Bytes.append(Buffer, static_cast<std::size_t>(Got));
    }
}

// Error with Concerns set to Concerns.
TError About(TError Error, const std::string& Concerns) {
    // InputOf knows only a descriptor, so its errors come without a name; ReadInput adds the
    // caller's through this.
    Error.Concerns = Concerns;
    return Error;
}

} // namespace

TFile::~TFile() {
    // 0 is a valid descriptor, so -1 stands for none.
    if (Descriptor >= 0) ::close(Descriptor);
}

TFile::TFile(TFile&& Other) noexcept
    : Descriptor(Other.Descriptor), Bytes(Other.Bytes), Identity(Other.Identity) {
    // Without this both objects would close the same descriptor. The size and identity stay
    // readable in Other.
    Other.Descriptor = -1;
}

TFile& TFile::operator=(TFile&& Other) noexcept {
    // Assigning a file to itself would otherwise close the descriptor it is to keep.
    if (this != &Other) {
        if (Descriptor >= 0) ::close(Descriptor);
        Descriptor = Other.Descriptor;
        Bytes = Other.Bytes;
        Identity = Other.Identity;
        Other.Descriptor = -1;
    }
    return *this;
}

int TFile::Release() {
    const int Fd = Descriptor;
    // The destructor then closes nothing; Size and Id still answer as before.
    Descriptor = -1;
    return Fd;
}

TExpected<TFile> OpenRegular(const std::string& Path) {
    const TOpened Opened = OpenFile(Path.c_str(), TOpenAs::Regular);
    switch (Opened.Failure) {
    case TOpenFailure::None:
        break;
    case TOpenFailure::Open: {
        // A socket can't be opened at all; it is no more a regular file than a FIFO.
        struct stat Status;
        // This second look, by name, only chooses the message. When stat fails too, as for a
        // missing file, or finds a regular file or folder, the error of the open itself is told,
        // from Opened.Error, since stat may have changed errno.
        if (::stat(Path.c_str(), &Status) == 0 && !S_ISREG(Status.st_mode) &&
            !S_ISDIR(Status.st_mode))
            return ReasonError(Path, CantRead, NotRegular);
        return ErrnoError(Path, CantOpen, Opened.Error);
    }
    case TOpenFailure::Status:
        return ErrnoError(Path, CantRead, Opened.Error);
    case TOpenFailure::Folder:
        return ReasonError(Path, CantRead, Folder);
    case TOpenFailure::NotRegular:
        return ReasonError(Path, CantRead, NotRegular);
    }
    TFile File;
    File.Descriptor = Opened.Fd;
    // The size is that of the moment of opening; ReadWhole, given it, notices a file that has
    // grown or shrunk since.
    File.Bytes = static_cast<std::uint64_t>(Opened.Status.st_size);
    File.Identity = {Opened.Status.st_dev, Opened.Status.st_ino};
    return File;
}

TExpected<void> ReadWhole(int Fd, std::uint64_t Size, std::vector<char>& Bytes) {
    // Checked before the casts below, which would cut a 64-bit size short where size_t is
    // narrower.
    if (Size > Bytes.max_size() || Size > static_cast<std::uint64_t>(SIZE_MAX))
        return ReasonError("", CantRead, "it is too large to be read");
    Bytes.assign(static_cast<std::size_t>(Size), '\0');
    std::uint64_t Done = 0;
    while (Done < Size) {
        // One call asks for at most 1 GiB, and Done advances by what really came, so short reads
        // are carried on. A Size of 2.5 GiB takes at least three calls: 1, 1 and 0.5 GiB.
        const std::size_t Want =
            static_cast<std::size_t>(std::min<std::uint64_t>(Size - Done, 1u << 30));
        // pread takes its own offset, so the descriptor's position neither matters nor moves.
        const ssize_t Got = ::pread(Fd, Bytes.data() + Done, Want, static_cast<off_t>(Done));
        if (Got < 0 && errno == EINTR) continue;
        if (Got < 0) {
            // Copied at once, as a library call made while the error is built could change errno.
            const int Failure = errno;
            return ErrnoError("", CantRead, Failure);
        }
        if (Got == 0) return ReasonError("", CantRead, "it changed while it was read");
        Done += static_cast<std::uint64_t>(Got);
    }
    // One byte is tried just past the end: with a Size of 100, offset 100 gives a byte only if the
    // file has grown. For a Size of 0 this is the only read, so a file that reports no size but
    // yields bytes is refused.
    char Extra = 0;
    ssize_t Got = 0;
    do
        Got = ::pread(Fd, &Extra, 1, static_cast<off_t>(Size));
    while (Got < 0 && errno == EINTR);
    if (Got < 0) {
        const int Failure = errno;
        return ErrnoError("", CantRead, Failure);
    }
    if (Got != 0) return ReasonError("", CantRead, "it changed while it was read");
    return Success();
}

TMappedFile::~TMappedFile() {
    if (Start != nullptr) ::munmap(Start, Length);
}

TMappedFile::TMappedFile(TMappedFile&& Other) noexcept : Start(Other.Start), Length(Other.Length) {
    // A null Start marks an object that owns no mapping, so Other's destructor unmaps nothing.
    Other.Start = nullptr;
    Other.Length = 0;
}

TMappedFile& TMappedFile::operator=(TMappedFile&& Other) noexcept {
    if (this != &Other) {
        // Views taken earlier from this object's Bytes dangle from here on.
        if (Start != nullptr) ::munmap(Start, Length);
        Start = Other.Start;
        Length = Other.Length;
        Other.Start = nullptr;
        Other.Length = 0;
    }
    return *this;
}

TExpected<TMappedFile> MapFile(int Fd, std::uint64_t Size) {
    TMappedFile Mapped;
    // mmap refuses a length of 0, so an empty file succeeds with a null Data and a Size of 0.
    if (Size == 0) return Mapped;
    if (Size > static_cast<std::uint64_t>(SIZE_MAX))
        return ReasonError("", CantRead, "it is too large to be read");
    // Private and writable: libelf may turn a file of the other byte order around in place,
    // and those pages are then copies of the process's own.
    void* Start =
        ::mmap(nullptr, static_cast<std::size_t>(Size), PROT_READ | PROT_WRITE, MAP_PRIVATE, Fd, 0);
    // MAP_FAILED is not null, so it must not reach Mapped, whose destructor would try to unmap it.
    if (Start == MAP_FAILED) {
        const int Failure = errno;
        return ErrnoError("", CantRead, Failure);
    }
    // From here Mapped owns the pages, which stay valid after Fd is closed; ReadInput relies on
    // that.
    Mapped.Start = static_cast<char*>(Start);
    Mapped.Length = static_cast<std::size_t>(Size);
    return Mapped;
}

namespace {

// The bytes of Fd, whose status is Status: mapped when it is a regular file, else read to its
// end when it is a FIFO or a terminal. Errors have no Concerns.
TExpected<TInputBytes> InputOf(int Fd, const struct stat& Status) {
    TInputBytes Input;
    if (S_ISREG(Status.st_mode)) {
        // The mapping starts at the file's first byte even if the descriptor has been read from;
        // ReadAll, in contrast, goes on from the current position.
        TExpected<TMappedFile> Mapped = MapFile(Fd, static_cast<std::uint64_t>(Status.st_size));
        if (!Mapped) return Mapped.TakeError();
        Input.Mapped = std::move(*Mapped);
        // Set for an empty file too, whose Bytes is then an empty view.
        Input.IsMapped = true;
    } else if (!S_ISFIFO(Status.st_mode) && !::isatty(Fd)) {
        return ReasonError("", CantRead, NotRegularOrPipe);
    } else if (const int Failure = ReadAll(Fd, Input.Read); Failure != 0) {
        return ErrnoError("", CantRead, Failure);
    }
    return Input;
}

} // namespace

TExpected<TInputBytes> ReadInput(const std::string& Path, const std::string& Concerns) {
    // A file really named "-" can still be given as "./-".
    if (Path.empty() || Path == "-") {
        struct stat Status;
        if (::fstat(STDIN_FILENO, &Status) != 0) {
            const int Failure = errno;
            return ErrnoError(Concerns, CantRead, Failure);
        }
        // Told apart here, as InputOf would call a folder "not a regular file or a pipe".
        if (S_ISDIR(Status.st_mode)) return ReasonError(Concerns, CantRead, Folder);
        TExpected<TInputBytes> Input = InputOf(STDIN_FILENO, Status);
        if (!Input) return About(Input.TakeError(), Concerns);
        return Input;
    }
    // Looked at by name first, because opening a device can itself wait or have effects. A failed
    // stat and a folder are left to OpenFile, which gives the exact error. The name may lead to
    // another file by then, so InputOf judges the opened descriptor's own status again.
    struct stat Status;
    if (::stat(Path.c_str(), &Status) == 0 && !S_ISREG(Status.st_mode) &&
        !S_ISDIR(Status.st_mode) && !S_ISFIFO(Status.st_mode))
        return ReasonError(Concerns, CantRead, NotRegularOrPipe);
    const TOpened Opened = OpenFile(Path.c_str(), TOpenAs::Readable);
    switch (Opened.Failure) {
    case TOpenFailure::None:
        break;
    case TOpenFailure::Open:
        return ErrnoError(Concerns, CantOpen, Opened.Error);
    case TOpenFailure::Status:
        return ErrnoError(Concerns, CantRead, Opened.Error);
    case TOpenFailure::Folder:
    case TOpenFailure::NotRegular:
        return ReasonError(Concerns, CantRead, Folder);
    }
    // InputOf leaves the descriptor open whether it succeeds or fails, and its result doesn't need
    // it, so it is closed before the error is looked at.
    TExpected<TInputBytes> Input = InputOf(Opened.Fd, Opened.Status);
    ::close(Opened.Fd);
    if (!Input) return About(Input.TakeError(), Concerns);
    return Input;
}

} // namespace quarnel::support
