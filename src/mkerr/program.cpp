// PROGRAM's file as the report maker needs it: build ID, where its file starts, its functions.
#include "mkerr/mkerr.h"

#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <gelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quarnel::mkerr {

namespace {

std::string Hex(const void* Bytes, std::size_t Count) {
    std::string Text;
    const auto* Byte = static_cast<const unsigned char*>(Bytes);
    for (std::size_t I = 0; I < Count; ++I) {
        char Pair[3];
        std::snprintf(Pair, sizeof Pair, "%02x", Byte[I]);
        Text += Pair;
    }
    return Text;
}

std::string_view LastComponent(std::string_view Path) {
    std::size_t Slash = Path.rfind('/');
    return Slash == std::string_view::npos ? Path : Path.substr(Slash + 1);
}

bool SameFile(const std::string& A, const std::string& B) {
    struct stat First, Second;
    return ::stat(A.c_str(), &First) == 0 && ::stat(B.c_str(), &Second) == 0 &&
           First.st_dev == Second.st_dev && First.st_ino == Second.st_ino;
}

bool ReadElf(Elf* File, TProgramFile& Program, std::string& Error) {
    GElf_Ehdr Header;
    if (elf_kind(File) != ELF_K_ELF || gelf_getehdr(File, &Header) == nullptr) {
        Error = "it is not an ELF file";
        return false;
    }
    if (Header.e_type != ET_EXEC && Header.e_type != ET_DYN) {
        Error = "it is not an executable or a shared object";
        return false;
    }
    std::size_t Count = 0;
    if (elf_getphdrnum(File, &Count) != 0) {
        Error = std::string("its program headers can't be read: ") + elf_errmsg(-1);
        return false;
    }
    bool HaveLoad = false;
    for (std::size_t I = 0; I < Count; ++I) {
        GElf_Phdr Segment;
        if (gelf_getphdr(File, static_cast<int>(I), &Segment) == nullptr ||
            Segment.p_type != PT_LOAD)
            continue;
        if (!HaveLoad) Program.FileStartVaddr = Segment.p_vaddr - Segment.p_offset;
        HaveLoad = true;
        if ((Segment.p_flags & PF_X) != 0)
            Program.Code.push_back({Segment.p_vaddr, Segment.p_vaddr + Segment.p_memsz});
    }
    if (!HaveLoad) {
        Error = "it has no loadable segment";
        return false;
    }
    const void* Id = nullptr;
    ssize_t IdSize = dwelf_elf_gnu_build_id(File, &Id);
    if (IdSize > 0) Program.BuildId = Hex(Id, static_cast<std::size_t>(IdSize));

    for (Elf_Scn* Section = elf_nextscn(File, nullptr); Section != nullptr;
         Section = elf_nextscn(File, Section)) {
        GElf_Shdr SectionHeader;
        if (gelf_getshdr(Section, &SectionHeader) == nullptr ||
            (SectionHeader.sh_type != SHT_SYMTAB && SectionHeader.sh_type != SHT_DYNSYM) ||
            SectionHeader.sh_entsize == 0)
            continue;
        Elf_Data* Data = elf_getdata(Section, nullptr);
        if (Data == nullptr) continue;
        const std::size_t Symbols = SectionHeader.sh_size / SectionHeader.sh_entsize;
        for (std::size_t I = 0; I < Symbols; ++I) {
            GElf_Sym Symbol;
            if (gelf_getsym(Data, static_cast<int>(I), &Symbol) == nullptr ||
                GELF_ST_TYPE(Symbol.st_info) != STT_FUNC || Symbol.st_shndx == SHN_UNDEF)
                continue;
            const char* Name = elf_strptr(File, SectionHeader.sh_link, Symbol.st_name);
            if (Name == nullptr || Name[0] == '\0') continue;
            const unsigned char Binding = GELF_ST_BIND(Symbol.st_info);
            Program.Functions.push_back(
                {Name, Symbol.st_value, Binding == STB_GLOBAL || Binding == STB_WEAK});
        }
    }
    return true;
}

} // namespace

