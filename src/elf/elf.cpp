// SPDX-License-Identifier: MIT
// Opens, reads and checks the ELF files of the tools around quarnel: libelf's handle on their
// bytes, the scan of function symbols and build IDs.
#include "quarnel/elf.h"

#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace quarnel::elf {

namespace {

// The action half of an error message; Explain adds the errno text after it, as in "can't read it:
// Input/output error".
const char CantRead[] = "can't read it";

} // namespace

// A moved-from object passes through here with a null handle, so only the last holder ends the
// libelf session.
TElfFile::~TElfFile() {
    Reset();
}

// The handle goes first because libelf works directly on the bytes in Held or Mapped, which must
// still exist while elf_end runs. The object is left as if it had no file, and a second call does
// nothing.
void TElfFile::Reset() {
    if (Handle != nullptr) elf_end(Handle);
    Handle = nullptr;
    Held.clear();
    Mapped = support::TMappedFile();
    Data = nullptr;
    Length = 0;
}

// The members' initializers have already made this an empty file, so the Reset inside the
// assignment finds no handle to end.
TElfFile::TElfFile(TElfFile&& Other) noexcept {
    *this = std::move(Other);
}

TElfFile& TElfFile::operator=(TElfFile&& Other) noexcept {
    // Without this check, Reset would drop the very bytes that are about to be taken over.
    if (this == &Other) return *this;
    Reset();
    Name = std::move(Other.Name);
    Identity = Other.Identity;
    // A vector's buffer moves with it, so libelf's handle still points into it.
    Held = std::move(Other.Held);
    Mapped = std::move(Other.Mapped);
    // The pointer is copied, not taken again from Held or Mapped, so moving either must leave the
    // bytes at the same address.
    Data = Other.Data;
    Length = Other.Length;
    Handle = Other.Handle;
    // Two objects with the same handle would call elf_end on it twice.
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
    TExpected<support::TFile> Opened = support::OpenRegular(Path);
    if (!Opened) return Opened.TakeError();
    TElfFile Elf;
    Elf.Name = Path;
    Elf.Identity = Opened->Id();
    const std::uint64_t Size = Opened->Size();
    // The magic first: a large file of anything else is never read.
    char Magic[SELFMAG];
    // pread leaves the descriptor's file position alone, so the later reading starts from an
    // untouched descriptor.
    ssize_t Got = 0;
    do
        Got = ::pread(Opened->Fd(), Magic, sizeof Magic, 0);
    while (Got < 0 && errno == EINTR);
    if (Got < 0) {
        // errno is kept before the error's strings are built, since allocating them could change
        // it.
        const int Failure = errno;
        return ErrnoError(Path, CantRead, Failure);
    }
    // A file shorter than the magic, say 2 bytes long, gives a short count and is refused here
    // without comparing bytes that were never read.
    if (Got != static_cast<ssize_t>(sizeof Magic) || std::memcmp(Magic, ELFMAG, SELFMAG) != 0)
        return TextError(Path, NotElf);
    if (How == TReading::Whole) {
        TExpected<void> Read = support::ReadWhole(Opened->Fd(), Size, Elf.Held);
        if (!Read) {
            TError Error = Read.TakeError();
            // The helper gets only a descriptor, so the path is filled in here for the message.
            Error.Concerns = Path;
            return Error;
        }
        Elf.Data = Elf.Held.data();
        Elf.Length = Elf.Held.size();
    } else {
        TExpected<support::TMappedFile> Mapped = support::MapFile(Opened->Fd(), Size);
        if (!Mapped) {
            TError Error = Mapped.TakeError();
            Error.Concerns = Path;
            return Error;
        }
        Elf.Mapped = std::move(*Mapped);
        Elf.Data = Elf.Mapped.Data();
        Elf.Length = Elf.Mapped.Size();
    }
    // libelf requires this call before it will hand out any handle.
    elf_version(EV_CURRENT);
    Elf.Handle = elf_memory(Elf.Data, Elf.Length);
    // The magic alone does not make libelf accept the file, so its own verdict is asked too. On
    // refusal Elf's destructor ends a handle that was made.
    if (Elf.Handle == nullptr || elf_kind(Elf.Handle) != ELF_K_ELF) return TextError(Path, NotElf);
    return Elf;
}

