// SPDX-License-Identifier: MIT
// Core files: the crashing thread unwound with libdwfl, each frame placed in its module.
#include "internal.h"
#include "quarnel/elf.h"
#include "quarnel/support.h"

#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarnel::mkerr {

namespace {

// The deepest stack unwound: far past any real stack (an 8 MiB stack holds about 500,000
// frames of 16 bytes), so that a stack overflow is walked to its end, while a damaged stack
// that loops still ends.
constexpr std::size_t MostFrames = 1000000;

std::string ModuleBuildId(Dwfl_Module* Module) {
    const unsigned char* Bits = nullptr;
    GElf_Addr Where = 0;
    const int Count = dwfl_module_build_id(Module, &Bits, &Where);
    return Count > 0 ? support::LowerHex(Bits, static_cast<std::size_t>(Count)) : std::string();
}

const char* ModuleName(Dwfl_Module* Module) {
    const char* Name =
        dwfl_module_info(Module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return Name != nullptr ? Name : "";
}

// libdwfl asks for each module's file; PROGRAM is the file of the module with its build ID
// wherever the core says it was, and the others are looked for by build ID and by name.
thread_local const TProgramFile* CoreProgram = nullptr;

int FindElf(Dwfl_Module* Module, void** UserData, const char* Name, Dwarf_Addr Base,
            char** FileName, Elf** File) {
    if (CoreProgram != nullptr && !CoreProgram->BuildId.empty() &&
        ModuleBuildId(Module) == CoreProgram->BuildId) {
        TExpected<support::TFile> Program = support::OpenRegular(CoreProgram->Path);
        if (Program) {
            *FileName = ::strdup(CoreProgram->Path.c_str());
            return Program->Release();
        }
    }
    return dwfl_build_id_find_elf(Module, UserData, Name, Base, FileName, File);
}

// Whether Path exists and is not a regular file, so that opening it could wait for ever (a FIFO)
// or act on a device.
bool IsBlocking(const std::string& Path) {
    struct stat Status;
    return ::stat(Path.c_str(), &Status) == 0 && !S_ISREG(Status.st_mode);
}

// libdwfl's search for a module's debug file opens what it tries without O_NONBLOCK. Where the
// module's own folder (where a core's file note can point anywhere) holds something other than a
// regular file under a name it would try, it is not searched.
int FindDebugInfo(Dwfl_Module* Module, void** UserData, const char* ModuleName, Dwarf_Addr Base,
                  const char* FileName, const char* DebugLink, GElf_Word Crc, char** Found) {
    if (FileName != nullptr) {
        const std::string File = FileName;
        const std::string Folder = File.substr(0, File.rfind('/') + 1);
        const std::string Link = DebugLink != nullptr
                                     ? std::string(DebugLink)
                                     : std::string(support::LastComponent(File)) + ".debug";
        for (const char* Under : {"", ".debug/", "/usr/lib/debug"}) {
            // Beside the module, in its .debug folder, and under /usr/lib/debug by its path.
            std::string Candidate = Under[0] == '/' ? std::string(Under) + Folder : Folder + Under;
            Candidate += Link;
            if (IsBlocking(Candidate)) return -1;
        }
    }
    return dwfl_standard_find_debuginfo(Module, UserData, ModuleName, Base, FileName, DebugLink,
                                        Crc, Found);
}

char* NoDebugPath = nullptr;
const Dwfl_Callbacks CoreCallbacks = {FindElf, FindDebugInfo, dwfl_offline_section_address,
                                      &NoDebugPath};

// Calls Visit(Note, its name, its descriptor) for each note of the core's PT_NOTE segments, in
// their order, until it returns true. The bytes are the core's own, which Visit may change.
template <class TVisit> void ForEachNote(Elf* Core, TVisit Visit) {
    std::size_t Count = 0;
    if (elf_getphdrnum(Core, &Count) != 0) return;
    for (std::size_t I = 0; I < Count; ++I) {
        GElf_Phdr Segment;
        if (gelf_getphdr(Core, static_cast<int>(I), &Segment) == nullptr ||
            Segment.p_type != PT_NOTE)
            continue;
        Elf_Data* Notes =
            elf_getdata_rawchunk(Core, static_cast<int64_t>(Segment.p_offset),
                                 static_cast<std::size_t>(Segment.p_filesz), ELF_T_NHDR);
        if (Notes == nullptr) continue;
        GElf_Nhdr Note;
        std::size_t NameAt = 0, DescAt = 0;
        for (std::size_t At = 0, Next = 0;
             At < Notes->d_size && (Next = gelf_getnote(Notes, At, &Note, &NameAt, &DescAt)) != 0;
             At = Next) {
            auto* Bytes = static_cast<unsigned char*>(Notes->d_buf);
            if (Visit(Note, reinterpret_cast<const char*>(Bytes + NameAt), Bytes + DescAt)) return;
        }
    }
}

// The Size-byte unsigned number at At, in the byte order of an ELF file whose EI_DATA is Data.
std::uint64_t ReadNumber(const unsigned char* At, std::size_t Size, unsigned char Data) {
    const bool Big = Data == ELFDATA2MSB;
    std::uint64_t Value = 0;
    for (std::size_t I = 0; I < Size; ++I)
        Value |= std::uint64_t{At[Big ? I : Size - 1 - I]} << (8 * (Size - 1 - I));
    return Value;
}

// Calls Visit(its start, its file offset, its name) for each mapping the core's NT_FILE note
// names, in the note's bytes, which Visit may change.
template <class TVisit> void ForEachMappedFile(Elf* Core, const GElf_Ehdr& Header, TVisit Visit) {
    const std::size_t Word = Header.e_ident[EI_CLASS] == ELFCLASS64 ? 8 : 4;
    auto ReadWord = [&](const unsigned char* At) {
        return ReadNumber(At, Word, Header.e_ident[EI_DATA]);
    };
    ForEachNote(Core, [&](const GElf_Nhdr& Note, const char* NoteName, unsigned char* Desc) {
        if (Note.n_type != NT_FILE || Note.n_namesz != 5 || std::memcmp(NoteName, "CORE", 5) != 0)
            return false;
        // The count of files and the page size, then start, end and offset (in pages) of each
        // file, then their names, each ended by a NUL.
        const std::size_t Size = Note.n_descsz;
        if (Size < 2 * Word) return false;
        const std::uint64_t Files = ReadWord(Desc);
        if (Files > (Size - 2 * Word) / (3 * Word)) return false;
        std::size_t Name = 2 * Word + static_cast<std::size_t>(Files) * 3 * Word;
        for (std::size_t I = 0; I < Files && Name < Size; ++I) {
            auto* Start = reinterpret_cast<char*>(Desc + Name);
            const void* End = std::memchr(Start, '\0', Size - Name);
            if (End == nullptr) break;
            const std::size_t Length = static_cast<const char*>(End) - Start;
            const unsigned char* Entry = Desc + 2 * Word + I * 3 * Word;
            Visit(ReadWord(Entry), ReadWord(Entry + 2 * Word), Start, Length);
            Name += Length + 1;
        }
        return false;
    });
}

// The NT_FILE note of a core names the files mapped into the process, and libdwfl opens them by
// those names, blocking. Each name that is not a regular file is hidden from it in the core's
// bytes (held by this process alone), turned into "/" repeated, a folder that libdwfl opens and
// passes over; its module is then found by build ID or not at all.
void HideBlockingNames(Elf* Core, const GElf_Ehdr& Header) {
    ForEachMappedFile(Core, Header, [](std::uint64_t, std::uint64_t, char* Name, std::size_t Length) {
        if (Length != 0 && IsBlocking(std::string(Name, Length))) std::memset(Name, '/', Length);
    });
}

// Where the process mapped each file's offset 0, and the file's path, as the core's NT_FILE
// note names them (a name hidden by HideBlockingNames left out).
std::vector<std::pair<std::uint64_t, std::string>> MappedFiles(Elf* Core, const GElf_Ehdr& Header) {
    std::vector<std::pair<std::uint64_t, std::string>> Files;
    ForEachMappedFile(Core, Header,
                      [&](std::uint64_t Start, std::uint64_t Offset, char* Name, std::size_t Length) {
                          const std::string_view Path(Name, Length);
                          if (Offset == 0 && Path.find_first_not_of('/') != std::string_view::npos)
                              Files.emplace_back(Start, Path);
                      });
    return Files;
}

struct TDwflEnd {
    void operator()(Dwfl* D) const { dwfl_end(D); }
};
struct TElfEnd {
    void operator()(Elf* E) const { elf_end(E); }
};

std::string DwflError() {
    const char* Message = dwfl_errmsg(-1);
    return Message != nullptr ? Message : "unknown error";
}

// Says whether the core's segments and notes all lie inside its Size bytes.
TExpected<void> IsWhole(Elf* Core, const GElf_Ehdr& Header, std::uint64_t Size) {
    auto CutShort = [&](std::uint64_t Needed) {
        return TextError("", "the core file is cut short: it has " + std::to_string(Size) +
                                 " of its " + std::to_string(Needed) + " bytes");
    };
    auto Damaged = [&](const std::string& What) {
        return TextError("", "the core file is damaged: " + What +
                                 " reaches beyond the largest file offset");
    };
    std::uint64_t HeadersEnd = 0;
    if (__builtin_add_overflow(Header.e_phoff, std::uint64_t{Header.e_phnum} * Header.e_phentsize,
                               &HeadersEnd))
        return Damaged("its program header table");
    if (HeadersEnd > Size) return CutShort(HeadersEnd);
    std::size_t Count = 0;
    const char* CantReadHeaders = "its program headers can't be read";
    if (elf_getphdrnum(Core, &Count) != 0) return ReasonError("", CantReadHeaders, elf_errmsg(-1));
    std::uint64_t Needed = 0;
    for (std::size_t I = 0; I < Count; ++I) {
        GElf_Phdr Segment;
        if (gelf_getphdr(Core, static_cast<int>(I), &Segment) == nullptr)
            return ReasonError("", CantReadHeaders, elf_errmsg(-1));
        std::uint64_t End = 0;
        if (__builtin_add_overflow(Segment.p_offset, Segment.p_filesz, &End))
            return Damaged("its segment " + std::to_string(I));
        if (Segment.p_filesz != 0 && End > Needed) Needed = End;
    }
    if (Needed > Size) return CutShort(Needed);
    return Success();
}

struct TModules {
    const TProgramFile* Program;
    const TMatchOptions* Options;
    Dwfl_Module* ById = nullptr;
    Dwfl_Module* ByName = nullptr;
    std::string Names;
};

int NoteModule(Dwfl_Module* Module, void**, const char* Name, Dwarf_Addr, void* Arg) {
    auto* M = static_cast<TModules*>(Arg);
    const std::string Id = ModuleBuildId(Module);
    if (M->ById == nullptr && !Id.empty() && Id == M->Program->BuildId) M->ById = Module;
    if (M->ByName == nullptr && IsProgramModule(Name, *M->Program, *M->Options)) M->ByName = Module;
    if (!M->Names.empty()) M->Names += ", ";
    M->Names += Name;
    return DWARF_CB_OK;
}

// Notes the files libdwfl read for a module.
int NoteModuleFiles(Dwfl_Module* Module, void**, const char*, Dwarf_Addr, void* Arg) {
    auto* Files = static_cast<std::vector<std::string>*>(Arg);
    const char* Main = nullptr;
    const char* Debug = nullptr;
    dwfl_module_info(Module, nullptr, nullptr, nullptr, nullptr, nullptr, &Main, &Debug);
    for (const char* File : {Main, Debug})
        if (File != nullptr && File[0] != '\0') Files->emplace_back(File);
    return DWARF_CB_OK;
}

// The memory a core holds: its PT_LOAD segments, by address, over the core's bytes.
struct TCoreMemory {
    std::string_view Bytes;
    unsigned char Data = ELFDATA2LSB; // the core's byte order
    bool Wide = true;                 // a 64-bit core
    struct TSegment {
        std::uint64_t Vaddr, FileSize, Offset;
    };
    std::vector<TSegment> Segments;

    // The bytes the core holds from Address to the end of its segment; empty where it holds
    // none (memory it left out, past a segment's file size, is unknown).
    std::string_view At(std::uint64_t Address) const {
        // The last segment that starts at or below Address.
        auto After = std::upper_bound(
            Segments.begin(), Segments.end(), Address,
            [](std::uint64_t A, const TSegment& S) { return A < S.Vaddr; });
        if (After == Segments.begin()) return {};
        const TSegment& S = *(After - 1);
        const std::uint64_t Into = Address - S.Vaddr;
        if (Into >= S.FileSize) return {};
        return Bytes.substr(S.Offset + Into, S.FileSize - Into);
    }
};

// The core's PT_LOAD segments, which IsWhole has checked lie inside its bytes.
TCoreMemory ReadCoreMemory(Elf* Core, const GElf_Ehdr& Header, std::string_view Bytes) {
    TCoreMemory Memory;
    Memory.Bytes = Bytes;
    Memory.Data = Header.e_ident[EI_DATA];
    Memory.Wide = Header.e_ident[EI_CLASS] == ELFCLASS64;
    std::size_t Count = 0;
    if (elf_getphdrnum(Core, &Count) != 0) return Memory;
    for (std::size_t I = 0; I < Count; ++I) {
        GElf_Phdr Segment;
        if (gelf_getphdr(Core, static_cast<int>(I), &Segment) != nullptr &&
            Segment.p_type == PT_LOAD)
            Memory.Segments.push_back({Segment.p_vaddr, Segment.p_filesz, Segment.p_offset});
    }
    std::sort(Memory.Segments.begin(), Memory.Segments.end(),
              [](const auto& A, const auto& B) { return A.Vaddr < B.Vaddr; });
    return Memory;
}

// What the core's own copy of a module's first page says of it: the build ID of its notes and
// its load bias, from the ELF header mapped at Start (the kernel writes the first page of each
// mapped ELF file). Empty where the core holds no such header.
struct TModuleHead {
    std::string BuildId;
    std::optional<std::uint64_t> Bias;
};

TModuleHead ReadModuleHead(const TCoreMemory& Memory, std::uint64_t Start) {
    TModuleHead Head;
    const std::string_view Image = Memory.At(Start);
    const auto* Bytes = reinterpret_cast<const unsigned char*>(Image.data());
    if (Image.size() < EI_NIDENT || Image.substr(0, 4) != ELFMAG) return Head;
    const bool Wide = Bytes[EI_CLASS] == ELFCLASS64;
    const unsigned char Data = Bytes[EI_DATA];
    auto Number = [&](std::uint64_t At, std::size_t Size) -> std::optional<std::uint64_t> {
        if (At > Image.size() || Image.size() - At < Size) return std::nullopt;
        return ReadNumber(Bytes + At, Size, Data);
    };
    const std::size_t Word = Wide ? 8 : 4;
    // e_phoff, e_phentsize and e_phnum; then of each header p_type, p_offset, p_vaddr and
    // p_filesz, where the two classes put them.
    const auto Table = Number(Wide ? 0x20 : 0x1C, Word);
    const auto Entry = Number(Wide ? 0x36 : 0x2A, 2);
    const auto Entries = Number(Wide ? 0x38 : 0x2C, 2);
    if (!Table || !Entry || !Entries || *Table >= Image.size() || *Entry < (Wide ? 0x28u : 0x14u))
        return Head;
    for (std::uint64_t I = 0; I < *Entries; ++I) {
        const std::uint64_t At = *Table + I * *Entry;
        const auto Type = Number(At, 4);
        const auto Offset = Number(At + (Wide ? 8 : 4), Word);
        const auto Vaddr = Number(At + (Wide ? 16 : 8), Word);
        const auto FileSize = Number(At + (Wide ? 32 : 16), Word);
        if (!Type || !Offset || !Vaddr || !FileSize) break;
        if (*Type == PT_LOAD && !Head.Bias) Head.Bias = Start - (*Vaddr - *Offset);
        if (*Type != PT_NOTE || !Head.BuildId.empty()) continue;
        // The notes: name size, descriptor size and type, then the name and the descriptor,
        // each padded to 4 bytes.
        for (std::uint64_t Note = *Offset; Note < *Offset + *FileSize;) {
            const auto NameSize = Number(Note, 4);
            const auto DescSize = Number(Note + 4, 4);
            const auto NoteType = Number(Note + 8, 4);
            if (!NameSize || !DescSize || !NoteType) break;
            const std::uint64_t Name = Note + 12;
            const std::uint64_t Desc = Name + ((*NameSize + 3) & ~std::uint64_t{3});
            Note = Desc + ((*DescSize + 3) & ~std::uint64_t{3});
            if (Note > Image.size()) break;
            if (*NoteType == NT_GNU_BUILD_ID && *NameSize == 4 &&
                Image.substr(Name, 4) == std::string_view("GNU\0", 4) && *DescSize != 0) {
                Head.BuildId = support::LowerHex(Bytes + Desc, *DescSize);
                break;
            }
        }
    }
    return Head;
}

// The name a module of a core has in the report's module table: its file's name, and "[vdso]"
// for the kernel's, which libdwfl names "[vdso: PID]".
std::string TableName(std::string_view Name) {
    if (Name.substr(0, 5) == "[vdso") return "[vdso]";
    return std::string(support::LastComponent(Name));
}

struct TUnwind {
    Dwfl* D;
    Dwfl_Module* Program;
    const TCoreMemory* Memory;
    // Where each file's offset 0 was mapped, and its path.
    const std::vector<std::pair<std::uint64_t, std::string>>* Files;
    std::string Source;
    TFrames* Result;
    std::string Stopped;         // libdwfl's reason for ending the walk early, where it gave one
    std::optional<TError> Fatal; // PROGRAM's own file failed, so no frame of it can be placed
    std::string ProgramBuildId;  // the build ID the core gives PROGRAM's module
    // The index in the result's modules of each module met.
    std::vector<std::pair<Dwfl_Module*, std::size_t>> Placed;
};

// The index in U's modules of the module Module of the core, added when it is met first: its
// name, path and extent as libdwfl has them, its build ID and load bias as the core's own copy
// of its first page gives them (PROGRAM's build ID as FindProgramModule checked it; where the
// core has no copy, the bias of libdwfl's file of it, else its start).
std::size_t PlaceModule(TUnwind& U, Dwfl_Module* Module) {
    for (const auto& [Known, Index] : U.Placed)
        if (Known == Module) return Index;
    Dwarf_Addr Start = 0, End = 0;
    const char* Name =
        dwfl_module_info(Module, nullptr, &Start, &End, nullptr, nullptr, nullptr, nullptr);
    const std::string_view Named = Name != nullptr ? Name : "";
    TStackModule M;
    M.Name = TableName(Named);
    // A name HideBlockingNames hid: the module is named by the file libdwfl finds for it.
    Dwarf_Addr Bias = 0;
    const char* File = nullptr;
    if (!IsReportModuleName(M.Name) && dwfl_module_getelf(Module, &Bias) != nullptr) {
        dwfl_module_info(Module, nullptr, nullptr, nullptr, nullptr, nullptr, &File, nullptr);
        if (File != nullptr) M.Name = TableName(File);
    }
    // The path the core's file note gives the mapping at the module's start, else libdwfl's.
    for (const auto& [At, Path] : *U.Files)
        if (At == Start && M.Path.empty()) M.Path = Path;
    if (M.Path.empty() && Named.substr(0, 1) == "/") M.Path = Named;
    M.Start = Start;
    M.End = End;
    M.OfProgram = Module == U.Program;
    TModuleHead Head = ReadModuleHead(*U.Memory, Start);
    M.BuildId = M.OfProgram ? U.ProgramBuildId : std::move(Head.BuildId);
    if (Head.Bias)
        M.Bias = *Head.Bias;
    else if (dwfl_module_getelf(Module, &Bias) != nullptr)
        M.Bias = Bias;
    else
        M.Bias = Start;
    U.Result->Modules.push_back(std::move(M));
    U.Placed.emplace_back(Module, U.Result->Modules.size() - 1);
    return U.Result->Modules.size() - 1;
}

int NoteFrame(Dwfl_Frame* State, void* Arg) {
    auto* U = static_cast<TUnwind*>(Arg);
    std::vector<TFrame>& Frames = U->Result->Frames;
    Dwarf_Addr Pc = 0;
    bool Activation = false;
    if (!dwfl_frame_pc(State, &Pc, &Activation)) {
        U->Stopped = DwflError();
        return DWARF_CB_ABORT;
    }
    TFrame F;
    // An activation's PC is the interrupted instruction itself; any other frame's is a return
    // address, which may lie just past its module's end, so the call is looked up instead.
    F.Exact = Activation;
    F.Address = Pc;
    Dwfl_Module* Module = dwfl_addrmodule(U->D, Activation || Pc == 0 ? Pc : Pc - 1);
    if (Module != nullptr) {
        F.Module = ModuleName(Module);
        F.ModuleIndex = PlaceModule(*U, Module);
        F.ModuleOffset = Pc - U->Result->Modules[F.ModuleIndex].Bias;
    }
    if (Module != nullptr && Module == U->Program) {
        Dwarf_Addr Bias = 0;
        if (dwfl_module_getelf(Module, &Bias) == nullptr) {
            U->Fatal = ReasonError("", "the file of " + F.Module + " can't be read", DwflError());
            return DWARF_CB_ABORT;
        }
        F.OfProgram = true;
        F.Offset = Pc - Bias;
        F.BuildId = U->ProgramBuildId;
        // Only PROGRAM's frames are named in messages; a deep stack's others cost no text.
        F.Where = "frame #" + std::to_string(Frames.size()) + " of " + U->Source;
    }
    Frames.push_back(std::move(F));
    return Frames.size() < MostFrames ? DWARF_CB_OK : DWARF_CB_ABORT;
}

// The crashing thread's state and the core's memory as libdwfl's unwinder asks for them, read
// straight from the core's bytes. libdwfl's own core reader takes every word of stack through
// libelf's raw chunks, whose cost grows with the chunks taken before, so a deep stack took
// time that grew with the square of its depth. Only x86-64 cores are read here, on a host of
// the same byte order; any other core goes through libdwfl's reader.
struct TCoreState {
    const TCoreMemory* Memory = nullptr;
    pid_t Tid = 0;
    Dwarf_Word Registers[16] = {}; // DWARF registers 0 to 15: rax, rdx, rcx, rbx, rsi, ...
    Dwarf_Word Pc = 0;
    bool ThreadGiven = false;
};

// The first NT_PRSTATUS note of an x86-64 core into State; false when it has none whole.
bool ReadFirstThread(Elf* Core, TCoreState& State) {
    bool Found = false;
    ForEachNote(Core, [&](const GElf_Nhdr& Note, const char*, const unsigned char* Desc) {
        // struct elf_prstatus of x86-64: pr_pid at 32, then pr_reg (27 words) at 112.
        constexpr std::size_t PidAt = 32, RegistersAt = 112, Words = 27;
        if (Note.n_type != NT_PRSTATUS || Note.n_descsz < RegistersAt + Words * 8) return false;
        std::int32_t Pid = 0;
        std::memcpy(&Pid, Desc + PidAt, sizeof Pid);
        std::uint64_t Reg[Words];
        std::memcpy(Reg, Desc + RegistersAt, sizeof Reg);
        // user_regs_struct's order: r15 r14 r13 r12 rbp rbx r11 r10 r9 r8 rax rcx rdx rsi rdi
        // orig_rax rip cs eflags rsp ...; for each DWARF number from 0 to 15, its place there.
        constexpr std::size_t FromUser[16] = {10, 12, 11, 5, 13, 14, 4, 19, 9, 8, 7, 6, 3, 2, 1, 0};
        for (std::size_t R = 0; R < 16; ++R)
            State.Registers[R] = Reg[FromUser[R]];
        State.Pc = Reg[16];
        State.Tid = Pid;
        Found = Pid > 0;
        return true; // the first thread's note is the crashing thread's
    });
    return Found;
}

pid_t CoreNextThread(Dwfl*, void* Arg, void** ThreadArg) {
    auto* State = static_cast<TCoreState*>(Arg);
    if (State->ThreadGiven) return 0;
    State->ThreadGiven = true;
    *ThreadArg = State;
    return State->Tid;
}

bool CoreMemoryRead(Dwfl*, Dwarf_Addr Address, Dwarf_Word* Result, void* Arg) {
    const auto* State = static_cast<const TCoreState*>(Arg);
    const std::string_view Held = State->Memory->At(Address);
    if (Held.size() < sizeof *Result) return false;
    std::memcpy(Result, Held.data(), sizeof *Result);
    return true;
}

bool CoreInitialRegisters(Dwfl_Thread* Thread, void* Arg) {
    const auto* State = static_cast<const TCoreState*>(Arg);
    if (!dwfl_thread_state_registers(Thread, 0, 16, State->Registers)) return false;
    dwfl_thread_state_register_pc(Thread, State->Pc);
    return true;
}

const Dwfl_Thread_Callbacks CoreThreadCallbacks = {CoreNextThread,       nullptr, CoreMemoryRead,
                                                   CoreInitialRegisters, nullptr, nullptr};

// Attaches the core's crashing thread to D, through the reader above where the core is one it
// reads (State, which must outlive D, then holds it), else through libdwfl's; false on failure.
bool AttachCore(Dwfl* D, Elf* Core, const GElf_Ehdr& Header, const TCoreMemory& Memory,
                TCoreState& State) {
    const bool Mine = std::endian::native == std::endian::little && Header.e_machine == EM_X86_64 &&
                      Header.e_ident[EI_CLASS] == ELFCLASS64 &&
                      Header.e_ident[EI_DATA] == ELFDATA2LSB;
    if (Mine && ReadFirstThread(Core, State)) {
        State.Memory = &Memory;
        return dwfl_attach_state(D, Core, State.Tid, &CoreThreadCallbacks, &State);
    }
    return dwfl_core_file_attach(D, Core) >= 0;
}

// The Signal and Thread lines of the crashing thread, the first the core gives: its signal
// (NT_SIGINFO, else NT_PRSTATUS's pr_cursig) with the fault address of a SIGSEGV or SIGBUS,
// and its id (NT_PRSTATUS's pr_pid). Empty where the core doesn't give them.
void ReadCoreSignal(Elf* Core, const TCoreMemory& Memory, TFrames& Result) {
    const std::size_t Word = Memory.Wide ? 8 : 4;
    long Signal = 0;
    std::optional<std::uint64_t> Fault;
    bool HaveInfo = false, HaveStatus = false;
    ForEachNote(Core, [&](const GElf_Nhdr& Note, const char* Name, const unsigned char* Desc) {
        if (Note.n_namesz != 5 || std::memcmp(Name, "CORE", 5) != 0) return false;
        if (Note.n_type == NT_SIGINFO && !HaveInfo && Note.n_descsz >= 2 * Word + 8) {
            // siginfo_t: si_signo, si_errno, si_code, then (padded to a word) si_addr.
            HaveInfo = true;
            Signal = static_cast<std::int32_t>(ReadNumber(Desc, 4, Memory.Data));
            Fault = ReadNumber(Desc + (Memory.Wide ? 16 : 12), Word, Memory.Data);
        }
        const std::size_t PidAt = Memory.Wide ? 32 : 24;
        if (Note.n_type == NT_PRSTATUS && !HaveStatus && Note.n_descsz >= PidAt + 4) {
            // elf_prstatus: pr_info (12 bytes), pr_cursig (2), then pr_sigpend and pr_sighold
            // (a word each, aligned), then pr_pid.
            HaveStatus = true;
            if (!HaveInfo) Signal = static_cast<std::int16_t>(ReadNumber(Desc + 12, 2, Memory.Data));
            const std::uint64_t Tid = ReadNumber(Desc + PidAt, 4, Memory.Data);
            if (Tid != 0) Result.Thread = std::to_string(Tid);
        }
        return HaveInfo && HaveStatus;
    });
    if (Signal <= 0) return;
    const char* Abbreviation = sigabbrev_np(static_cast<int>(Signal));
    Result.Signal = std::string("SIG") + (Abbreviation != nullptr ? Abbreviation : "") + " (" +
                    std::to_string(Signal) + ")";
    if (HaveInfo && Fault && (Signal == SIGSEGV || Signal == SIGBUS)) {
        char Digits[17];
        std::snprintf(Digits, sizeof Digits, "%0*" PRIx64, static_cast<int>(2 * Word), *Fault);
        Result.Signal += std::string(", address 0x") + Digits;
    }
}

// Unwinds the first thread, the one the kernel writes first: the thread that took the fatal
// signal. The others are passed over rather than the walk stopped, since libdwfl 0.188 keeps
// the state of a thread walk that is stopped early.
struct TThreads {
    TUnwind* U;
    bool Done = false;
};

int UnwindFirstThread(Dwfl_Thread* Thread, void* Arg) {
    auto* T = static_cast<TThreads*>(Arg);
    if (!T->Done) {
        T->Done = true;
        // It ends with an error where the outermost frame has no caller that can be found;
        // the frames before it stand.
        dwfl_thread_getframes(Thread, NoteFrame, T->U);
    }
    return DWARF_CB_OK;
}

// PROGRAM's module among those the core reported to D: the one with PROGRAM's build ID, else
// (and always with --module) the first whose name is PROGRAM's. A build ID that can't be
// checked is a note in Result. An error when no module is PROGRAM's, or its build ID is
// another.
TExpected<Dwfl_Module*> FindProgramModule(Dwfl* D, const std::string& Source,
                                          const TProgramFile& Program, const TMatchOptions& Options,
                                          TFrames& Result) {
    TModules Modules{&Program, &Options, nullptr, nullptr, {}};
    dwfl_getmodules(D, NoteModule, &Modules, 0);
    Dwfl_Module* Mine =
        Options.ModuleName.empty() && Modules.ById != nullptr ? Modules.ById : Modules.ByName;
    if (Mine == nullptr)
        return TextError("", "none of its modules is " + Program.Path + " (they are " +
                                 (Modules.Names.empty() ? std::string("none") : Modules.Names) +
                                 ")");
    const std::string MineId = ModuleBuildId(Mine);
    if (MineId.empty() || Program.BuildId.empty()) {
        Result.Notes.push_back(Source + ": warning: the build ID of " +
                               std::string(ModuleName(Mine)) + " can't be checked: " +
                               (Program.BuildId.empty() ? Program.Path : Source) + " has none");
    } else if (MineId != Program.BuildId) {
        return TextError("", std::string("its ") + ModuleName(Mine) + " has build ID " + MineId +
                                 ", but " + Program.Path + " has " + Program.BuildId +
                                 ": not the same build");
    }
    return Mine;
}

} // namespace

TExpected<TFrames> ReadCoreFrames(std::string_view Bytes, const std::string& Source,
                                  const TProgramFile& Program, const TMatchOptions& Options) {
    // Every error of the core is said of it.
    auto Fail = [&](TError Error) {
        CoreProgram = nullptr;
        Error.Concerns = Source;
        return Error;
    };
    elf_version(EV_CURRENT);
    // libelf only reads the image it is given.
    std::unique_ptr<Elf, TElfEnd> Core(elf_memory(const_cast<char*>(Bytes.data()), Bytes.size()));
    GElf_Ehdr Header;
    if (Core == nullptr || gelf_getehdr(Core.get(), &Header) == nullptr)
        return Fail(ReasonError("", "it can't be read as an ELF file", elf_errmsg(-1)));
    if (TExpected<void> Whole = IsWhole(Core.get(), Header, Bytes.size()); !Whole)
        return Fail(Whole.TakeError());

    HideBlockingNames(Core.get(), Header);
    // Both outlive D, whose thread callbacks read them.
    const TCoreMemory Memory = ReadCoreMemory(Core.get(), Header, Bytes);
    TCoreState State;
    std::unique_ptr<Dwfl, TDwflEnd> D(dwfl_begin(&CoreCallbacks));
    CoreProgram = &Program;
    const int Reported = D ? dwfl_core_file_report(D.get(), Core.get(), nullptr) : -1;
    dwfl_report_end(D.get(), nullptr, nullptr);
    if (Reported < 0) return Fail(ReasonError("", "its modules can't be read", DwflError()));
    TFrames Result;
    TExpected<Dwfl_Module*> Found = FindProgramModule(D.get(), Source, Program, Options, Result);
    if (!Found) return Fail(Found.TakeError());
    Dwfl_Module* const Mine = *Found;

    if (!AttachCore(D.get(), Core.get(), Header, Memory, State))
        return Fail(ReasonError("", "its threads can't be read", DwflError()));
    // The core names the build that crashed; where it gives no build ID, nothing is proven.
    const std::vector<std::pair<std::uint64_t, std::string>> Files =
        MappedFiles(Core.get(), Header);
    TUnwind U{D.get(), Mine, &Memory, &Files, Source, &Result, {}, {}, ModuleBuildId(Mine), {}};
    TThreads Threads{&U};
    dwfl_getthreads(D.get(), UnwindFirstThread, &Threads);
    CoreProgram = nullptr;
    if (U.Fatal) return Fail(std::move(*U.Fatal));
    if (Result.Frames.empty())
        return Fail(ReasonError("", "its crashing thread can't be unwound",
                                U.Stopped.empty() ? DwflError() : U.Stopped));
    dwfl_getmodules(D.get(), NoteModuleFiles, &Result.Files, 0);
    ReadCoreSignal(Core.get(), Memory, Result);
    if (Result.Frames.size() >= MostFrames)
        Result.Notes.push_back(Source + ": warning: the stack was cut at " +
                               std::to_string(MostFrames) + " frames");
    return Result;
}

} // namespace quarnel::mkerr
