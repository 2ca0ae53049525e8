// SPDX-License-Identifier: MIT
// quarnel-mkmap's fan-out: runs of compilation units shared among threads, one libdw handle each.
#include "threads.h"

#include <elfutils/libdw.h>
#include <libelf.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace quarnel::mkmap {

namespace {

// The units of Debug in the order they are read, weighed by the bytes of .debug_info each
// spans (at least 1), for sharing them out; empty when they can't be counted.
std::vector<std::uint64_t> UnitWeights(Dwarf* Debug) {
    std::vector<Dwarf_Off> Offsets;
    Dwarf_CU* Unit = nullptr;
    for (;;) {
        Dwarf_CU* Next = nullptr;
        Dwarf_Die UnitDie;
        const int Got = dwarf_get_units(Debug, Unit, &Next, nullptr, nullptr, &UnitDie, nullptr);
        if (Got == 1) break;
        if (Got != 0) return {};
        Offsets.push_back(dwarf_dieoffset(&UnitDie));
        Unit = Next;
    }
    std::vector<std::uint64_t> Weights(Offsets.size(), 1);
    for (std::size_t I = 0; I + 1 < Offsets.size(); ++I)
        if (Offsets[I + 1] > Offsets[I]) Weights[I] = Offsets[I + 1] - Offsets[I];
    return Weights;
}

// Whether the ELF image Bytes is of this machine's byte order.
bool NativeByteOrder(std::string_view Bytes) {
    constexpr unsigned char Native =
        __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    return Bytes.size() > EI_DATA && static_cast<unsigned char>(Bytes[EI_DATA]) == Native;
}

// One thread's own libdw handles, over the images the program's files were read into: libdw
// 0.188 keeps caches in each handle that it fills without locks, so no handle is shared.
class TWorkerDwarf {
  public:
    TWorkerDwarf() = default;
    ~TWorkerDwarf() {
        if (Debug != nullptr) dwarf_end(Debug);
        if (AltDebug != nullptr) dwarf_end(AltDebug);
        for (Elf* File : {File, AltFile})
            if (File != nullptr) elf_end(File);
    }
    TWorkerDwarf(const TWorkerDwarf&) = delete;
    TWorkerDwarf& operator=(const TWorkerDwarf&) = delete;

    // Starts libdw on the image Bytes and, unless empty, the supplementary file's AltBytes;
    // false when it can't.
    bool Open(std::string_view Bytes, std::string_view AltBytes) {
        // libelf reads the images only: they are native and were checked by the first handle.
        File = elf_memory(const_cast<char*>(Bytes.data()), Bytes.size());
        if (File == nullptr) return false;
        Debug = dwarf_begin_elf(File, DWARF_C_READ, nullptr);
        if (Debug == nullptr) return false;
        if (AltBytes.empty()) return true;
        AltFile = elf_memory(const_cast<char*>(AltBytes.data()), AltBytes.size());
        if (AltFile == nullptr) return false;
        AltDebug = dwarf_begin_elf(AltFile, DWARF_C_READ, nullptr);
        if (AltDebug == nullptr) return false;
        dwarf_setalt(Debug, AltDebug);
        return true;
    }
    ::Dwarf* Get() const { return Debug; }

  private:
    Elf* File = nullptr;
    Elf* AltFile = nullptr;
    ::Dwarf* Debug = nullptr;
    ::Dwarf* AltDebug = nullptr;
};

// What one thread read of a run of units: the debug information's share of a TProgramCode,
// with files, holders and calls numbered within it.
struct TUnitsRead {
    TProgramCode Code;
    std::vector<std::string> MissingSplitFiles;
    std::vector<std::string> SplitFiles;
    TError Error;
    bool Read = false;
};

// Appends Part, read after everything Code holds, to Code, numbering its files, holders and
// calls as one reader of all the units would have: each name is numbered at its first use.
void AppendUnitsRead(TProgramCode& Code, TProgramCode& Part,
                     std::unordered_map<std::string, std::uint32_t>& FileIndex,
                     std::unordered_map<std::string, std::uint32_t>& HolderIndex) {
    std::vector<std::uint32_t> Files(Part.Files.size()), Holders(Part.HolderNames.size());
    for (std::size_t I = 0; I < Part.Files.size(); ++I) {
        auto [Entry, Added] =
            FileIndex.try_emplace(Part.Files[I], static_cast<std::uint32_t>(Code.Files.size()));
        if (Added) Code.Files.push_back(std::move(Part.Files[I]));
        Files[I] = Entry->second;
    }
    for (std::size_t I = 0; I < Part.HolderNames.size(); ++I) {
        auto [Entry, Added] = HolderIndex.try_emplace(
            Part.HolderNames[I], static_cast<std::uint32_t>(Code.HolderNames.size()));
        if (Added) Code.HolderNames.push_back(std::move(Part.HolderNames[I]));
        Holders[I] = Entry->second;
    }
    const auto CallBase = static_cast<std::uint32_t>(Code.InlineCalls.size());
    for (TRoutineRange& Range : Part.Routines) {
        if (Range.Call != NoCallRead) Range.Call += CallBase;
        Code.Routines.push_back(std::move(Range));
    }
    for (TLineRow Row : Part.Rows) {
        Row.File = Files[Row.File];
        Code.Rows.push_back(Row);
    }
    for (TLineRow Row : Part.CallRows) {
        Row.File = Files[Row.File];
        Code.CallRows.push_back(Row);
    }
    for (TInlineCallRead Call : Part.InlineCalls) {
        Call.Holder = Holders[Call.Holder];
        Call.File = Files[Call.File];
        if (Call.Parent != NoCallRead) Call.Parent += CallBase;
        Code.InlineCalls.push_back(Call);
    }
    Code.EntriesVisited += Part.EntriesVisited;
    Code.SteppedByLibdw += Part.SteppedByLibdw;
}

} // namespace

