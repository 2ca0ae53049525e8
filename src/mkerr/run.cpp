// SPDX-License-Identifier: MIT
// The quarnel-mkerr command line: reads a core file or a trace and writes PROGRAM's report.
#include "internal.h"
#include "quarnel/support.h"
#include "quarnel/version.h"
#include "quarnel/wholefile.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::mkerr {

namespace {

constexpr const char* Usage =
    "Usage: quarnel-mkerr [--module NAME] [--maps FILE] [-o OUTPUT] PROGRAM [INPUT]\n"
    "Writes the error report of PROGRAM for quarnel from a core file or a text trace.\n"
    "INPUT (standard input when missing or -) is a core file of the failed process, or text\n"
    "holding the lines of glibc's backtrace_symbols, of a sanitizer's stack trace, or bare\n"
    "0x addresses; other lines are ignored. Frames of PROGRAM go into the report, innermost\n"
    "first, as offsets in its file; every module's frames go into its trailer.\n"
    "OUTPUT is PROGRAM followed by .ERR unless given, so that 'quarnel PROGRAM' finds it.\n"
    "  --module NAME  the name PROGRAM's module has in INPUT, when it is not PROGRAM's own\n"
    "                 file name (a library's soname, a program renamed since)\n"
    "  --maps FILE    a copy of /proc/PID/maps of the failed process, to place addresses\n"
    "                 that come without a module offset (bare ones, symbolized sanitizer frames)\n"
    "  -o OUTPUT      where to write the report\n"
    "  --help         this text\n"
    "  --version      the version\n";

// Every message of quarnel-mkerr: "quarnel-mkerr: " and the error, without the line end.
std::string Message(const TError& Error) {
    return "quarnel-mkerr: " + Describe(Error);
}

// Says Error on standard error, on a line of its own.
void Say(const TError& Error) {
    std::fprintf(stderr, "%s\n", Message(Error).c_str());
}

// A usage error: its message, then the usage.
int Misused(const TError& Error) {
    Say(Error);
    std::fputs(Usage, stderr);
    return 1;
}

bool IsCore(std::string_view Start) {
    // e_type sits at byte 16, in the file's own byte order.
    if (Start.size() < 18 || Start.substr(0, 4) != "\x7f"
                                                   "ELF")
        return false;
    const auto Low = static_cast<unsigned char>(Start[16]);
    const auto High = static_cast<unsigned char>(Start[17]);
    const unsigned Type = Start[5] == 2 ? (Low << 8 | High) : (High << 8 | Low);
    return Type == 4; // ET_CORE
}

bool IsElf(std::string_view Start) {
    return Start.substr(0, 4) == "\x7f"
                                 "ELF";
}

// What the command line asks for.
struct TOptions {
    std::string Program;   // PROGRAM
    std::string InputPath; // INPUT; empty or "-" for standard input
    std::string Output;    // -o OUTPUT, else PROGRAM.ERR
    std::string MapsPath;  // --maps FILE
    bool HaveMaps = false;
    TMatchOptions Match; // --module NAME

