// SPDX-License-Identifier: MIT
// quarnel-mkerr's parts between its files: PROGRAM's code and symbols, the modules a trace
// names, the core reader and the choice of a report's frames. Not for other components.
#pragma once

#include "quarnel/expected.h"
#include "quarnel/mkerr.h"
#include "quarnel/reporttrailer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnel::mkerr {

// ---- PROGRAM and the other modules (program.cpp)

// Says whether Address lies in one of PROGRAM's executable segments.
bool IsInCode(const TProgramFile& Program, std::uint64_t Address);

// The value of PROGRAM's function symbol Name, preferring a global one; none when it has none.
std::optional<std::uint64_t> FindFunction(const TProgramFile& Program, std::string_view Name);

// True when a module named Name (as a trace or core gives it) is PROGRAM: same file, or the
// same last path component as PROGRAM's path or as the name given with --module.
bool IsProgramModule(std::string_view Name, const TProgramFile& Program,
                     const TMatchOptions& Options);

// The ELF files of the modules a trace names, each opened once however many frames name it.
// They are mapped: use it under a support::TBusGuard.
class TModuleFiles {
  public:
    TModuleFiles();
    ~TModuleFiles();
    TModuleFiles(const TModuleFiles&) = delete;
    TModuleFiles& operator=(const TModuleFiles&) = delete;

    // Says whether the code at At (an address of the file when Vaddr, else an offset into it) in
    // the ELF file at Path is the signal return trampoline (glibc's __restore_rt, on x86-64 and
    // AArch64), so that the frame a trace gives below it is the instruction a signal
    // interrupted. False also when the file can't be read or is not ELF.
    bool IsSignalReturn(const std::string& Path, std::uint64_t At, bool Vaddr);

    // The function symbols and first loadable segment of the ELF file at Path, read once;
    // null when it can't be read as an executable or shared object.
    const TProgramFile* Symbols(const std::string& Path);

    // The paths of the files that were opened.
    std::vector<std::string> Paths() const;

  private:
    struct TState;
    std::unique_ptr<TState> State;
};

// ---- Text traces (trace.cpp)

// "0x" and the lower-case digits of Value, as the messages give an address.
std::string HexAddress(std::uint64_t Value);

// ---- Core files (core.cpp)

// Reads the frames of the crashing thread of the core file Bytes. Source names the core in
// messages. An error concerning Source when the core is cut short, can't be read or unwound,
// has no module of PROGRAM, or that module's build ID is not PROGRAM's.
TExpected<TFrames> ReadCoreFrames(std::string_view Bytes, const std::string& Source,
                                  const TProgramFile& Program, const TMatchOptions& Options);

// ---- The report (report.cpp)

// The most addresses a report holds: of a deeper stack of PROGRAM's frames, the innermost
// MostInnerAddresses and the outermost MostOuterAddresses (main and what called it), with the
// count of those left out between them in the trailer.
constexpr std::size_t MostInnerAddresses = 768;
constexpr std::size_t MostOuterAddresses = 256;

// The index in Modules of the module of Module's name or path and load bias, which is added
// where there is none; a build ID or an extent Module gives is taken where it had none.
std::size_t AddModule(std::vector<TStackModule>& Modules, TStackModule Module);

// What a report holds of an input's frames, and what is said of the frames it leaves out.
struct TReportFrames {
    // PROGRAM's frames, innermost first, as the report's lines give them: the address the map
    // answers for, the byte before it.
    std::vector<std::uint32_t> Addresses;
    // PROGRAM's frames left out after the LeftOutAfter-th address; 0 when none were.
    std::size_t LeftOut = 0;
    std::size_t LeftOutAfter = 0;
    std::string BuildId; // the build ID the input gives for PROGRAM's frames; empty: none
    // The trailer's module table (the modules of the frames kept, in the order of their
    // addresses), the index of PROGRAM's in it, and the frame list: every module's frames, of
    // a deep stack the innermost and the outermost, FramesLeftOut of them left out after the
    // FramesLeftOutAfter-th. All empty where PROGRAM's module can't stand in the table.
    std::vector<TStackModule> Modules;
    std::uint32_t OwnModule = 0;
    std::vector<TReportFrame> Frames;
    std::size_t FramesLeftOut = 0;
    std::size_t FramesLeftOutAfter = 0;
    std::string Signal; // the Signal and Thread lines' values; empty: none
    std::string Thread;
};

// Chooses the frames of Read that go into PROGRAM's report: all of PROGRAM's, or of more than
// a report holds the innermost and the outermost, and the frame list of every module's. An
// error concerning the frame when one of PROGRAM's lies above what a report holds or outside
// PROGRAM's code, which says the input is of another build.
TExpected<TReportFrames> ChooseFrames(const TFrames& Read, const TProgramFile& Program);

// The text of the report of Frames: its addresses, then the trailer naming the build and the
// module Module.
std::string ReportText(const TReportFrames& Frames, const std::string& Module);

} // namespace quarnel::mkerr
