// The benchmark's floor: writes the lines of a file to standard output with one write(2) each,
// the least that any resolver must do to put the same result lines out unbuffered.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes all of Count bytes, as the resolver's console writer does (retrying interrupted and
// partial writes); false on a failure.
bool WriteAll(const char* Bytes, std::size_t Count) {
    while (Count != 0) {
        ssize_t Done = ::write(1, Bytes, Count);
        if (Done < 0 && errno == EINTR) continue;
        if (Done <= 0) return false;
        Bytes += Done;
        Count -= static_cast<std::size_t>(Done);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: floorwrite LINES_FILE\n");
        return 2;
    }
    int Fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat Info;
    if (Fd < 0 || ::fstat(Fd, &Info) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    // The whole file is read first, so that the timed part after start-up is the writing.
    auto Size = static_cast<std::size_t>(Info.st_size);
    char* Text = static_cast<char*>(std::malloc(Size != 0 ? Size : 1));
    std::size_t Have = 0;
    while (Text != nullptr && Have < Size) {
        ssize_t Got = ::read(Fd, Text + Have, Size - Have);
        if (Got < 0 && errno == EINTR) continue;
        if (Got <= 0) break;
        Have += static_cast<std::size_t>(Got);
    }
    if (Text == nullptr || Have != Size) {
        std::perror(argv[1]);
        return 1;
    }
    ::close(Fd);
    const char* Line = Text;
    const char* End = Text + Size;
    while (Line < End) {
        const void* Lf = std::memchr(Line, '\n', static_cast<std::size_t>(End - Line));
        const char* Next = Lf != nullptr ? static_cast<const char*>(Lf) + 1 : End;
        if (!WriteAll(Line, static_cast<std::size_t>(Next - Line))) return 1;
        Line = Next;
    }
    std::free(Text);
    return 0;
}