bool ReadProgramFile(const std::string& Path, TProgramFile& Program, std::string& Error) {
    Program = {};
    Program.Path = Path;
    int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (Fd < 0) {
        Error = std::string("can't open it: ") + std::strerror(errno);
        return false;
    }
    struct stat Status;
    if (::fstat(Fd, &Status) != 0 || !S_ISREG(Status.st_mode)) {
        ::close(Fd);
        Error = "can't read it: it is not a regular file";
        return false;
    }
    elf_version(EV_CURRENT);
    // Read into memory rather than mapped, so that a file changed meanwhile can't fault.
    Elf* File = elf_begin(Fd, ELF_C_READ, nullptr);
    bool Done = File != nullptr && ReadElf(File, Program, Error);
    if (File == nullptr) Error = std::string("can't read it: ") + elf_errmsg(-1);
    elf_end(File);
    ::close(Fd);
    return Done;
}

bool IsSignalReturn(const std::string& Path, std::uint64_t At, bool Vaddr) {
    // rt_sigreturn as glibc's __restore_rt makes it: "mov $15, %rax; syscall" on x86-64,
    // "mov x8, #139; svc #0" on AArch64.
    static constexpr unsigned char X86[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
    static constexpr unsigned char Arm[] = {0x68, 0x11, 0x80, 0xd2, 0x01, 0x00, 0x00, 0xd4};
    int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (Fd < 0) return false;
    struct stat Status;
    bool Found = false;
    elf_version(EV_CURRENT);
    // Mapped, not read whole: a trace may name the C library once a frame.
    Elf* File = ::fstat(Fd, &Status) == 0 && S_ISREG(Status.st_mode)
                    ? elf_begin(Fd, ELF_C_READ_MMAP, nullptr)
                    : nullptr;
    GElf_Ehdr Header;
    std::size_t Count = 0;
    if (File != nullptr && gelf_getehdr(File, &Header) != nullptr &&
        (Header.e_machine == EM_X86_64 || Header.e_machine == EM_AARCH64) &&
        elf_getphdrnum(File, &Count) == 0) {
        const unsigned char* Pattern = Header.e_machine == EM_X86_64 ? X86 : Arm;
        const std::size_t Size = Header.e_machine == EM_X86_64 ? sizeof X86 : sizeof Arm;
        for (std::size_t I = 0; I < Count && !Found; ++I) {
            GElf_Phdr Segment;
            if (gelf_getphdr(File, static_cast<int>(I), &Segment) == nullptr ||
                Segment.p_type != PT_LOAD || (Segment.p_flags & PF_X) == 0)
                continue;
            const std::uint64_t Start = Vaddr ? Segment.p_vaddr : Segment.p_offset;
            if (At < Start || At - Start + Size > Segment.p_filesz) continue;
            unsigned char Code[16];
            const auto Where = static_cast<off_t>(Segment.p_offset + (At - Start));
            Found = ::pread(Fd, Code, Size, Where) == static_cast<ssize_t>(Size) &&
                    std::memcmp(Code, Pattern, Size) == 0;
        }
    }
    elf_end(File);
    ::close(Fd);
    return Found;
}

bool FindFunction(const TProgramFile& Program, std::string_view Name, std::uint64_t& Value) {
    bool Found = false;
    for (const TProgramFile::TSymbol& Symbol : Program.Functions) {
        if (Symbol.Name != Name) continue;
        if (Symbol.Global || !Found) Value = Symbol.Value;
        Found = true;
        if (Symbol.Global) break;
    }
    return Found;
}

bool IsInCode(const TProgramFile& Program, std::uint64_t Address) {
    for (const auto& [Start, End] : Program.Code)
        if (Address >= Start && Address < End) return true;
    return false;
}

bool IsProgramModule(std::string_view Name, const TProgramFile& Program,
                     const TMatchOptions& Options) {
    if (Name.empty()) return false;
    if (!Options.ModuleName.empty())
        return LastComponent(Name) == LastComponent(Options.ModuleName);
    return LastComponent(Name) == LastComponent(Program.Path) ||
           SameFile(std::string(Name), Program.Path);
}

} // namespace quarnel::mkerr
