// Opens a program and the files of its debug information: separate debug files, dwz
// supplementary files and split units, each read whole into memory where this code opens it.
#include "mkmap/open.h"

#include <dwarf.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <zlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

namespace quarnel::mkmap {

TElfImage::~TElfImage() {
    if (Elf != nullptr) elf_end(Elf);
}

TOpenedProgram::~TOpenedProgram() {
    // The program's Dwarf refers to the supplementary one, so it goes first.
    if (Dwarf != nullptr) dwarf_end(Dwarf);
    if (AltDwarf != nullptr) dwarf_end(AltDwarf);
}

namespace {

class TDescriptor {
  public:
    explicit TDescriptor(int Fd) : Fd(Fd) {}
    ~TDescriptor() {
        if (Fd >= 0) ::close(Fd);
    }
    TDescriptor(const TDescriptor&) = delete;
    TDescriptor& operator=(const TDescriptor&) = delete;
    int Fd;
};

const char NotRegular[] = "can't read it: it is not a regular file";

// Whether File has a section that Wanted accepts, given its header and its name.
template <typename TWanted> bool HasSection(Elf* File, TWanted Wanted) {
    std::size_t NameSection = 0;
    if (elf_getshdrstrndx(File, &NameSection) != 0) return false;
    for (Elf_Scn* Section = elf_nextscn(File, nullptr); Section != nullptr;
         Section = elf_nextscn(File, Section)) {
        GElf_Shdr Header;
        if (gelf_getshdr(Section, &Header) == nullptr) continue;
        const char* Name = elf_strptr(File, NameSection, Header.sh_name);
        if (Wanted(Header, Name != nullptr ? Name : "")) return true;
    }
    return false;
}

bool HasSymbolTable(Elf* File) {
    return HasSection(
        File, [](const GElf_Shdr& Header, const char*) { return Header.sh_type == SHT_SYMTAB; });
}

bool HasDebugInfo(Elf* File) {
    return HasSection(File, [](const GElf_Shdr&, const char* Name) {
        return std::strcmp(Name, ".debug_info") == 0 || std::strcmp(Name, ".zdebug_info") == 0;
    });
}

// libdw passes over a debug section it can't decompress (zstd, before elfutils 0.189): without
// .debug_info it finds "no DWARF information", without .debug_line it would give a map without
// lines. Either way the file is refused, saying why.
bool CheckCompressedSections(Elf* File, std::string& Error) {
    std::size_t NameSection = 0;
    if (elf_getshdrstrndx(File, &NameSection) != 0) return true;
    for (Elf_Scn* Section = elf_nextscn(File, nullptr); Section != nullptr;
         Section = elf_nextscn(File, Section)) {
        GElf_Shdr Header;
        if (gelf_getshdr(Section, &Header) == nullptr || (Header.sh_flags & SHF_COMPRESSED) == 0)
            continue;
        const char* Name = elf_strptr(File, NameSection, Header.sh_name);
        if (Name == nullptr || std::strncmp(Name, ".debug", 6) != 0) continue;
        GElf_Chdr Compression;
        const bool Known = gelf_getchdr(Section, &Compression) != nullptr;
        if (elf_compress(Section, 0, 0) >= 0) continue;
        Error =
            std::string("its debug information can't be read: section ") + Name + " is compressed";
        if (Known && Compression.ch_type == 2) Error += " with zstd"; // ELFCOMPRESS_ZSTD
        Error += std::string(", which elfutils ") + dwfl_version(nullptr) + " can't read (" +
                 elf_errmsg(-1) + ")";
        return false;
    }
    return true;
}

// Says what a stripped program's debug file would have been found by.
std::string NoDebugFileWarning(const void* BuildId, ssize_t Length, const char* DebugLink) {
    std::string Text = "no separate debug file matches its";
    if (Length > 0) {
        Text += " build ID ";
        static const char Digits[] = "0123456789abcdef";
        for (ssize_t I = 0; I < Length; ++I) {
            const unsigned Byte = static_cast<const unsigned char*>(BuildId)[I];
            Text += Digits[Byte >> 4];
            Text += Digits[Byte & 15];
        }
    }
    if (DebugLink != nullptr)
        Text += std::string(Length > 0 ? " or its" : "") + " .gnu_debuglink " + DebugLink;
    return Text + " (--debug-dir names more folders to look in)";
}

bool SameBuildId(Elf* File, const void* Id, ssize_t Length) {
    const void* Found = nullptr;
    const ssize_t FoundLength = dwelf_elf_gnu_build_id(File, &Found);
    return Length > 0 && FoundLength == Length &&
           std::memcmp(Found, Id, static_cast<std::size_t>(Length)) == 0;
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

// What elfutils' search found: the names of the files it checked.
struct TSearch {
    bool WantDebugFile = false; // else only the supplementary file is asked for
    bool DebugFileAsked = false;
    std::string DebugPath, AltPath;
};

// libdwfl asks for the separate debug file first (only when the program has no debug
// information of its own), then for the supplementary file once it has read the debug
// information. The files are read again later, whole, and checked once more; libdwfl's own
// handles on them end with the session.
int FindDebugInfo(Dwfl_Module* Module, void** UserData, const char* ModuleName, Dwarf_Addr Base,
                  const char* FileName, const char* DebugLink, GElf_Word Crc, char** Found) {
    auto& Search = *static_cast<TSearch*>(*UserData);
    const int Fd = dwfl_standard_find_debuginfo(Module, UserData, ModuleName, Base, FileName,
                                                DebugLink, Crc, Found);
    const bool ForDebugFile = Search.WantDebugFile && !Search.DebugFileAsked;
    Search.DebugFileAsked = true;
    if (Fd >= 0 && *Found != nullptr) {
        (ForDebugFile ? Search.DebugPath : Search.AltPath) = *Found;
    } else if (!ForDebugFile && DebugLink != nullptr && DebugLink[0] == '/') {
        // libdwfl never tries a supplementary file where dwz -M said it would be, at an
        // absolute name; its build ID is checked once it is read.
        Search.AltPath = DebugLink;
    }
    return Fd;
}

void SearchDebugFiles(const std::string& Path, TElfImage& Program,
                      const std::vector<std::string>& DebugDirs, TSearch& Search) {
    // debuginfod would fetch files over the network; a map is made from local files only.
    ::unsetenv("DEBUGINFOD_URLS");
    // Folders of the user first, then the places debuggers look: beside the program, its
    // .debug folder and /usr/lib/debug, each with its .build-id tree where absolute.
    std::string Folders;
    for (const std::string& Dir : DebugDirs)
        Folders += Absolute(Dir) + ":";
    Folders += ":.debug:/usr/lib/debug";
    char* FolderList = Folders.data();
    Dwfl_Callbacks Callbacks{};
    Callbacks.find_elf = dwfl_build_id_find_elf;
    Callbacks.find_debuginfo = FindDebugInfo;
    Callbacks.section_address = dwfl_offline_section_address;
    Callbacks.debuginfo_path = &FolderList;
    Dwfl* Session = dwfl_begin(&Callbacks);
    if (Session == nullptr) return;
    // libelf may turn a program of the other byte order around in place: libdwfl gets a copy.
    std::vector<char> Copy;
    char* Bytes = Program.Bytes.data();
    const char* Ident = elf_getident(Program.Elf, nullptr);
    const unsigned char Host =
        __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    if (Ident == nullptr || static_cast<unsigned char>(Ident[EI_DATA]) != Host) {
        Copy = Program.Bytes;
        Bytes = Copy.data();
    }
    dwfl_report_begin(Session);
    const std::string Where = Absolute(Path);
    Dwfl_Module* Module = dwfl_report_offline_memory(Session, Where.c_str(), Where.c_str(), Bytes,
                                                     Program.Bytes.size());
    if (Module != nullptr && dwfl_report_end(Session, nullptr, nullptr) == 0) {
        void** UserData = nullptr;
        dwfl_module_info(Module, &UserData, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (UserData != nullptr) {
            *UserData = &Search;
            Dwarf_Addr Bias = 0;
            dwfl_module_getdwarf(Module, &Bias);
        }
    }
    dwfl_end(Session);
}

// elfutils' search opens the files it tries without O_NONBLOCK, and would wait forever on a
// FIFO. Of its places, those that come with the program (beside it and in its Sub folder) are
// where a downloaded program can put one: the first of them that exists but is not a regular
// file, or "".
std::string BlockingCandidate(const std::string& Path, const char* Name, const char* Sub) {
    if (Name == nullptr || Name[0] == '\0') return "";
    const std::string Program = Absolute(Path);
    const std::string Dir = Program.substr(0, Program.rfind('/') + 1);
    const char* Base = std::strrchr(Name, '/');
    Base = Base != nullptr ? Base + 1 : Name;
    for (const std::string& Candidate :
         {Name[0] == '/' ? std::string(Name) : Dir + Name, Dir + Sub + "/" + Base}) {
        struct stat Status;
        if (::stat(Candidate.c_str(), &Status) == 0 && !S_ISREG(Status.st_mode)) return Candidate;
    }
    return "";
}

// Reads the debug file or supplementary file at Path whole and starts libdw on it.
bool OpenDebugImage(const std::string& Path, const char* What, TElfImage& Image, ::Dwarf*& Dwarf,
                    std::string& Error) {
    if (!OpenElfImage(Path, Image, Error) || !CheckCompressedSections(Image.Elf, Error)) {
        Error = std::string(What) + " " + Path + ": " + Error;
        return false;
    }
    Dwarf = dwarf_begin_elf(Image.Elf, DWARF_C_READ, nullptr);
    if (Dwarf == nullptr) {
        Error = std::string(What) + " " + Path +
                ": its debug information can't be read: " + dwarf_errmsg(-1);
        return false;
    }
    return true;
}

// A file that elfutils checked may have been replaced since; a file taken by its recorded name
// alone was never checked.
bool Mismatch(const char* What, const std::string& Path, std::string& Error) {
    Error = std::string(What) + " " + Path +
            " does not belong to it (its build ID or CRC differs); was it rebuilt or replaced?";
    return false;
}

} // namespace

bool ReadWhole(int Fd, std::uint64_t Size, std::vector<char>& Bytes, std::string& Error) {
    if (Size > Bytes.max_size() || Size > static_cast<std::uint64_t>(SIZE_MAX)) {
        Error = "it is too large to be read";
        return false;
    }
    Bytes.assign(static_cast<std::size_t>(Size), '\0');
    std::uint64_t Done = 0;
    while (Done < Size) {
        const std::size_t Want =
            static_cast<std::size_t>(std::min<std::uint64_t>(Size - Done, 1u << 30));
        const ssize_t Got = ::pread(Fd, Bytes.data() + Done, Want, static_cast<off_t>(Done));
        if (Got < 0 && errno == EINTR) continue;
        if (Got < 0) {
            Error = std::strerror(errno);
            return false;
        }
        if (Got == 0) {
            Error = "it changed while it was read";
            return false;
        }
        Done += static_cast<std::uint64_t>(Got);
    }
    char Extra = 0;
    ssize_t Got = 0;
    do
        Got = ::pread(Fd, &Extra, 1, static_cast<off_t>(Size));
    while (Got < 0 && errno == EINTR);
    if (Got != 0) {
        Error = Got < 0 ? std::strerror(errno) : "it changed while it was read";
        return false;
    }
    return true;
}

bool OpenElfImage(const std::string& Path, TElfImage& Image, std::string& Error) {
    Image.Path = Path;
    // O_NONBLOCK: opening a FIFO without a writer returns at once instead of waiting.
    TDescriptor File(::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat Status;
    if (File.Fd < 0) {
        const int Failure = errno;
        // A socket can't be opened at all; it is no more a regular file than a FIFO.
        if (::stat(Path.c_str(), &Status) == 0 && !S_ISREG(Status.st_mode) &&
            !S_ISDIR(Status.st_mode)) {
            Error = NotRegular;
            return false;
        }
        Error = std::string("can't open it: ") + std::strerror(Failure);
        return false;
    }
    if (::fstat(File.Fd, &Status) != 0) {
        Error = std::string("can't read it: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(Status.st_mode)) {
        Error = S_ISDIR(Status.st_mode) ? "can't read it: it is a folder" : NotRegular;
        return false;
    }
    if (!ReadWhole(File.Fd, static_cast<std::uint64_t>(Status.st_size), Image.Bytes, Error)) {
        Error = "can't read it: " + Error;
        return false;
    }
    return StartElfImage(Image, Error);
}

bool StartElfImage(TElfImage& Image, std::string& Error) {
    elf_version(EV_CURRENT);
    Image.Elf = Image.Bytes.empty() ? nullptr : elf_memory(Image.Bytes.data(), Image.Bytes.size());
    if (Image.Elf == nullptr || elf_kind(Image.Elf) != ELF_K_ELF) {
        Error = "it is not an ELF file";
        return false;
    }
    return true;
}

Elf* TOpenedProgram::SymbolFile() const {
    if (DebugFile.Elf != nullptr && !HasSymbolTable(Program.Elf) && HasSymbolTable(DebugFile.Elf))
        return DebugFile.Elf;
    return Program.Elf;
}

bool OpenProgram(const std::string& Path, const std::vector<std::string>& DebugDirs,
                 TOpenedProgram& Opened, std::string& Error) {
    return OpenElfImage(Path, Opened.Program, Error) &&
           OpenProgramImage(Path, &DebugDirs, Opened, Error);
}

bool OpenProgramImage(const std::string& Path, const std::vector<std::string>* DebugDirs,
                      TOpenedProgram& Opened, std::string& Error) {
    Elf* Program = Opened.Program.Elf;
    GElf_Ehdr Header;
    if (gelf_getehdr(Program, &Header) == nullptr) {
        Error = std::string("its ELF header can't be read: ") + elf_errmsg(-1);
        return false;
    }
    if (Header.e_type != ET_EXEC && Header.e_type != ET_DYN) {
        Error = "it is not an executable or a shared object";
        return false;
    }

    TSearch Search;
    const void* BuildId = nullptr;
    const ssize_t BuildIdLength = dwelf_elf_gnu_build_id(Program, &BuildId);
    GElf_Word Crc = 0;
    const char* DebugLink = dwelf_elf_gnu_debuglink(Program, &Crc);
    if (HasDebugInfo(Program)) {
        if (!CheckCompressedSections(Program, Error)) return false;
        Opened.Dwarf = dwarf_begin_elf(Program, DWARF_C_READ, nullptr);
        if (Opened.Dwarf == nullptr) {
            Error = std::string("its debug information can't be read: ") + dwarf_errmsg(-1);
            return false;
        }
        const char* AltName = nullptr;
        const void* AltId = nullptr;
        if (DebugDirs != nullptr &&
            dwelf_dwarf_gnu_debugaltlink(Opened.Dwarf, &AltName, &AltId) > 0) {
            const std::string Blocking = BlockingCandidate(Path, AltName, ".dwz");
            if (!Blocking.empty()) {
                Error = "its supplementary debug file " + Blocking + " is not a regular file";
                return false;
            }
            SearchDebugFiles(Path, Opened.Program, *DebugDirs, Search);
        }
    } else if (DebugDirs != nullptr && (BuildIdLength > 0 || DebugLink != nullptr)) {
        const std::string Blocking = BlockingCandidate(Path, DebugLink, ".debug");
        if (!Blocking.empty()) {
            Opened.Warnings.push_back("its debug file " + Blocking +
                                      " is not a regular file, so no debug file is looked for");
            return true;
        }
        // Only a file that a build ID or a CRC can vouch for is looked for.
        Search.WantDebugFile = true;
        SearchDebugFiles(Path, Opened.Program, *DebugDirs, Search);
        if (Search.DebugPath.empty()) {
            Opened.Warnings.push_back(NoDebugFileWarning(BuildId, BuildIdLength, DebugLink));
            return true;
        }
        const char* What = "its debug file";
        if (!OpenDebugImage(Search.DebugPath, What, Opened.DebugFile, Opened.Dwarf, Error))
            return false;
        const bool Matches =
            BuildIdLength > 0
                ? SameBuildId(Opened.DebugFile.Elf, BuildId, BuildIdLength)
                : crc32_z(0, reinterpret_cast<const Bytef*>(Opened.DebugFile.Bytes.data()),
                          Opened.DebugFile.Bytes.size()) == Crc;
        if (!Matches) return Mismatch(What, Search.DebugPath, Error);
        if (!HasDebugInfo(Opened.DebugFile.Elf)) {
            dwarf_end(Opened.Dwarf);
            Opened.Dwarf = nullptr;
            return true;
        }
    } else {
        return true;
    }

    const char* AltName = nullptr;
    const void* AltId = nullptr;
    const ssize_t AltIdLength = dwelf_dwarf_gnu_debugaltlink(Opened.Dwarf, &AltName, &AltId);
    if (AltIdLength < 0) {
        Error = "its debug information can't be read: its .gnu_debugaltlink is damaged";
        return false;
    }
    if (AltIdLength == 0) return true;
    if (Search.AltPath.empty()) {
        Error = std::string("its debug information needs the supplementary file ") + AltName +
                ", which was not found (--debug-dir names more folders to look in)";
        return false;
    }
    const char* What = "its supplementary debug file";
    if (!OpenDebugImage(Search.AltPath, What, Opened.AltFile, Opened.AltDwarf, Error)) return false;
    if (!SameBuildId(Opened.AltFile.Elf, AltId, AltIdLength))
        return Mismatch(What, Search.AltPath, Error);
    // Set before any entry is read, so that libdw never opens the file itself.
    dwarf_setalt(Opened.Dwarf, Opened.AltDwarf);
    return true;
}

bool FindSplitUnit(Dwarf_CU* Unit, Dwarf_Die& Split, std::string& Missing) {
    Dwarf_Die Skeleton;
    Missing = "a split unit without a file name";
    if (dwarf_cu_info(Unit, nullptr, nullptr, &Skeleton, nullptr, nullptr, nullptr, nullptr) != 0)
        return false;
    Dwarf_Attribute NameStorage, DirStorage;
    const char* Name = dwarf_formstring(dwarf_attr(&Skeleton, DW_AT_dwo_name, &NameStorage));
    if (Name == nullptr)
        Name = dwarf_formstring(dwarf_attr(&Skeleton, DW_AT_GNU_dwo_name, &NameStorage));
    const char* Dir = dwarf_formstring(dwarf_attr(&Skeleton, DW_AT_comp_dir, &DirStorage));
    if (Name == nullptr || Name[0] == '\0') return false;
    // Where libdw looks for a program read from memory: the name when it is absolute, else
    // under an absolute compilation folder.
    Missing = Name;
    if (Name[0] != '/') {
        if (Dir == nullptr || Dir[0] != '/') return false;
        Missing = Dir;
        if (Missing.back() != '/') Missing.push_back('/');
        Missing += Name;
    }
    // libdw opens the file itself and would wait on a FIFO: only a regular file is left to it.
    struct stat Status;
    if (::stat(Missing.c_str(), &Status) != 0 || !S_ISREG(Status.st_mode)) return false;
    if (dwarf_cu_info(Unit, nullptr, nullptr, nullptr, &Split, nullptr, nullptr, nullptr) != 0 ||
        Split.addr == nullptr)
        return false;
    Missing.clear();
    return true;
}

std::string MissingSplitWarning(const std::string& Path, const std::vector<std::string>& Missing) {
    const std::string Package = Path + ".dwp";
    struct stat Status;
    if (::stat(Package.c_str(), &Status) == 0 && S_ISREG(Status.st_mode))
        return "its split debug information is in " + Package + ", which elfutils " +
               dwfl_version(nullptr) +
               " can't read; the map has its source lines and names its routines from the "
               "symbol table";
    const std::set<std::string> Names(Missing.begin(), Missing.end());
    std::string Text = "split debug files missing or of another build, so the routines of their "
                       "units are named from the symbol table:";
    for (const std::string& Name : Names)
        Text += " " + Name;
    return Text;
}

namespace {

char GuardMessage[4352];
std::size_t GuardLength = 0;
struct sigaction PreviousBusAction;

void OnBusError(int) {
    // Only async-signal-safe calls: libelf and libdw are left where they stood.
    const ssize_t Written = ::write(STDERR_FILENO, GuardMessage, GuardLength);
    static_cast<void>(Written);
    ::_exit(1);
}

} // namespace

TReadGuard::TReadGuard(const std::string& Path) {
    std::string Message = "quarnel-mkmap: " + Path.substr(0, 4096) +
                          ": can't read it: a file of it or of its debug information changed "
                          "while it was read\n";
    GuardLength = std::min(Message.size(), sizeof GuardMessage);
    std::memcpy(GuardMessage, Message.data(), GuardLength);
    struct sigaction Action {};
    Action.sa_handler = OnBusError;
    sigemptyset(&Action.sa_mask);
    ::sigaction(SIGBUS, &Action, &PreviousBusAction);
}

TReadGuard::~TReadGuard() {
    ::sigaction(SIGBUS, &PreviousBusAction, nullptr);
}

} // namespace quarnel::mkmap