TExpected<TElfFile> ElfOfBytes(std::vector<char> Bytes) {
    TElfFile Elf;
    Elf.Held = std::move(Bytes);
    Elf.Data = Elf.Held.data();
    Elf.Length = Elf.Held.size();
    elf_version(EV_CURRENT);
    // Empty input never reaches libelf and takes the same refusal as bytes of another kind.
    Elf.Handle = Elf.Length == 0 ? nullptr : elf_memory(Elf.Data, Elf.Length);
    if (Elf.Handle == nullptr || elf_kind(Elf.Handle) != ELF_K_ELF) return TextError("", NotElf);
    return Elf;
}

std::vector<unsigned char> BuildIdBytes(::Elf* File) {
    const void* Id = nullptr;
    // A null File counts as having no build ID, like libelf's negative result for an error and 0
    // for no note.
    const ssize_t Length = File != nullptr ? dwelf_elf_gnu_build_id(File, &Id) : -1;
    if (Length <= 0) return {};
    const auto* Start = static_cast<const unsigned char*>(Id);
    // The ID found lies in File's own data, so it is copied and the result may outlive File.
    return {Start, Start + Length};
}

std::string BuildIdHex(::Elf* File) {
    const std::vector<unsigned char> Id = BuildIdBytes(File);
    return support::LowerHex(Id.data(), Id.size());
}

bool HasSection(::Elf* File,
                const std::function<bool(const GElf_Shdr& Header, const char* Name)>& Wanted) {
    std::size_t Names = 0;
    // Asks libelf for the index of the section name table, which also works for files with too
    // many sections for the ELF header's own field.
    if (elf_getshdrstrndx(File, &Names) != 0) return false;
    for (Elf_Scn* Section = elf_nextscn(File, nullptr); Section != nullptr;
         Section = elf_nextscn(File, Section)) {
        GElf_Shdr Header;
        if (gelf_getshdr(Section, &Header) == nullptr) continue;
        const char* Name = elf_strptr(File, Names, Header.sh_name);
        // Stops at the first match, so Wanted may not see every section.
        if (Wanted(Header, Name != nullptr ? Name : "")) return true;
    }
    return false;
}

namespace {

// No separate debug file is looked for: only what File holds itself is read.
int FindNoDebugFile(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*,
                    GElf_Word, char**) {
    // -1 tells libdwfl that no debug file was found.
    return -1;
}

// Calls Visit for each defined function symbol of the table compressed in File's
// .gnu_debugdata. libdwfl decompresses it and lists its symbols after those of the file's own
// table, as its auxiliary table; only those from that other ELF file are visited, with their
// addresses in File's own terms.
void ForEachMiniDebugSymbol(::Elf* File,
                            const std::function<void(const TFunctionSymbol&)>& Visit) {
    // Most of the cost below is the libdwfl session, so files without the section leave before one
    // is opened.
    if (!HasSection(File, [](const GElf_Shdr&, const char* Name) {
            return std::strcmp(Name, ".gnu_debugdata") == 0;
        }))
        return;
    std::size_t Size = 0;
    const char* Raw = elf_rawfile(File, &Size);
    if (Raw == nullptr || Size == 0) return;
    // libdwfl may turn the bytes of a file of the other byte order around in place.
    std::vector<char> Copy(Raw, Raw + Size);
    Dwfl_Callbacks Callbacks{};
    Callbacks.find_elf = dwfl_build_id_find_elf;
    Callbacks.find_debuginfo = FindNoDebugFile;
    Callbacks.section_address = dwfl_offline_section_address;
    Dwfl* Session = dwfl_begin(&Callbacks);
    if (Session == nullptr) return;
    // libdwfl takes in modules only between report_begin and report_end, and the symbol table can
    // be asked for after that.
    dwfl_report_begin(Session);
    Dwfl_Module* Module =
        dwfl_report_offline_memory(Session, "module", "module", Copy.data(), Copy.size());
    if (Module != nullptr && dwfl_report_end(Session, nullptr, nullptr) == 0) {
        // The bias is what libdwfl added to the file's addresses when placing the module; it is
        // taken off again below.
        GElf_Addr MainBias = 0;
        ::Elf* Main = dwfl_module_getelf(Module, &MainBias);
        const int Count = dwfl_module_getsymtab(Module);
        // Entry 0 of an ELF symbol table is the reserved null symbol.
        for (int I = 1; Main != nullptr && I < Count; ++I) {
            GElf_Sym Symbol;
            GElf_Addr Address = 0;
            GElf_Word Section = 0;
            ::Elf* From = nullptr;
            const char* Name =
                dwfl_module_getsym_info(Module, I, &Symbol, &Address, &Section, &From, nullptr);
            // Symbols of the main file are skipped because the scan of its own tables has already
            // visited them.
            if (Name == nullptr || From == Main) continue;
            const int Type = GELF_ST_TYPE(Symbol.st_info);
            if ((Type != STT_FUNC && Type != STT_GNU_IFUNC) || Symbol.st_shndx == SHN_UNDEF)
                continue;
            const unsigned char Binding = GELF_ST_BIND(Symbol.st_info);
            const bool Absolute = Symbol.st_shndx == SHN_ABS;
            // With a bias of 0x10000, an Address of 0x11130 is passed on as 0x1130. An absolute
            // symbol's value is not moved with the module, so it goes out unchanged.
            Visit({Name, Absolute ? Symbol.st_value : Address - MainBias, Symbol.st_size,
                   Type == STT_GNU_IFUNC, Absolute,
                   Binding == STB_GLOBAL || Binding == STB_WEAK});
        }
    }
    // This frees what Name pointed to, so Visit must copy a name it wants to keep.
    dwfl_end(Session);
}

} // namespace