TThreads::TThreads(const std::function<void()>& Work, std::size_t Most) : Work(Work) {
    Started.reserve(Most);
}

TThreads::~TThreads() {
    Join();
}

bool TThreads::Start() {
    if (Started.size() == Started.capacity()) return false;
    pthread_t Thread;
    if (pthread_create(&Thread, nullptr, RunWork, const_cast<std::function<void()>*>(&Work)) != 0)
        return false;
    Started.push_back(Thread);
    return true;
}

void TThreads::Join() {
    for (pthread_t Thread : Started)
        pthread_join(Thread, nullptr);
    Started.clear();
}

void* TThreads::RunWork(void* Work) {
    (*static_cast<std::function<void()>*>(Work))();
    return nullptr;
}

bool ReadUnitsInParallel(const TOpenedProgram& Opened, const TReadOptions& Options,
                         const TSymbolsByStart& SymbolsByStart, TProgramCode& Code,
                         TSplitFilesSeen& Split, TError& Error, bool& Serial) {
    Serial = true;
    const std::vector<std::uint64_t> Weights = UnitWeights(Opened.Dwarf);
    const std::size_t Jobs = std::min<std::size_t>(Options.Jobs, Weights.size());
    if (Jobs <= 1) return true;
    const Elf* DebugElf = dwarf_getelf(Opened.Dwarf);
    const std::string_view Bytes = DebugElf == Opened.DebugFile.Get() && DebugElf != nullptr
                                       ? Opened.DebugFile.Bytes()
                                       : Opened.Program.Bytes();
    const std::string_view AltBytes =
        Opened.AltDwarf != nullptr ? Opened.AltFile.Bytes() : std::string_view();
    // A decompressed section's header was rewritten in its image, and libelf converts the
    // data of a file of the other byte order in place: other handles over such an image would
    // misread it.
    if (Bytes.empty() || Opened.Decompressed || !NativeByteOrder(Bytes) ||
        (!AltBytes.empty() && !NativeByteOrder(AltBytes)))
        return true;
    Serial = false;

    // Runs of neighbouring units of about equal weight, sixteen for each thread so that the
    // threads end together (equal bytes are not equal work: on gdb four a thread took 14% longer);
    // each thread takes the next run not taken yet, so that the runs it takes rise and its walk
    // through the units only goes forwards.
    const std::size_t Runs = std::min(Weights.size(), 16 * Jobs);
    std::uint64_t Total = 0;
    for (std::uint64_t W : Weights)
        Total += W;
    std::vector<std::size_t> Starts{0};
    std::uint64_t Sum = 0;
    for (std::size_t I = 0; I < Weights.size() && Starts.size() < Runs; ++I) {
        Sum += Weights[I];
        if (Sum * Runs >= Total * Starts.size() && I + 1 < Weights.size()) Starts.push_back(I + 1);
    }
    Starts.push_back(Weights.size());

    std::vector<TUnitsRead> Parts(Starts.size() - 1);
    std::atomic<std::size_t> NextRun{0};
    const std::function<void()> ReadRuns = [&] {
        TWorkerDwarf Handles;
        const bool Opened = Handles.Open(Bytes, AltBytes);
        TDebugReader::TUnitCursor Cursor;
        for (std::size_t K = NextRun++; K < Parts.size(); K = NextRun++) {
            TUnitsRead& Part = Parts[K];
            if (!Opened) {
                Part.Error =
                    ReasonError("", "its debug information can't be read", dwarf_errmsg(-1));
                return;
            }
            TDebugReader Reader(Options, Part.Code, SymbolsByStart);
            Part.Read =
                Reader.ReadUnits(Handles.Get(), Part.Error, Cursor, Starts[K], Starts[K + 1]);
            Part.MissingSplitFiles = std::move(Reader.MissingSplitFiles);
            Part.SplitFiles = std::move(Reader.SplitFiles);
            // Runs after a failed one are not needed: the first failure is the answer.
            if (!Part.Read) return;
        }
    };
    {
        // As many threads as the system gives (a limit of processes, a container's pids.max),
        // this one among them: the runs go to whichever thread is free, so fewer threads read
        // the same.
        TThreads Threads(ReadRuns, Jobs - 1);
        for (std::size_t K = 1; K < Jobs; ++K)
            if (!Threads.Start()) break;
        ReadRuns();
    }

    std::size_t Routines = Code.Routines.size(), Rows = 0, CallRows = 0, Calls = 0;
    for (const TUnitsRead& Part : Parts) {
        Routines += Part.Code.Routines.size();
        Rows += Part.Code.Rows.size();
        CallRows += Part.Code.CallRows.size();
        Calls += Part.Code.InlineCalls.size();
    }
    Code.Routines.reserve(Routines);
    Code.Rows.reserve(Rows);
    Code.CallRows.reserve(CallRows);
    Code.InlineCalls.reserve(Calls);
    std::unordered_map<std::string, std::uint32_t> FileIndex, HolderIndex;
    for (TUnitsRead& Part : Parts) {
        if (!Part.Read) {
            Error = std::move(Part.Error);
            return false;
        }
        AppendUnitsRead(Code, Part.Code, FileIndex, HolderIndex);
        for (std::string& Missing : Part.MissingSplitFiles)
            Split.Missing.push_back(std::move(Missing));
        for (std::string& Found : Part.SplitFiles)
            Split.Found.push_back(std::move(Found));
    }
    return true;
}

} // namespace quarnel::mkmap
