// Core files: the crashing thread unwound with libdwfl, each frame placed in its module.
#include "quarnel/elf.h"
#include "quarnel/mkerr.h"

#include <elfutils/libdwfl.h>
#include <gelf.h>

#include <cstring>
#include <memory>

namespace quarnel::mkerr {

namespace {

// The deepest stack unwound; a damaged stack may otherwise loop without end.
constexpr std::size_t MostFrames = 10000;

std::string ModuleBuildId(Dwfl_Module* Module) {
    const unsigned char* Bits = nullptr;
    GElf_Addr Where = 0;
    const int Count = dwfl_module_build_id(Module, &Bits, &Where);
    return Count > 0 ? elf::LowerHex(Bits, static_cast<std::size_t>(Count)) : std::string();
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
        TExpected<elf::TFile> Program = elf::OpenRegular(CoreProgram->Path);
        if (Program) {
            *FileName = ::strdup(CoreProgram->Path.c_str());
            return Program->Release();
        }
    }
    return dwfl_build_id_find_elf(Module, UserData, Name, Base, FileName, File);
}

char* NoDebugPath = nullptr;
const Dwfl_Callbacks CoreCallbacks = {FindElf, dwfl_standard_find_debuginfo,
                                      dwfl_offline_section_address, &NoDebugPath};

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
    const std::uint64_t HeadersEnd =
        Header.e_phoff + std::uint64_t{Header.e_phnum} * Header.e_phentsize;
    if (HeadersEnd > Size) return CutShort(HeadersEnd);
    std::size_t Count = 0;
    const char* CantReadHeaders = "its program headers can't be read";
    if (elf_getphdrnum(Core, &Count) != 0) return ReasonError("", CantReadHeaders, elf_errmsg(-1));
    std::uint64_t Needed = 0;
    for (std::size_t I = 0; I < Count; ++I) {
        GElf_Phdr Segment;
        if (gelf_getphdr(Core, static_cast<int>(I), &Segment) == nullptr)
            return ReasonError("", CantReadHeaders, elf_errmsg(-1));
        if (Segment.p_filesz != 0 && Segment.p_offset + Segment.p_filesz > Needed)
            Needed = Segment.p_offset + Segment.p_filesz;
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

struct TUnwind {
    Dwfl* D;
    Dwfl_Module* Program;
    std::string Source;
    std::vector<TFrame>* Frames;
    std::string Error;
    bool Fatal = false; // PROGRAM's own file failed, so no frame of it can be placed
};

int NoteFrame(Dwfl_Frame* State, void* Arg) {
    auto* U = static_cast<TUnwind*>(Arg);
    Dwarf_Addr Pc = 0;
    bool Activation = false;
    if (!dwfl_frame_pc(State, &Pc, &Activation)) {
        U->Error = DwflError();
        return DWARF_CB_ABORT;
    }
    TFrame F;
    F.Where = "frame #" + std::to_string(U->Frames->size()) + " of " + U->Source;
    // An activation's PC is the interrupted instruction itself; any other frame's is a return
    // address, which may lie just past its module's end, so the call is looked up instead.
    F.Exact = Activation;
    Dwfl_Module* Module = dwfl_addrmodule(U->D, Activation || Pc == 0 ? Pc : Pc - 1);
    if (Module != nullptr) F.Module = ModuleName(Module);
    if (Module != nullptr && Module == U->Program) {
        Dwarf_Addr Bias = 0;
        if (dwfl_module_getelf(Module, &Bias) == nullptr) {
            U->Error = "the file of " + F.Module + " can't be read: " + DwflError();
            U->Fatal = true;
            return DWARF_CB_ABORT;
        }
        F.OfProgram = true;
        F.Offset = Pc - Bias;
    }
    U->Frames->push_back(std::move(F));
    return U->Frames->size() < MostFrames ? DWARF_CB_OK : DWARF_CB_ABORT;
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

    std::unique_ptr<Dwfl, TDwflEnd> D(dwfl_begin(&CoreCallbacks));
    CoreProgram = &Program;
    const int Reported = D ? dwfl_core_file_report(D.get(), Core.get(), nullptr) : -1;
    dwfl_report_end(D.get(), nullptr, nullptr);
    if (Reported < 0) return Fail(ReasonError("", "its modules can't be read", DwflError()));
    TModules Modules{&Program, &Options, nullptr, nullptr, {}};
    dwfl_getmodules(D.get(), NoteModule, &Modules, 0);
    Dwfl_Module* Mine =
        Options.ModuleName.empty() && Modules.ById != nullptr ? Modules.ById : Modules.ByName;
    if (Mine == nullptr)
        return Fail(
            TextError("", "none of its modules is " + Program.Path + " (they are " +
                              (Modules.Names.empty() ? std::string("none") : Modules.Names) + ")"));
    TFrames Result;
    const std::string MineId = ModuleBuildId(Mine);
    if (MineId.empty() || Program.BuildId.empty()) {
        Result.Notes.push_back(Source + ": warning: the build ID of " +
                               std::string(ModuleName(Mine)) + " can't be checked: " +
                               (Program.BuildId.empty() ? Program.Path : Source) + " has none");
    } else if (MineId != Program.BuildId) {
        return Fail(TextError("", std::string("its ") + ModuleName(Mine) + " has build ID " +
                                      MineId + ", but " + Program.Path + " has " + Program.BuildId +
                                      ": not the same build"));
    }

    if (dwfl_core_file_attach(D.get(), Core.get()) < 0)
        return Fail(ReasonError("", "its threads can't be read", DwflError()));
    TUnwind U{D.get(), Mine, Source, &Result.Frames, {}};
    TThreads Threads{&U};
    dwfl_getthreads(D.get(), UnwindFirstThread, &Threads);
    CoreProgram = nullptr;
    if (U.Fatal) return Fail(TextError("", U.Error));
    if (Result.Frames.empty())
        return Fail(ReasonError("", "its crashing thread can't be unwound",
                                U.Error.empty() ? DwflError() : U.Error));
    // The core names the build that crashed; where it gives no build ID, nothing is proven.
    for (TFrame& F : Result.Frames)
        if (F.OfProgram) F.BuildId = MineId;
    if (Result.Frames.size() >= MostFrames)
        Result.Notes.push_back(Source + ": warning: the stack was cut at " +
                               std::to_string(MostFrames) + " frames");
    return Result;
}

} // namespace quarnel::mkerr
