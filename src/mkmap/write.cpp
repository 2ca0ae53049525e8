// Writes a file whole or not at all: into a temporary file beside it, then renamed over it.
#include "mkmap/mkmap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarnel::mkmap {

namespace {

std::string Reason(const char* What, int Code) {
    return std::string(What) + ": " + std::strerror(Code);
}

} // namespace

bool WriteFileWhole(const std::string& Path, const std::string& Bytes, std::string& Error) {
    std::string Temporary = Path + ".XXXXXX";
    int Fd = ::mkostemp(Temporary.data(), O_CLOEXEC);
    if (Fd < 0) {
        Error = Reason("can't create a file there", errno);
        return false;
    }
    // mkostemp makes the file private; a map gets the permissions any new file would get.
    const mode_t Mask = ::umask(0);
    ::umask(Mask);
    int Failure = 0;
    if (::fchmod(Fd, 0666 & ~Mask) != 0) Failure = errno;
    const char* Next = Bytes.data();
    std::size_t Left = Bytes.size();
    while (Failure == 0 && Left != 0) {
        ssize_t Done = ::write(Fd, Next, Left);
        if (Done < 0) {
            if (errno == EINTR) continue;
            Failure = errno;
        } else if (Done == 0) {
            Failure = EIO;
        } else {
            Next += Done;
            Left -= static_cast<std::size_t>(Done);
        }
    }
    if (::close(Fd) != 0 && Failure == 0) Failure = errno;
    if (Failure == 0 && ::rename(Temporary.c_str(), Path.c_str()) != 0) Failure = errno;
    if (Failure != 0) {
        ::unlink(Temporary.c_str());
        Error = Reason("can't write it", Failure);
        return false;
    }
    return true;
}

} // namespace quarnel::mkmap
