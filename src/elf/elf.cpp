// SPDX-License-Identifier: MIT
// Opens, reads and checks the ELF files of the tools around quarnel, with the SIGBUS guard of
// mapped files, the scan of function symbols, build IDs and path helpers.
#include "quarnel/elf.h"

#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <gelf.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace quarnel::elf {

std::string_view LastComponent(std::string_view Path) {
    const std::size_t Slash = Path.rfind('/');
    return Slash == std::string_view::npos ? Path : Path.substr(Slash + 1);
}

std::string Absolute(const std::string& Path) {
    if (!Path.empty() && Path[0] == '/') return Path;
    char* Here = ::getcwd(nullptr, 0);
    if (Here == nullptr) return Path;
    std::string Result = Here;
    std::free(Here);
    if (Result.back() != '/') Result.push_back('/');
    return Result + Path;
}

std::optional<TFileId> FileIdOf(const std::string& Path) {
    struct stat Status;
    if (::stat(Path.c_str(), &Status) != 0) return std::nullopt;
    return TFileId{Status.st_dev, Status.st_ino};
}

bool SameFile(const std::string& First, const std::string& Second) {
    const std::optional<TFileId> A = FileIdOf(First);
    const std::optional<TFileId> B = FileIdOf(Second);
    return A && B && *A == *B;
}

TFile::~TFile() {
    if (Descriptor >= 0) ::close(Descriptor);
}

TFile::TFile(TFile&& Other) noexcept
    : Descriptor(Other.Descriptor), Bytes(Other.Bytes), Identity(Other.Identity) {
    Other.Descriptor = -1;
}

TFile& TFile::operator=(TFile&& Other) noexcept {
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
    Descriptor = -1;
    return Fd;
}

namespace {

const char CantRead[] = "can't read it";
const char NotRegular[] = "it is not a regular file";

} // namespace

TExpected<TFile> OpenRegular(const std::string& Path) {
    TFile File;
    // O_NONBLOCK: opening a FIFO without a writer returns at once instead of waiting.
    File.Descriptor = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat Status;
    if (File.Descriptor < 0) {
        const int Failure = errno;
        // A socket can't be opened at all; it is no more a regular file than a FIFO.
        if (::stat(Path.c_str(), &Status) == 0 && !S_ISREG(Status.st_mode) &&
            !S_ISDIR(Status.st_mode))
            return ReasonError(Path, CantRead, NotRegular);
        return ErrnoError(Path, "can't open it", Failure);
    }
    if (::fstat(File.Descriptor, &Status) != 0) {
        const int Failure = errno;
        return ErrnoError(Path, CantRead, Failure);
    }
    if (!S_ISREG(Status.st_mode))
        return ReasonError(Path, CantRead, S_ISDIR(Status.st_mode) ? "it is a folder" : NotRegular);
    File.Bytes = static_cast<std::uint64_t>(Status.st_size);
    File.Identity = {Status.st_dev, Status.st_ino};
    return File;
}

