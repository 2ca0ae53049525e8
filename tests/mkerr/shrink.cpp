// SPDX-License-Identifier: MIT
// Loaded into quarnel-mkerr with LD_PRELOAD, it cuts the file that QUARNEL_TEST_SHRINK names to
// nothing right after the program maps it, as another process could at any moment.
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using TMmap = void* (*)(void*, size_t, int, int, int, off_t);

// Whether Fd is the file that Path names.
bool IsFile(int Fd, const char* Path) {
    struct stat Open, Named;
    return Fd >= 0 && ::fstat(Fd, &Open) == 0 && ::stat(Path, &Named) == 0 &&
           Open.st_dev == Named.st_dev && Open.st_ino == Named.st_ino;
}

} // namespace

// The interposed mmap: the real one, then the file cut where it is the one named.
extern "C" void* mmap(void* Address, size_t Length, int Protection, int Flags, int Fd,
                      off_t Offset) {
    auto Next = reinterpret_cast<TMmap>(::dlsym(RTLD_NEXT, "mmap"));
    void* Mapped = Next(Address, Length, Protection, Flags, Fd, Offset);
    const char* Path = std::getenv("QUARNEL_TEST_SHRINK");
    if (Mapped != MAP_FAILED && Path != nullptr && IsFile(Fd, Path)) ::truncate(Path, 0);
    return Mapped;
}
