// SPDX-License-Identifier: MIT
// Opens a program and the files of its debug information: separate debug files, dwz
// supplementary files and split units, each read whole into memory where this code opens it.
#include "open.h"
#include "say.h"

#include <dwarf.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

namespace quarnel::mkmap {

TOpenedProgram::~TOpenedProgram() {
    // The program's Dwarf refers to the supplementary one, so it goes first.
    if (Dwarf != nullptr) dwarf_end(Dwarf);
    if (AltDwarf != nullptr) dwarf_end(AltDwarf);
}

namespace {

const char CantReadDebugInfo[] = "its debug information can't be read";

using elf::HasSection;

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
// lines. Either way the file is refused, saying why. Decompressed is set when a section was
// decompressed: libelf rewrote its header in the file's image.
TExpected<void> CheckCompressedSections(Elf* File, bool& Decompressed) {
    std::size_t NameSection = 0;
    if (elf_getshdrstrndx(File, &NameSection) != 0) return Success();
    for (Elf_Scn* Section = elf_nextscn(File, nullptr); Section != nullptr;
         Section = elf_nextscn(File, Section)) {
        GElf_Shdr Header;
        if (gelf_getshdr(Section, &Header) == nullptr || (Header.sh_flags & SHF_COMPRESSED) == 0)
            continue;
        const char* Name = elf_strptr(File, NameSection, Header.sh_name);
        if (Name == nullptr || std::strncmp(Name, ".debug", 6) != 0) continue;
        GElf_Chdr Compression;
        const bool Known = gelf_getchdr(Section, &Compression) != nullptr;
        if (elf_compress(Section, 0, 0) >= 0) {
            Decompressed = true;
            continue;
        }
        // zlib is what every elfutils reads: its data is damaged, not of a kind unknown here.
        if (Known && Compression.ch_type == ELFCOMPRESS_ZLIB)
            return ReasonError("", CantReadDebugInfo,
                               std::string("section ") + Name +
                                   " is damaged: its zlib data doesn't give the size its header "
                                   "states (" +
                                   elf_errmsg(-1) + ")");
        std::string Reason = std::string("section ") + Name + " is compressed";
        if (Known && Compression.ch_type == 2) Reason += " with zstd"; // ELFCOMPRESS_ZSTD
        Reason += std::string(", which elfutils ") + dwfl_version(nullptr) + " can't read (" +
                  elf_errmsg(-1) + ")";
        return ReasonError("", CantReadDebugInfo, Reason);
    }
    return Success();
}

// Says what a stripped program's debug file would have been found by.
std::string NoDebugFileWarning(const std::vector<unsigned char>& BuildId, const char* DebugLink) {
    std::string Text = "no separate debug file matches its";
    if (!BuildId.empty()) Text += " build ID " + support::LowerHex(BuildId.data(), BuildId.size());
    if (DebugLink != nullptr)
        Text += std::string(!BuildId.empty() ? " or its" : "") + " .gnu_debuglink " + DebugLink;
    return Text + " (--debug-dir names more folders to look in)";
}

bool SameBuildId(Elf* File, const void* Id, ssize_t Length) {
    const std::vector<unsigned char> Found = elf::BuildIdBytes(File);
    return Length > 0 && Found.size() == static_cast<std::size_t>(Length) &&
           std::memcmp(Found.data(), Id, Found.size()) == 0;
}

using support::Absolute;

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

void SearchDebugFiles(const std::string& Path, const elf::TElfFile& Program,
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
    char* Bytes = const_cast<char*>(Program.Bytes().data());
    const char* Ident = elf_getident(Program.Get(), nullptr);
    const unsigned char Host =
        __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    if (Ident == nullptr || static_cast<unsigned char>(Ident[EI_DATA]) != Host) {
        Copy.assign(Program.Bytes().begin(), Program.Bytes().end());
        Bytes = Copy.data();
    }
    dwfl_report_begin(Session);
    const std::string Where = Absolute(Path);
    Dwfl_Module* Module = dwfl_report_offline_memory(Session, Where.c_str(), Where.c_str(), Bytes,
                                                     Program.Bytes().size());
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

// Reads the debug file or supplementary file at Path whole and starts libdw on it; its errors
// name it with Role.
TExpected<void> OpenDebugImage(const std::string& Path, const char* Role, elf::TElfFile& Image,
                               ::Dwarf*& Dwarf, bool& Decompressed) {
    auto AsRole = [&](TError Error) {
        Error.Concerns = Path;
        Error.Role = Role;
        return Error;
    };
    TExpected<elf::TElfFile> Opened = elf::OpenElf(Path, elf::TReading::Whole);
    if (!Opened) return AsRole(Opened.TakeError());
    Image = std::move(*Opened);
    if (TExpected<void> Checked = CheckCompressedSections(Image.Get(), Decompressed); !Checked)
        return AsRole(Checked.TakeError());
    Dwarf = dwarf_begin_elf(Image.Get(), DWARF_C_READ, nullptr);
    if (Dwarf == nullptr) return AsRole(ReasonError("", CantReadDebugInfo, dwarf_errmsg(-1)));
    return Success();
}

// A file that elfutils checked may have been replaced since; a file taken by its recorded name
// alone was never checked.
TError Mismatch(const char* Role, const std::string& Path) {
    return TextError("", std::string(Role) + " " + Path +
                             " does not belong to it (its build ID or CRC differs); was it "
                             "rebuilt or replaced?");
}

} // namespace

Elf* TOpenedProgram::SymbolFile() const {
    if (DebugFile.Get() != nullptr && !HasSymbolTable(Program.Get()) &&
        HasSymbolTable(DebugFile.Get()))
        return DebugFile.Get();
    return Program.Get();
}

TExpected<void> OpenProgram(const std::string& Path, const std::vector<std::string>& DebugDirs,
                            TOpenedProgram& Opened) {
    TExpected<elf::TElfFile> Program = elf::OpenElf(Path, elf::TReading::Whole);
    if (!Program) return Program.TakeError();
    Opened.Program = std::move(*Program);
    return OpenProgramImage(Path, &DebugDirs, Opened);
}

TExpected<void> OpenProgramImage(const std::string& Path, const std::vector<std::string>* DebugDirs,
                                 TOpenedProgram& Opened) {
    Elf* Program = Opened.Program.Get();
    GElf_Ehdr Header;
    if (gelf_getehdr(Program, &Header) == nullptr)
        return ReasonError("", "its ELF header can't be read", elf_errmsg(-1));
    if (Header.e_type != ET_EXEC && Header.e_type != ET_DYN)
        return TextError("", "it is not an executable or a shared object");

    TSearch Search;
    const std::vector<unsigned char> BuildId = elf::BuildIdBytes(Program);
    GElf_Word Crc = 0;
    const char* DebugLink = dwelf_elf_gnu_debuglink(Program, &Crc);
    if (HasDebugInfo(Program)) {
        if (TExpected<void> Checked = CheckCompressedSections(Program, Opened.Decompressed);
            !Checked)
            return Checked;
        Opened.Dwarf = dwarf_begin_elf(Program, DWARF_C_READ, nullptr);
        if (Opened.Dwarf == nullptr) return ReasonError("", CantReadDebugInfo, dwarf_errmsg(-1));
        const char* AltName = nullptr;
        const void* AltId = nullptr;
        if (DebugDirs != nullptr &&
            dwelf_dwarf_gnu_debugaltlink(Opened.Dwarf, &AltName, &AltId) > 0) {
            const std::string Blocking = BlockingCandidate(Path, AltName, ".dwz");
            if (!Blocking.empty())
                return TextError("", "its supplementary debug file " + Blocking +
                                         " is not a regular file");
            SearchDebugFiles(Path, Opened.Program, *DebugDirs, Search);
        }
    } else if (DebugDirs != nullptr && (!BuildId.empty() || DebugLink != nullptr)) {
        const std::string Blocking = BlockingCandidate(Path, DebugLink, ".debug");
        if (!Blocking.empty()) {
            Opened.Warnings.push_back("its debug file " + Blocking +
                                      " is not a regular file, so no debug file is looked for");
            return Success();
        }
        // Only a file that a build ID or a CRC can vouch for is looked for.
        Search.WantDebugFile = true;
        SearchDebugFiles(Path, Opened.Program, *DebugDirs, Search);
        if (Search.DebugPath.empty()) {
            Opened.Warnings.push_back(NoDebugFileWarning(BuildId, DebugLink));
            return Success();
        }
        const char* Role = "its debug file";
        if (TExpected<void> Debug = OpenDebugImage(Search.DebugPath, Role, Opened.DebugFile,
                                                   Opened.Dwarf, Opened.Decompressed);
            !Debug)
            return Debug;
        const std::string_view Bytes = Opened.DebugFile.Bytes();
        const bool Matches =
            !BuildId.empty()
                ? SameBuildId(Opened.DebugFile.Get(), BuildId.data(),
                              static_cast<ssize_t>(BuildId.size()))
                : crc32_z(0, reinterpret_cast<const Bytef*>(Bytes.data()), Bytes.size()) == Crc;
        if (!Matches) return Mismatch(Role, Search.DebugPath);
        if (!HasDebugInfo(Opened.DebugFile.Get())) {
            dwarf_end(Opened.Dwarf);
            Opened.Dwarf = nullptr;
            return Success();
        }
    } else {
        return Success();
    }

    const char* AltName = nullptr;
    const void* AltId = nullptr;
    const ssize_t AltIdLength = dwelf_dwarf_gnu_debugaltlink(Opened.Dwarf, &AltName, &AltId);
    if (AltIdLength < 0)
        return ReasonError("", CantReadDebugInfo, "its .gnu_debugaltlink is damaged");
    if (AltIdLength == 0) return Success();
    if (Search.AltPath.empty())
        return TextError("", std::string("its debug information needs the supplementary file ") +
                                 AltName +
                                 ", which was not found (--debug-dir names more folders to look "
                                 "in)");
    const char* Role = "its supplementary debug file";
    if (TExpected<void> Alt = OpenDebugImage(Search.AltPath, Role, Opened.AltFile, Opened.AltDwarf,
                                             Opened.Decompressed);
        !Alt)
        return Alt;
    if (!SameBuildId(Opened.AltFile.Get(), AltId, AltIdLength))
        return Mismatch(Role, Search.AltPath);
    // Set before any entry is read, so that libdw never opens the file itself.
    dwarf_setalt(Opened.Dwarf, Opened.AltDwarf);
    return Success();
}

bool FindSplitUnit(Dwarf_CU* Unit, Dwarf_Die& Split, std::string& Missing, std::string& Found) {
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
    Found = std::move(Missing);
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

TReadGuard::TReadGuard(const std::string& Path)
    : Guard(MessageLine(ReasonError(Path.substr(0, 4096), "can't read it",
                                    "a file of it or of its debug information changed while it "
                                    "was read"))) {}

} // namespace quarnel::mkmap
