// SPDX-License-Identifier: MIT
// PROGRAM's file as the report maker needs it: build ID, where its file starts, its functions.
#include "internal.h"
#include "quarnel/elf.h"
#include "quarnel/support.h"

#include <gelf.h>

#include <cstring>
#include <map>

namespace quarnel::mkerr {

namespace {

// Fills all of Program but its Path. Its errors leave the place they concern empty, since only
// ReadProgramFile knows the path. On an error Program may be half filled, so the caller must drop
// it.
TExpected<void> ReadElf(Elf* File, TProgramFile& Program) {
    GElf_Ehdr Header;
    if (gelf_getehdr(File, &Header) == nullptr) return TextError("", "it is not an ELF file");
    // A position-independent executable is ET_DYN as well, so this one test lets in both kinds of
    // program and shared libraries, and stops core files and object files.
    if (Header.e_type != ET_EXEC && Header.e_type != ET_DYN)
        return TextError("", "it is not an executable or a shared object");
    std::size_t Count = 0;
    if (elf_getphdrnum(File, &Count) != 0)
        return ReasonError("", "its program headers can't be read", elf_errmsg(-1));
    bool HaveLoad = false;
    for (std::size_t I = 0; I < Count; ++I) {
        GElf_Phdr Segment;
        if (gelf_getphdr(File, static_cast<int>(I), &Segment) == nullptr ||
            Segment.p_type != PT_LOAD)
            continue;
        // The first PT_LOAD alone decides the address of file offset 0: p_vaddr 0x401000 at
        // p_offset 0x1000 gives 0x400000. The trace reader subtracts this from where --maps puts
        // offset 0 to get the load bias.
        if (!HaveLoad) Program.FileStartVaddr = Segment.p_vaddr - Segment.p_offset;
        HaveLoad = true;
        if ((Segment.p_flags & PF_X) != 0)
            Program.Code.push_back({Segment.p_vaddr, Segment.p_vaddr + Segment.p_memsz});
    }
    if (!HaveLoad) return TextError("", "it has no loadable segment");
    Program.BuildId = elf::BuildIdHex(File);
    elf::ForEachFunctionSymbol(
        File, elf::TSymbolTables::Both, [&](const elf::TFunctionSymbol& Symbol) {
            // Skipped here, such symbols can never be the answer of FindFunction.
            if (Symbol.Indirect || Symbol.Name[0] == '\0') return;
            Program.Functions.push_back({Symbol.Name, Symbol.Value, Symbol.Global});
        });
    return Success();
}

} // namespace

TExpected<TProgramFile> ReadProgramFile(const std::string& Path) {
    TProgramFile Program;
    Program.Path = Path;
    // Read into memory rather than mapped, so that a file changed meanwhile can't fault.
    TExpected<elf::TElfFile> File = elf::OpenElf(Path, elf::TReading::Whole);
    if (!File) return File.TakeError();
    if (TExpected<void> Read = ReadElf(File->Get(), Program); !Read) {
        TError Error = Read.TakeError();
        Error.Concerns = Path;
        return Error;
    }
    return Program;
}

// Both maps are keyed by the path as the caller spells it. A null entry records a failed read, so
// that a file is tried only once.
struct TModuleFiles::TState {
    // null where the file can't be read as ELF.
    std::map<std::string, std::unique_ptr<elf::TElfFile>> Files;
    // null where the file can't be read as an executable or shared object.
    std::map<std::string, std::unique_ptr<TProgramFile>> Symbols;
};

// The pointer stays good as long as this object does: entries are never erased, and each program
// sits in its own allocation.
const TProgramFile* TModuleFiles::Symbols(const std::string& Path) {
    auto [Known, New] = State->Symbols.try_emplace(Path);
    if (New)
        if (TExpected<TProgramFile> Read = ReadProgramFile(Path))
            Known->second = std::make_unique<TProgramFile>(std::move(*Read));
    return Known->second.get();
}

TModuleFiles::TModuleFiles() : State(std::make_unique<TState>()) {}

// Defined here because TState must be a complete type where it is destroyed.
TModuleFiles::~TModuleFiles() = default;

// A path read in both ways is listed twice. WriteReport checks its output against these, so a file
// left out here could be overwritten by the report.
std::vector<std::string> TModuleFiles::Paths() const {
    std::vector<std::string> Opened;
    for (const auto& [Path, File] : State->Files)
        if (File != nullptr) Opened.push_back(Path);
    for (const auto& [Path, File] : State->Symbols)
        if (File != nullptr) Opened.push_back(Path);
    return Opened;
}

// At is an address of the file when Vaddr is set, else an offset into it. False also means that
// the file can't be read or is for another machine.
bool TModuleFiles::IsSignalReturn(const std::string& Path, std::uint64_t At, bool Vaddr) {
    // rt_sigreturn as glibc's __restore_rt makes it: "mov $15, %rax; syscall" on x86-64,
    // "mov x8, #139; svc #0" on AArch64.
    static constexpr unsigned char X86[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
    static constexpr unsigned char Arm[] = {0x68, 0x11, 0x80, 0xd2, 0x01, 0x00, 0x00, 0xd4};
    auto [Known, New] = State->Files.try_emplace(Path);
    if (New) {
        // Mapped, not read whole: a trace may name the C library once a frame.
        TExpected<elf::TElfFile> Opened = elf::OpenElf(Path, elf::TReading::Mapped);
        if (Opened) Known->second = std::make_unique<elf::TElfFile>(std::move(*Opened));
    }
    const elf::TElfFile* File = Known->second.get();
    if (File == nullptr) return false;
    GElf_Ehdr Header;
    std::size_t Count = 0;
    if (gelf_getehdr(File->Get(), &Header) == nullptr ||
        (Header.e_machine != EM_X86_64 && Header.e_machine != EM_AARCH64) ||
        elf_getphdrnum(File->Get(), &Count) != 0)
        return false;
    const unsigned char* Pattern = Header.e_machine == EM_X86_64 ? X86 : Arm;
    // Taken from the arrays, since sizeof Pattern would be the size of a pointer. It must follow
    // the same choice as Pattern.
    const std::size_t Size = Header.e_machine == EM_X86_64 ? sizeof X86 : sizeof Arm;
    const std::string_view Bytes = File->Bytes();
    for (std::size_t I = 0; I < Count; ++I) {
        GElf_Phdr Segment;
        if (gelf_getphdr(File->Get(), static_cast<int>(I), &Segment) == nullptr ||
            Segment.p_type != PT_LOAD || (Segment.p_flags & PF_X) == 0)
            continue;
        const std::uint64_t Start = Vaddr ? Segment.p_vaddr : Segment.p_offset;
        // The order keeps each subtraction from wrapping. With Start 0x1000 and p_filesz 0x200, At
        // 0x11F8 leaves 8 bytes: enough for the AArch64 pattern, one too few for x86-64.
        if (At < Start || At - Start > Segment.p_filesz || Segment.p_filesz - (At - Start) < Size)
            continue;
        // With p_vaddr 0x401000 and p_offset 0x1000, the address 0x401050 and the offset 0x1050
        // both end up at 0x1050.
        const std::uint64_t Where = Segment.p_offset + (At - Start);
        // Program headers can claim more than the file holds, so the place is checked against the
        // real bytes too. The first test catches a sum that wrapped.
        if (Where < Segment.p_offset || Where > Bytes.size() || Bytes.size() - Where < Size)
            continue;
        if (std::memcmp(Bytes.data() + Where, Pattern, Size) == 0) return true;
    }
    return false;
}

// A global symbol wins over local ones of the same name wherever it stands; without one, the first
// local is taken. A local at 0x1100 followed by a global at 0x2200 gives 0x2200.
std::optional<std::uint64_t> FindFunction(const TProgramFile& Program, std::string_view Name) {
    std::optional<std::uint64_t> Value;
    for (const TProgramFile::TSymbol& Symbol : Program.Functions) {
        if (Symbol.Name != Name) continue;
        if (Symbol.Global || !Value) Value = Symbol.Value;
        if (Symbol.Global) break;
    }
    return Value;
}

// End is exclusive, so ChooseFrames asks about a return address less one: for code from 0x1000 to
// 0x2000, a call ending at 0x2000 is asked as 0x1FFF and counts.
bool IsInCode(const TProgramFile& Program, std::uint64_t Address) {
    for (const auto& [Start, End] : Program.Code)
        if (Address >= Start && Address < End) return true;
    return false;
}

bool IsProgramModule(std::string_view Name, const TProgramFile& Program,
                     const TMatchOptions& Options) {
    using support::LastComponent;
    if (Name.empty()) return false;
    // A given module name replaces PROGRAM's own: its file name and path are then not tried at
    // all. Directories don't matter, so "/opt/libx.so.1" matches "libx.so.1".
    if (!Options.ModuleName.empty())
        return LastComponent(Name) == LastComponent(Options.ModuleName);
    // The files themselves are compared only where the names differ.
    return LastComponent(Name) == LastComponent(Program.Path) ||
           support::SameFile(std::string(Name), Program.Path);
}

} // namespace quarnel::mkerr