TExpected<void> ReadWhole(int Fd, std::uint64_t Size, std::vector<char>& Bytes) {
    if (Size > Bytes.max_size() || Size > static_cast<std::uint64_t>(SIZE_MAX))
        return ReasonError("", CantRead, "it is too large to be read");
    Bytes.assign(static_cast<std::size_t>(Size), '\0');
    std::uint64_t Done = 0;
    while (Done < Size) {
        const std::size_t Want =
            static_cast<std::size_t>(std::min<std::uint64_t>(Size - Done, 1u << 30));
        const ssize_t Got = ::pread(Fd, Bytes.data() + Done, Want, static_cast<off_t>(Done));
        if (Got < 0 && errno == EINTR) continue;
        if (Got < 0) {
            const int Failure = errno;
            return ErrnoError("", CantRead, Failure);
        }
        if (Got == 0) return ReasonError("", CantRead, "it changed while it was read");
        Done += static_cast<std::uint64_t>(Got);
    }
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

TMapping::~TMapping() {
    if (Start != nullptr) ::munmap(Start, Length);
}

TMapping::TMapping(TMapping&& Other) noexcept : Start(Other.Start), Length(Other.Length) {
    Other.Start = nullptr;
    Other.Length = 0;
}

TMapping& TMapping::operator=(TMapping&& Other) noexcept {
    if (this != &Other) {
        if (Start != nullptr) ::munmap(Start, Length);
        Start = Other.Start;
        Length = Other.Length;
        Other.Start = nullptr;
        Other.Length = 0;
    }
    return *this;
}

TExpected<TMapping> MapFile(int Fd, std::uint64_t Size) {
    TMapping Mapped;
    if (Size == 0) return Mapped;
    if (Size > static_cast<std::uint64_t>(SIZE_MAX))
        return ReasonError("", CantRead, "it is too large to be read");
    // Private and writable: libelf may turn a file of the other byte order around in place,
    // and those pages are then copies of the process's own.
    void* Start =
        ::mmap(nullptr, static_cast<std::size_t>(Size), PROT_READ | PROT_WRITE, MAP_PRIVATE, Fd, 0);
    if (Start == MAP_FAILED) {
        const int Failure = errno;
        return ErrnoError("", CantRead, Failure);
    }
    Mapped.Start = static_cast<char*>(Start);
    Mapped.Length = static_cast<std::size_t>(Size);
    return Mapped;
}

TElfFile::~TElfFile() {
    Reset();
}

void TElfFile::Reset() {
    if (Handle != nullptr) elf_end(Handle);
    Handle = nullptr;
    Held.clear();
    Mapped = TMapping();
    Data = nullptr;
    Length = 0;
}

TElfFile::TElfFile(TElfFile&& Other) noexcept {
    *this = std::move(Other);
}

TElfFile& TElfFile::operator=(TElfFile&& Other) noexcept {
    if (this == &Other) return *this;
    Reset();
    Name = std::move(Other.Name);
    Identity = Other.Identity;
    // A vector's buffer moves with it, so libelf's handle still points into it.
    Held = std::move(Other.Held);
    Mapped = std::move(Other.Mapped);
    Data = Other.Data;
    Length = Other.Length;
    Handle = Other.Handle;
    Other.Handle = nullptr;
    Other.Data = nullptr;
    Other.Length = 0;
    Other.Held.clear();
    return *this;
}

namespace {

const char NotElf[] = "it is not an ELF file";

} // namespace

TExpected<TElfFile> OpenElf(const std::string& Path, TReading How) {
    TExpected<TFile> Opened = OpenRegular(Path);
    if (!Opened) return Opened.TakeError();
    TElfFile Elf;
    Elf.Name = Path;
    Elf.Identity = Opened->Id();
    const std::uint64_t Size = Opened->Size();
    // The magic first: a large file of anything else is never read.
    char Magic[SELFMAG];
    ssize_t Got = 0;
    do
        Got = ::pread(Opened->Fd(), Magic, sizeof Magic, 0);
    while (Got < 0 && errno == EINTR);
    if (Got < 0) {
        const int Failure = errno;
        return ErrnoError(Path, CantRead, Failure);
    }
    if (Got != static_cast<ssize_t>(sizeof Magic) || std::memcmp(Magic, ELFMAG, SELFMAG) != 0)
        return TextError(Path, NotElf);
    if (How == TReading::Whole) {
        TExpected<void> Read = ReadWhole(Opened->Fd(), Size, Elf.Held);
        if (!Read) {
            TError Error = Read.TakeError();
            Error.Concerns = Path;
            return Error;
        }
        Elf.Data = Elf.Held.data();
        Elf.Length = Elf.Held.size();
    } else {
        TExpected<TMapping> Mapped = MapFile(Opened->Fd(), Size);
        if (!Mapped) {
            TError Error = Mapped.TakeError();
            Error.Concerns = Path;
            return Error;
        }
        Elf.Mapped = std::move(*Mapped);
        Elf.Data = Elf.Mapped.Data();
        Elf.Length = Elf.Mapped.Size();
    }
    elf_version(EV_CURRENT);
    Elf.Handle = elf_memory(Elf.Data, Elf.Length);
    if (Elf.Handle == nullptr || elf_kind(Elf.Handle) != ELF_K_ELF) return TextError(Path, NotElf);
    return Elf;
}

TExpected<TElfFile> ElfOfBytes(std::vector<char> Bytes) {
    TElfFile Elf;
    Elf.Held = std::move(Bytes);
    Elf.Data = Elf.Held.data();
    Elf.Length = Elf.Held.size();
    elf_version(EV_CURRENT);
    Elf.Handle = Elf.Length == 0 ? nullptr : elf_memory(Elf.Data, Elf.Length);
    if (Elf.Handle == nullptr || elf_kind(Elf.Handle) != ELF_K_ELF) return TextError("", NotElf);
    return Elf;
}

namespace {

// What the handler needs: only these, since it may call nothing but async-signal-safe functions.
char GuardMessage[4352];
std::size_t GuardLength = 0;
struct sigaction PreviousBusAction;

void OnBusError(int) {
    // libelf and libdw are left where they stood.
    const ssize_t Written = ::write(STDERR_FILENO, GuardMessage, GuardLength);
    static_cast<void>(Written);
    ::_exit(1);
}

} // namespace

TBusGuard::TBusGuard(std::string_view Message) {
    GuardLength = std::min(Message.size(), sizeof GuardMessage);
    std::memcpy(GuardMessage, Message.data(), GuardLength);
    struct sigaction Action {};
    Action.sa_handler = OnBusError;
    sigemptyset(&Action.sa_mask);
    ::sigaction(SIGBUS, &Action, &PreviousBusAction);
}

TBusGuard::~TBusGuard() {
    ::sigaction(SIGBUS, &PreviousBusAction, nullptr);
}

std::string LowerHex(const void* Bytes, std::size_t Count) {
    static const char Digits[] = "0123456789abcdef";
    std::string Text;
    Text.reserve(2 * Count);
    for (std::size_t I = 0; I < Count; ++I) {
        const unsigned Byte = static_cast<const unsigned char*>(Bytes)[I];
        Text += Digits[Byte >> 4];
        Text += Digits[Byte & 15];
    }
    return Text;
}

std::vector<unsigned char> BuildIdBytes(::Elf* File) {
    const void* Id = nullptr;
    const ssize_t Length = File != nullptr ? dwelf_elf_gnu_build_id(File, &Id) : -1;
    if (Length <= 0) return {};
    const auto* Start = static_cast<const unsigned char*>(Id);
    return {Start, Start + Length};
}

std::string BuildIdHex(::Elf* File) {
    const std::vector<unsigned char> Id = BuildIdBytes(File);
    return LowerHex(Id.data(), Id.size());
}

void ForEachFunctionSymbol(::Elf* File, TSymbolTables Tables,
                           const std::function<void(const TFunctionSymbol&)>& Visit) {
    std::vector<Elf_Scn*> Chosen;
    if (Tables == TSymbolTables::Both) {
        for (Elf_Scn* Section = elf_nextscn(File, nullptr); Section != nullptr;
             Section = elf_nextscn(File, Section)) {
            GElf_Shdr Header;
            if (gelf_getshdr(Section, &Header) != nullptr &&
                (Header.sh_type == SHT_SYMTAB || Header.sh_type == SHT_DYNSYM))
                Chosen.push_back(Section);
        }
    } else {
        for (GElf_Word Wanted : {SHT_SYMTAB, SHT_DYNSYM}) {
            for (Elf_Scn* Section = elf_nextscn(File, nullptr);
                 Section != nullptr && Chosen.empty(); Section = elf_nextscn(File, Section)) {
                GElf_Shdr Header;
                if (gelf_getshdr(Section, &Header) != nullptr && Header.sh_type == Wanted)
                    Chosen.push_back(Section);
            }
            if (!Chosen.empty()) break;
        }
    }
    for (Elf_Scn* Table : Chosen) {
        GElf_Shdr Header;
        if (gelf_getshdr(Table, &Header) == nullptr || Header.sh_entsize == 0) continue;
        Elf_Data* Data = elf_getdata(Table, nullptr);
        if (Data == nullptr) continue;
        const std::size_t Count = Header.sh_size / Header.sh_entsize;
        for (std::size_t I = 0; I < Count && I <= static_cast<std::size_t>(INT_MAX); ++I) {
            GElf_Sym Symbol;
            if (gelf_getsym(Data, static_cast<int>(I), &Symbol) == nullptr) continue;
            const int Type = GELF_ST_TYPE(Symbol.st_info);
            if ((Type != STT_FUNC && Type != STT_GNU_IFUNC) || Symbol.st_shndx == SHN_UNDEF)
                continue;
            const char* Name = elf_strptr(File, Header.sh_link, Symbol.st_name);
            const unsigned char Binding = GELF_ST_BIND(Symbol.st_info);
            Visit({Name != nullptr ? Name : "", Symbol.st_value, Symbol.st_size,
                   Type == STT_GNU_IFUNC, Symbol.st_shndx == SHN_ABS,
                   Binding == STB_GLOBAL || Binding == STB_WEAK});
        }
    }
}

} // namespace quarnel::elf