// First picks the table sections, then visits their symbols in one shared loop. A function listed
// in both the full and the dynamic table is visited twice when both are read, so callers must cope
// with duplicates.
void ForEachFunctionSymbol(::Elf* File, TSymbolTables Tables,
                           const std::function<void(const TFunctionSymbol&)>& Visit) {
    std::vector<Elf_Scn*> Chosen;
    if (Tables != TSymbolTables::FullElseDynamic) {
        for (Elf_Scn* Section = elf_nextscn(File, nullptr); Section != nullptr;
             Section = elf_nextscn(File, Section)) {
            GElf_Shdr Header;
            if (gelf_getshdr(Section, &Header) != nullptr &&
                (Header.sh_type == SHT_SYMTAB || Header.sh_type == SHT_DYNSYM))
                Chosen.push_back(Section);
        }
    } else {
        // The dynamic table is tried only when no full one exists; a full table without any
        // functions still wins. The inner loop stops at the first section found.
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
        // An entry size of 0 would make the division below divide by zero.
        if (gelf_getshdr(Table, &Header) == nullptr || Header.sh_entsize == 0) continue;
        Elf_Data* Data = elf_getdata(Table, nullptr);
        if (Data == nullptr) continue;
        // A table of 1152 bytes with 24-byte entries holds 48 symbols.
        const std::size_t Count = Header.sh_size / Header.sh_entsize;
        // gelf_getsym takes an int index, so the count from the header is capped before the cast
        // could overflow.
        for (std::size_t I = 0; I < Count && I <= static_cast<std::size_t>(INT_MAX); ++I) {
            GElf_Sym Symbol;
            if (gelf_getsym(Data, static_cast<int>(I), &Symbol) == nullptr) continue;
            const int Type = GELF_ST_TYPE(Symbol.st_info);
            // This also drops the null symbol at index 0, which has no function type.
            if ((Type != STT_FUNC && Type != STT_GNU_IFUNC) || Symbol.st_shndx == SHN_UNDEF)
                continue;
            // A symbol table's sh_link names the section that holds its strings.
            const char* Name = elf_strptr(File, Header.sh_link, Symbol.st_name);
            const unsigned char Binding = GELF_ST_BIND(Symbol.st_info);
            Visit({Name != nullptr ? Name : "", Symbol.st_value, Symbol.st_size,
                   Type == STT_GNU_IFUNC, Symbol.st_shndx == SHN_ABS,
                   Binding == STB_GLOBAL || Binding == STB_WEAK});
        }
    }
    if (Tables == TSymbolTables::Every) ForEachMiniDebugSymbol(File, Visit);
}

} // namespace quarnel::elf
