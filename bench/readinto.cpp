// A baseline of the benchmark: reads a file into fresh memory of its size, 65,535 bytes a read,
// as any loader that holds the tables in memory of its own must at least do.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: readinto FILE\n");
        return 2;
    }
    int Fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat Info;
    if (Fd < 0 || ::fstat(Fd, &Info) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    auto Size = static_cast<std::size_t>(Info.st_size);
    char* Block = static_cast<char*>(std::malloc(Size != 0 ? Size : 1));
    if (Block == nullptr) return 1;
    // The same hint as the resolver gives its large tables, so that both get memory alike.
    auto Page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto Start = reinterpret_cast<std::uintptr_t>(Block) & ~(Page - 1);
    ::madvise(reinterpret_cast<void*>(Start),
              reinterpret_cast<std::uintptr_t>(Block) + Size - Start, MADV_HUGEPAGE);
    std::size_t Have = 0;
    while (Have < Size) {
        std::size_t Want = Size - Have < 65535 ? Size - Have : 65535;
        ssize_t Got = ::read(Fd, Block + Have, Want);
        if (Got < 0 && errno == EINTR) continue;
        if (Got <= 0) break;
        Have += static_cast<std::size_t>(Got);
    }
    ::close(Fd);
    // The sum keeps the reads from being taken for dead work.
    unsigned Sum = 0;
    for (std::size_t I = 0; I < Have; I += 4096)
        Sum += static_cast<unsigned char>(Block[I]);
    std::free(Block);
    return Have == Size && Sum != 1u << 31 ? 0 : 1;
}
