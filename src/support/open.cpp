// SPDX-License-Identifier: MIT
// The one way files are opened for reading, without allocating, for the resolver and the tools.
#include "quarnel/support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quarnel::support {

namespace {

// Takes O_NONBLOCK off Fd again; false (with errno) when that fails.
bool ClearNonBlocking(int Fd) {
    const int Flags = ::fcntl(Fd, F_GETFL);
    return Flags >= 0 && ::fcntl(Fd, F_SETFL, Flags & ~O_NONBLOCK) == 0;
}

} // namespace

TOpened OpenFile(const char* Path, TOpenAs As) noexcept {
    TOpened Result;
    // O_NONBLOCK: opening a FIFO without a writer, or a device that waits for one, returns at
    // once instead of waiting, and is then refused; a regular file never waits.
    const bool Regular = As == TOpenAs::Regular;
    const int Flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (Regular ? O_NONBLOCK : 0);
    int Fd;
    do
        Fd = ::open(Path, Flags);
    while (Fd < 0 && errno == EINTR);
    if (Fd < 0) {
        Result.Failure = TOpenFailure::Open;
        Result.Error = errno;
        return Result;
    }
    const bool Stated = ::fstat(Fd, &Result.Status) == 0;
    if (Stated && S_ISDIR(Result.Status.st_mode)) {
        Result.Failure = TOpenFailure::Folder;
    } else if (Stated && Regular && !S_ISREG(Result.Status.st_mode)) {
        Result.Failure = TOpenFailure::NotRegular;
    } else if (!Stated || (Regular && !ClearNonBlocking(Fd))) {
        // Reads must wait for data, as reads of any file do.
        Result.Failure = TOpenFailure::Status;
        Result.Error = errno;
    }
    if (Result.Failure != TOpenFailure::None) {
        ::close(Fd);
        return Result;
    }
    Result.Fd = Fd;
    return Result;
}

} // namespace quarnel::support
