// SPDX-License-Identifier: MIT
// Loaded into a writing program with LD_PRELOAD, it plays a file system without O_TMPFILE
// and stops the program in the middle of its write, so that a test can signal it right there.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace {

bool Wanted(const char* Name) {
    const char* Value = std::getenv(Name);
    return Value != nullptr && Value[0] == '1';
}

using TOpenAt = int (*)(int, const char*, int, ...);
using TWrite = ssize_t (*)(int, const void*, size_t);

int OpenAt(const char* Symbol, int Folder, const char* Name, int Flags, mode_t Mode) {
    // O_TMPFILE includes O_DIRECTORY's bit, so both of its bits must be there.
    if ((Flags & O_TMPFILE) == O_TMPFILE && Wanted("QUARNEL_TEST_NO_TMPFILE")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    auto Next = reinterpret_cast<TOpenAt>(::dlsym(RTLD_NEXT, Symbol));
    return Next(Folder, Name, Flags, Mode);
}

bool Stopped = false;

} // namespace

extern "C" int openat(int Folder, const char* Name, int Flags, ...) {
    va_list Rest;
    va_start(Rest, Flags);
    mode_t Mode =
        (Flags & O_CREAT) != 0 || (Flags & O_TMPFILE) == O_TMPFILE ? va_arg(Rest, mode_t) : 0;
    va_end(Rest);
    return OpenAt("openat", Folder, Name, Flags, Mode);
}

extern "C" int openat64(int Folder, const char* Name, int Flags, ...) {
    va_list Rest;
    va_start(Rest, Flags);
    mode_t Mode =
        (Flags & O_CREAT) != 0 || (Flags & O_TMPFILE) == O_TMPFILE ? va_arg(Rest, mode_t) : 0;
    va_end(Rest);
    return OpenAt("openat64", Folder, Name, Flags, Mode);
}

// The first write to a regular file stops the program after half of its bytes are written.
extern "C" ssize_t write(int Fd, const void* Bytes, size_t Count) {
    auto Next = reinterpret_cast<TWrite>(::dlsym(RTLD_NEXT, "write"));
    struct stat Status;
    if (Stopped || Count < 2 || !Wanted("QUARNEL_TEST_STOP_IN_WRITE") ||
        ::fstat(Fd, &Status) != 0 || !S_ISREG(Status.st_mode))
        return Next(Fd, Bytes, Count);
    Stopped = true;
    ssize_t Done = Next(Fd, Bytes, Count / 2);
    ::raise(SIGSTOP);
    return Done;
}