    bool ReadsStandardInput() const { return InputPath.empty() || InputPath == "-"; }
    // The input as messages name it.
    std::string Source() const { return ReadsStandardInput() ? "standard input" : InputPath; }
};

// What a command line is: a run, or a request answered at once.
enum class TAction : std::uint8_t {
    Run,
    Help,    // --help: the usage on standard output
    Version, // --version
    Usage    // not one of the usage's forms: the usage on standard error, and status 1
};

struct TCommandLine {
    TAction Action = TAction::Run;
    TOptions Options; // for Run
};

// Reads the command line (argv without changes) into what it asks for; an option stops the
// reading where it decides the outcome. An error saying what is wrong, for the usage to follow.
TExpected<TCommandLine> ParseCommandLine(int ArgumentCount, char** Arguments) {
    TCommandLine Command;
    TOptions& Options = Command.Options;
    int Positional = 0;
    bool OptionsEnded = false;
    for (int I = 1; I < ArgumentCount; ++I) {
        std::string_view Argument = Arguments[I];
        const bool Valued = Argument == "--module" || Argument == "--maps" || Argument == "-o";
        if (!OptionsEnded && Argument == "--help") {
            Command.Action = TAction::Help;
            return Command;
        } else if (!OptionsEnded && Argument == "--version") {
            Command.Action = TAction::Version;
            return Command;
        } else if (!OptionsEnded && Valued) {
            if (I + 1 == ArgumentCount || Arguments[I + 1][0] == '\0')
                return TextError("", std::string(Argument) + " needs a value");
            std::string Value = Arguments[++I];
            if (Argument == "--module") Options.Match.ModuleName = Value;
            if (Argument == "--maps") Options.MapsPath = Value, Options.HaveMaps = true;
            if (Argument == "-o") Options.Output = Value;
        } else if (!OptionsEnded && Argument == "--") {
            OptionsEnded = true;
        } else if (!OptionsEnded && Argument.size() > 1 && Argument[0] == '-') {
            return TextError("", "unknown option " + std::string(Argument));
        } else if (Positional == 0) {
            Options.Program = Argument;
            ++Positional;
        } else if (Positional == 1) {
            Options.InputPath = Argument;
            ++Positional;
        } else {
            Command.Action = TAction::Usage;
            return Command;
        }
    }
    if (Options.Program.empty()) Command.Action = TAction::Usage;
    if (Options.Output.empty()) Options.Output = Options.Program + ".ERR";
    return Command;
}

// Writes Text to standard output; the exit status of a run that only does that.
int PrintOut(const char* Text) {
    std::fputs(Text, stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

// Checks that the report can be written, then reads PROGRAM. Nothing is read for an output
// that can't be written without replacing what it must not.
TExpected<TProgramFile> OpenProgram(const TOptions& Options, std::string& Reading) {
    if (TExpected<void> Writable = wholefile::CheckOutput(Options.Output); !Writable)
        return Writable.TakeError();
    Reading = Options.Program;
    return ReadProgramFile(Options.Program);
}

// The mappings of the --maps copy. An error concerning it when it can't be read or holds
// something else.
TExpected<std::vector<TProcessMapping>> ReadMaps(const TOptions& Options) {
    TExpected<support::TInputBytes> Text = support::ReadInput(Options.MapsPath, Options.MapsPath);
    if (!Text) return Text.TakeError();
    TExpected<std::vector<TProcessMapping>> Parsed = ParseMaps(Text->Bytes());
    if (!Parsed) {
        TError Error = Parsed.TakeError();
        Error.Concerns = Options.MapsPath;
        return Error;
    }
    return Parsed;
}

// The frames of the input, a core file or a trace, with the --maps copy when there is one.
// Reading names what is being read. An error concerning the file that can't be read or the
// place of the frame that can't be placed.
TExpected<TFrames> ReadFrames(const TOptions& Options, const TProgramFile& Program,
                              std::string& Reading) {
    std::vector<TProcessMapping> Maps;
    if (Options.HaveMaps) {
        Reading = Options.MapsPath;
        TExpected<std::vector<TProcessMapping>> Read = ReadMaps(Options);
        if (!Read) return Read.TakeError();
        Maps = std::move(*Read);
    }
    const std::string Source = Options.Source();
    Reading = Source;
    TExpected<support::TInputBytes> Input = support::ReadInput(Options.InputPath, Source);
    if (!Input) return Input.TakeError();
    const std::string_view Bytes = Input->Bytes();
    TExpected<TFrames> Read = TError{};
    if (IsCore(Bytes)) {
        Read = ReadCoreFrames(Bytes, Source, Program, Options.Match);
    } else if (IsElf(Bytes)) {
        Read = TextError(Source, "it is an ELF file but not a core file");
    } else {
        Read = ReadTraceFrames(
            Bytes, {Source, Options.HaveMaps ? &Maps : nullptr, &Program, Options.Match});
    }
    Reading.clear();
    return Read;
}

// Writes the report of Frames to the output, which must be none of the run's inputs: PROGRAM,
// the input, the --maps copy and the files of ModuleFiles.
TExpected<void> WriteReport(const TOptions& Options, const TReportFrames& Frames,
                            const std::vector<std::string>& ModuleFiles) {
    const std::string Report =
        ReportText(Frames, std::string(support::LastComponent(Options.Match.ModuleName.empty()
                                                                  ? Options.Program
                                                                  : Options.Match.ModuleName)));
    std::vector<wholefile::TInput> Inputs{{Options.Program, "the program itself"}};
    Inputs.push_back(
        {Options.ReadsStandardInput() ? "/proc/self/fd/0" : Options.InputPath, "the input itself"});
    if (Options.HaveMaps) Inputs.push_back({Options.MapsPath, "the --maps copy"});
    for (const std::string& Module : ModuleFiles)
        Inputs.push_back({Module, "the file of a module of " + Options.Source()});
    if (TExpected<void> Apart = wholefile::CheckNotInput(Options.Output, Inputs, "report"); !Apart)
        return Apart;
    return wholefile::WriteFileWhole(Options.Output, Report);
}

// Makes the report Options ask for, saying the notes and warnings of the input as they come.
// Reading names what is being read, for the message should memory run out. The error that
// ends the run.
TExpected<void> MakeErr(const TOptions& Options, std::string& Reading) {
    TExpected<TProgramFile> Program = OpenProgram(Options, Reading);
    if (!Program) return Program.TakeError();
    const std::string Source = Options.Source();
    // The files named by the input are mapped where they are looked at.
    const support::TBusGuard Guard(Message(ReasonError(Source.substr(0, 4096), "can't read it",
                                                       "it or a file it names changed while it "
                                                       "was read")) +
                                   "\n");
    TExpected<TFrames> Read = ReadFrames(Options, *Program, Reading);
    if (!Read) return Read.TakeError();
    for (const std::string& Note : Read->Notes)
        Say(TextError("", Note));
    TExpected<TReportFrames> Chosen = ChooseFrames(*Read, *Program);
    if (!Chosen) return Chosen.TakeError();
    // A run that writes no report fails, so that a script never takes an old report for it.
    if (Read->Frames.empty())
        return TextError(Source, "no line of it is a frame of a trace; " + Options.Output +
                                     " is not written");
    if (Chosen->Addresses.empty())
        return TextError(Source, "no frame of " + Options.Program + " in it; " + Options.Output +
                                     " is not written");
    return WriteReport(Options, *Chosen, Read->Files);
}

// The run of the command line; Reading names what is being read, as MakeErr says.
int RunCommandLine(int ArgumentCount, char** Arguments, std::string& Reading) {
    TExpected<TCommandLine> Command = ParseCommandLine(ArgumentCount, Arguments);
    if (!Command) return Misused(Command.Error());
    switch (Command->Action) {
    case TAction::Help:
        return PrintOut(Usage);
    case TAction::Version:
        return PrintOut("quarnel-mkerr " QUARNEL_VERSION "\n");
    case TAction::Usage:
        std::fputs(Usage, stderr);
        return 1;
    case TAction::Run:
        break;
    }
    if (TExpected<void> Made = MakeErr(Command->Options, Reading); !Made) {
        Say(Made.Error());
        return 1;
    }
    return 0;
}

} // namespace

int RunMakeErr(int ArgumentCount, char** Arguments) {
    std::string Reading;
    // Out of memory is a refusal like any other; the unwinding has given back what was taken.
    try {
        return RunCommandLine(ArgumentCount, Arguments, Reading);
    } catch (const std::bad_alloc&) {
        if (Reading.empty())
            Say(TextError("", "memory ran out while the report was made"));
        else
            Say(ReasonError(Reading, "can't read it", "memory ran out"));
        return 1;
    }
}

} // namespace quarnel::mkerr
