// SPDX-License-Identifier: MIT
// The quarnel-mkmap command line: reads a program, shapes its map and writes it whole.
#include "field.h"
#include "quarnel/chains.h"
#include "quarnel/elf.h"
#include "quarnel/index.h"
#include "quarnel/mkmap.h"
#include "quarnel/reporttrailer.h"
#include "quarnel/store.h"
#include "quarnel/support.h"
#include "quarnel/version.h"
#include "quarnel/wholefile.h"
#include "say.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::mkmap {

namespace {

constexpr const char* Usage =
    "Usage: quarnel-mkmap [--demangle] [--inlines=chain|inner|outer] [--debug-dir DIR]...\n"
    "                     [-j N] PROGRAM [OUTPUT]\n"
    "       quarnel-mkmap [OPTION]... --store DIR PROGRAM\n"
    "       quarnel-mkmap [OPTION]... [--store DIR]... [--server URL]... --for-report NAME.ERR\n"
    "                     [OUTPUT]\n"
    "       quarnel-mkmap [OPTION]... [--store DIR]... [--server URL]... --build-id HEX OUTPUT\n"
    "       quarnel-mkmap --print-build-id MAP|PROGRAM|NAME.ERR\n"
    "Writes the map file of an ELF executable or shared object built with debug information.\n"
    "OUTPUT is PROGRAM followed by .MPP unless given, so that 'quarnel PROGRAM' finds it.\n"
    "  --demangle        readable C++ routine names instead of linkage names\n"
    "  --inlines=chain   inlined code is named after the inlined routine, with its own line,\n"
    "                    and the map also holds every inlined caller of the code, which\n"
    "                    quarnel shows after it (the default, as addr2line -f -i answers)\n"
    "  --inlines=inner   as chain, without the callers: one answer an address, as\n"
    "                    addr2line -f answers\n"
    "  --inlines=outer   inlined code is named after the routine that holds it, with the line\n"
    "                    of the outermost inlined call\n"
    "  --debug-dir DIR   also look for separate debug files under DIR (may be repeated)\n"
    "  --store DIR       with PROGRAM: write its map as DIR/.build-id/xx/rest.MPP; with\n"
    "                    --for-report or --build-id: look for the build there first\n"
    "  --for-report NAME.ERR  the map of the build the report names (its Build-ID), by\n"
    "                    default to NAME.MPP, from the stores, the debug folders,\n"
    "                    /usr/lib/debug or debuginfod servers; with the maps of the\n"
    "                    other modules its frames pass through\n"
    "  --build-id HEX    the same for a build ID given by hand\n"
    "  --server URL      ask this debuginfod server instead of those of DEBUGINFOD_URLS\n"
    "                    (may be repeated)\n"
    "  -j, --jobs N      read the debug information on N threads (1 to 1024; by default one\n"
    "                    for each processor it may run on); the map is the same for every N\n"
    "  --print-build-id  print the build ID that the map MAP carries, that of the program\n"
    "                    PROGRAM, or the one the report NAME.ERR names\n"
    "  --help            this text\n"
    "  --version         the version\n";

// The processors this process may run on, at least 1.
unsigned ProcessorsAvailable() {
    cpu_set_t Set;
    CPU_ZERO(&Set);
    if (sched_getaffinity(0, sizeof Set, &Set) != 0) return 1;
    const int Count = CPU_COUNT(&Set);
    return Count > 0 ? static_cast<unsigned>(Count) : 1;
}

// The number of threads Text asks for, 1 to MaxJobs; 0 when it is not one.
unsigned JobsOf(std::string_view Text) {
    constexpr unsigned MaxJobs = 1024;
    unsigned Jobs = 0;
    if (Text.empty() || Text.size() > 4) return 0;
    for (const char C : Text) {
        if (C < '0' || C > '9') return 0;
        Jobs = Jobs * 10 + static_cast<unsigned>(C - '0');
    }
    return Jobs <= MaxJobs ? Jobs : 0;
}

// A usage error: its message, then the usage; false.
bool Misused(const std::string& Message) {
    Say(TextError("", Message));
    std::fputs(Usage, stderr);
    return false;
}

// What the file a build ID is asked of is, told by its first bytes.
enum class TBuildIdSource : std::uint8_t { Program, Report, Map };

// The kind of the file that begins with Bytes: an ELF file by its magic, a report by its
// header line, else a map (whose first bytes are a count and can be anything).
TBuildIdSource BuildIdSourceOf(std::string_view Bytes) {
    if (Bytes.starts_with("\x7F"
                          "ELF"))
        return TBuildIdSource::Program;
    if (Bytes.starts_with("Addr:")) return TBuildIdSource::Report;
    return TBuildIdSource::Map;
}

// Prints the build ID that the map, the program (its NT_GNU_BUILD_ID note) or the report (its
// trailer's Build-ID line) at Path carries, in lower-case hex; the exit status.
int PrintBuildId(const std::string& Path) {
    TExpected<support::TFile> File = support::OpenRegular(Path);
    if (!File) {
        Say(File.Error());
        return 1;
    }
    std::vector<char> Bytes;
    if (TExpected<void> Read = support::ReadWhole(File->Fd(), File->Size(), Bytes); !Read) {
        Say(Read.Error(), Path);
        return 1;
    }
    std::string Id;
    std::string_view Missing = "carries no build ID";
    switch (BuildIdSourceOf({Bytes.data(), Bytes.size()})) {
    case TBuildIdSource::Program: {
        TExpected<elf::TElfFile> Elf = elf::ElfOfBytes(std::move(Bytes));
        if (!Elf) {
            Say(Elf.Error(), Path);
            return 1;
        }
        Id = elf::BuildIdHex(Elf->Get());
        Missing = "carries no build ID note (a program linked with -Wl,--build-id has one)";
        break;
    }
    case TBuildIdSource::Report: {
        const TReportTrailer Trailer = ReadReportTrailer({Bytes.data(), Bytes.size()});
        Id = support::LowerHex(Trailer.BuildId().data(), Trailer.BuildId().size());
        Missing = "is a report whose trailer names no build ID";
        break;
    }
    case TBuildIdSource::Map: {
        const std::optional<TMapTrailer> Trailer = ReadMapTrailer({Bytes.data(), Bytes.size()});
        if (!Trailer) {
            Say(TextError(Path, "is not a map (its tables run past its end), a program or a "
                                "report"));
            return 1;
        }
        Id = support::LowerHex(Trailer->BuildId().data(), Trailer->BuildId().size());
        break;
    }
    }
    if (Id.empty()) {
        Say(TextError(Path, std::string(Missing)));
        return 1;
    }
    std::fputs((Id + "\n").c_str(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

// The folder argument of the option at I, taken into Into; false, having said so, when it is
// missing, empty or holds a ':' (the folders reach elfutils as one list separated by ':').
bool TakeFolder(int ArgumentCount, char** Arguments, int& I, std::vector<std::string>& Into) {
    if (I + 1 == ArgumentCount || Arguments[I + 1][0] == '\0' ||
        std::strchr(Arguments[I + 1], ':') != nullptr) {
        return Misused(std::string(Arguments[I]) + " needs a folder without ':'");
    }
    Into.emplace_back(Arguments[++I]);
    return true;
}

// The argument of the option at I, taken into Into; false, having said so, when it is missing
// or empty.
bool TakeValue(int ArgumentCount, char** Arguments, int& I, std::string& Into) {
    if (I + 1 == ArgumentCount || Arguments[I + 1][0] == '\0') {
        return Misused(std::string(Arguments[I]) + " needs a value");
    }
    Into = Arguments[++I];
    return true;
}

} // namespace

std::string MapTrailerOf(const std::string& Path, const TProgramCode& Code, std::string_view Chains,
                         const TMapContent* Tables) {
    TMapTrailerFields Fields{Code.BuildId, support::LastComponent(Path), Chains};
    Fields.SymbolsOnly = Code.SymbolTableOnly;
    // A value the loader would refuse is left out rather than written.
    if (Fields.BuildId.size() > MaxBuildIdBytes) Fields.BuildId = {};
    if (!IsModuleName(Fields.Module)) Fields.Module = {};
    std::string SymbolIndex, RecordIndex, ChainsInPlace;
    if (Tables != nullptr) {
        // The index of every routine address, those the table lacks being 0 as written.
        std::vector<std::uint32_t> Addresses = Tables->SymbolAddresses;
        Addresses.resize(Tables->SymbolNames.size(), 0);
        using TTable = TTableWatcher::TTable;
        SymbolIndex = AddressIndexImage(TTable::SymbolAddresses, Addresses.data(),
                                        static_cast<std::uint32_t>(Addresses.size()));
        RecordIndex = AddressIndexImage(TTable::LineRecords, Tables->LineRecords.data(),
                                        static_cast<std::uint32_t>(Tables->LineRecords.size()));
        TInlineChains Decoded;
        Decoded.Decode(Chains, static_cast<std::uint32_t>(Tables->SymbolNames.size()),
                       static_cast<std::uint32_t>(Tables->SourceFileNames.size()));
        if (!Decoded.Empty()) ChainsInPlace = Decoded.InPlaceImage();
        Fields.Tables = Tables;
        Fields.SymbolIndex = SymbolIndex;
        Fields.RecordIndex = RecordIndex;
        Fields.ChainsInPlace = ChainsInPlace;
    }
    return EncodeMapTrailer(Fields).value_or(std::string());
}

namespace {

// What a command line asks quarnel-mkmap to do.
enum class TJob : std::uint8_t {
    Help,         // print the usage
    Version,      // print the version
    PrintBuildId, // print the build ID of the map, program or report Map
    ForReport,    // the map of the build the report Report names, to Output
    ForBuildId,   // the map of the build BuildId, to Output
    Store,        // the map of Program into the one store of Field.Stores
    Program       // the map of Program, to Output
};

// A command line, parsed.
struct TCommand {
    TJob Job = TJob::Program;
    TReadOptions Options;
    TFieldOptions Field;
    std::string Report, BuildId, Map, Program, Output;
    int Operands = 0; // PROGRAM and OUTPUT as given
};

// Writes Text to standard output; the exit status.
int PrintText(const char* Text) {
    std::fputs(Text, stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

// The usage on standard error, for a command line that does not fit it; false.
bool UsageOnly() {
    std::fputs(Usage, stderr);
    return false;
}

// Reads the options and operands of the command line into Command, in order, up to the end or
// to an option that is a job of its own (--help, --version, --print-build-id); false, having
// said why, at the first that is wrong.
bool ParseArguments(int ArgumentCount, char** Arguments, TCommand& Command) {
    TReadOptions& Options = Command.Options;
    TFieldOptions& Field = Command.Field;
    bool ForBuild = false, OptionsEnded = false;
    for (int I = 1; I < ArgumentCount; ++I) {
        std::string_view Argument = Arguments[I];
        if (!OptionsEnded && Argument == "--print-build-id") {
            // A query of its own: exactly one MAP after it, nothing else.
            if (ArgumentCount != 3 || I != 1) return UsageOnly();
            Command.Job = TJob::PrintBuildId;
            Command.Map = Arguments[2];
            return true;
        } else if (!OptionsEnded && Argument == "--demangle") {
            Options.Demangle = true;
        } else if (!OptionsEnded && Argument == "--debug-dir") {
            if (!TakeFolder(ArgumentCount, Arguments, I, Options.DebugDirs)) return false;
        } else if (!OptionsEnded && Argument == "--store") {
            if (!TakeFolder(ArgumentCount, Arguments, I, Field.Stores)) return false;
        } else if (!OptionsEnded && Argument == "--server") {
            std::string Server;
            if (!TakeValue(ArgumentCount, Arguments, I, Server)) return false;
            // DEBUGINFOD_URLS separates its servers by blanks.
            if (Server.find_first_of(" \t\n") != std::string::npos)
                return Misused("--server needs a URL without blanks");
            Field.Servers.push_back(Server);
        } else if (!OptionsEnded && (Argument == "--for-report" || Argument == "--build-id")) {
            if (ForBuild) return Misused("one --for-report or --build-id at a time");
            ForBuild = true;
            const bool ById = Argument == "--build-id";
            Command.Job = ById ? TJob::ForBuildId : TJob::ForReport;
            if (!TakeValue(ArgumentCount, Arguments, I, ById ? Command.BuildId : Command.Report))
                return false;
            if (ById) {
                for (char& C : Command.BuildId)
                    if (C >= 'A' && C <= 'F') C = static_cast<char>(C - 'A' + 'a');
                if (!support::IsBuildIdText(Command.BuildId))
                    return Misused("--build-id needs an even number (2 to 128) of hexadecimal "
                                   "digits");
            }
        } else if (!OptionsEnded && (Argument == "-j" || Argument == "--jobs")) {
            if (I + 1 == ArgumentCount || JobsOf(Arguments[I + 1]) == 0)
                return Misused(std::string(Argument) + " needs a number of threads from 1 to 1024");
            Options.Jobs = JobsOf(Arguments[++I]);
        } else if (!OptionsEnded && Argument == "--inlines=inner") {
            Options.Inlines = TInlines::Inner;
        } else if (!OptionsEnded && Argument == "--inlines=outer") {
            Options.Inlines = TInlines::Outer;
        } else if (!OptionsEnded && Argument == "--inlines=chain") {
            Options.Inlines = TInlines::Chain;
        } else if (!OptionsEnded && (Argument == "--help" || Argument == "--version")) {
            Command.Job = Argument == "--help" ? TJob::Help : TJob::Version;
            return true;
        } else if (!OptionsEnded && Argument == "--") {
            OptionsEnded = true;
        } else if (!OptionsEnded && Argument.size() > 1 && Argument[0] == '-') {
            return Misused("unknown option " + std::string(Argument));
        } else if (Command.Operands < 2) {
            (Command.Operands == 0 ? Command.Program : Command.Output) = Argument;
            ++Command.Operands;
        } else {
            return UsageOnly();
        }
    }
    return true;
}

// Checks that the operands of Command fit its job, and settles the job and the output; false,
// having said why, when they don't.
bool SettleJob(TCommand& Command) {
    if (Command.Job == TJob::ForReport || Command.Job == TJob::ForBuildId) {
        // Here the only operand is the output.
        if (Command.Operands > 1 || (Command.Operands == 1 && Command.Program.empty()) ||
            (Command.Job == TJob::ForBuildId && Command.Operands == 0))
            return UsageOnly();
        Command.Output = Command.Program;
        Command.Program.clear();
        return true;
    }
    if (!Command.Field.Servers.empty())
        return Misused("--server goes with --for-report or --build-id");
    if (Command.Operands == 0 || Command.Program.empty()) return UsageOnly();
    if (!Command.Field.Stores.empty()) {
        if (Command.Field.Stores.size() > 1 || Command.Operands > 1)
            return Misused("--store DIR PROGRAM writes into one store and takes no OUTPUT");
        Command.Job = TJob::Store;
        return true;
    }
    if (Command.Operands == 1) Command.Output = Command.Program + ".MPP";
    if (Command.Output.empty()) return UsageOnly();
    return true;
}

// The run of RunMakeMap; Reading names what is being read, for the message should memory run out.
int MakeMap(int ArgumentCount, char** Arguments, std::string& Reading) {
    TCommand Command;
    Command.Options.Jobs = ProcessorsAvailable();
    // A person reading a crash wants every frame a debugger shows; one answer an address is
    // asked for.
    Command.Options.Inlines = TInlines::Chain;
    if (!ParseArguments(ArgumentCount, Arguments, Command)) return 1;
    switch (Command.Job) {
    case TJob::Help:
        return PrintText(Usage);
    case TJob::Version:
        return PrintText("quarnel-mkmap " QUARNEL_VERSION "\n");
    case TJob::PrintBuildId:
        return PrintBuildId(Command.Map);
    default:
        break;
    }
    if (!SettleJob(Command)) return 1;
    switch (Command.Job) {
    case TJob::ForReport:
        return RunForReport(Command.Report, Command.Options, Command.Field, Command.Output);
    case TJob::ForBuildId:
        return RunForBuildId(Command.BuildId, Command.Options, Command.Field, Command.Output);
    case TJob::Store:
        return RunStore(Command.Field.Stores.front(), Command.Program, Command.Options);
    default:
        return WriteMap(Command.Program, Command.Options, Command.Output, std::nullopt, &Reading);
    }
}

} // namespace

std::optional<std::string> MapOfProgram(const std::string& Program, const TReadOptions& Options,
                                        const std::string& Output,
                                        const std::optional<std::string>& Module,
                                        std::string* Reading) {
    if (Reading != nullptr) *Reading = Program;
    TExpected<TProgramCode> Code = ReadProgram(Program, Options);
    if (!Code) {
        Say(Code.Error(), Program);
        return std::nullopt;
    }
    for (const std::string& Warning : Code->Warnings)
        Say(TextError(Program, "warning: " + Warning));
    if (!Code->HasDebugInfo)
        Say(TextError(Program, "warning: no debug information; the map names the routines of the "
                               "symbol table and has no source lines"));
    std::vector<wholefile::TInput> Inputs;
    std::optional<std::string> Bytes = MapOfCode(Program, *Code, Options, Module, Inputs);
    if (!Bytes) return std::nullopt;
    if (TExpected<void> Apart = wholefile::CheckNotInput(Output, Inputs, "map"); !Apart) {
        Say(Apart.Error());
        return std::nullopt;
    }
    return Bytes;
}

std::optional<std::string> MapOfCode(const std::string& Program, const TProgramCode& Code,
                                     const TReadOptions& Options,
                                     const std::optional<std::string>& Module,
                                     std::vector<wholefile::TInput>& Inputs) {
    std::string Chains;
    TExpected<TMapContent> Map =
        BuildMapContent(Code, Options.Inlines == TInlines::Chain ? &Chains : nullptr);
    if (!Map) {
        Say(Map.Error(), Program);
        return std::nullopt;
    }
    // A section's length has 32 bits; chains beyond it are left out, the map still answers.
    if (Chains.size() > 0xFFFFFFFF) {
        Say(TextError(Program, "warning: its inline chains are too large for a map; it has none"));
        Chains.clear();
    }
    Inputs.push_back({Program, "the program itself"});
    for (const auto& [Role, Path] : Code.InputFiles)
        Inputs.push_back({Path, Role});
    return EncodeMapFile(*Map) + MapTrailerOf(Module.value_or(Program), Code, Chains, &*Map);
}

void SayNotWritten(const TError& Error, const std::string& Output, bool OutputMayBeGiven) {
    Say(Error);
    // Only a folder that refuses this user a new file is helped by another place.
    if (!OutputMayBeGiven || (Error.Code != EACCES && Error.Code != EPERM && Error.Code != EROFS))
        return;
    std::string Advice = "the map can go to a folder of your own: give an OUTPUT as the last "
                         "argument";
    // A name in the current folder is offered where that folder is another one and takes it.
    const std::string Name(support::LastComponent(Output));
    const std::size_t Slash = Output.rfind('/');
    const std::string Folder = Slash == 0 ? "/" : Output.substr(0, Slash);
    if (Slash != std::string::npos && !support::SameFile(Folder, ".") &&
        ::faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) == 0)
        Advice += ", such as " + Name;
    Say(TextError("", Advice));
}

int WriteMap(const std::string& Program, const TReadOptions& Options, const std::string& Output,
             const std::optional<std::string>& Module, std::string* Reading,
             bool OutputMayBeGiven) {
    // Nothing is read for an output that can't be written without replacing what it must not.
    if (TExpected<void> Writable = wholefile::CheckOutput(Output); !Writable) {
        Say(Writable.Error());
        return 1;
    }
    const std::optional<std::string> Bytes =
        MapOfProgram(Program, Options, Output, Module, Reading);
    return Bytes ? WriteMapFile(Output, *Bytes, OutputMayBeGiven) : 1;
}

int WriteMapFile(const std::string& Output, const std::string& Bytes, bool OutputMayBeGiven) {
    if (TExpected<void> Written = wholefile::WriteFileWhole(Output, Bytes); !Written) {
        SayNotWritten(Written.Error(), Output, OutputMayBeGiven);
        return 1;
    }
    WarnUnlessFound(Output);
    return 0;
}

void WarnUnlessFound(const std::string& Output) {
    constexpr std::string_view MapSuffix = ".MPP";
    if (Output.size() <= MapSuffix.size() ||
        Output.compare(Output.size() - MapSuffix.size(), MapSuffix.size(), MapSuffix) != 0)
        Say(TextError(Output, "warning: the map is written, but quarnel BASE looks for the map "
                              "of BASE as BASE.MPP"));
}

int RunMakeMap(int ArgumentCount, char** Arguments) {
    std::string Reading;
    // Out of memory is a refusal like any other; the unwinding has given back what was taken.
    try {
        return MakeMap(ArgumentCount, Arguments, Reading);
    } catch (const std::bad_alloc&) {
        if (Reading.empty())
            Say(TextError("", "memory ran out"));
        else
            Say(ReasonError(Reading, "can't read it", "memory ran out"));
        return 1;
    }
}

} // namespace quarnel::mkmap
