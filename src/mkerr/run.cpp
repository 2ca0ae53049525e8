// SPDX-License-Identifier: MIT
// The quarnel-mkerr command line: reads a core file or a trace and writes PROGRAM's report.
#include "quarnel/mkerr.h"
#include "quarnel/reporttrailer.h"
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
    "first, as offsets in its file; frames of other modules are counted on standard error.\n"
    "OUTPUT is PROGRAM followed by .ERR unless given, so that 'quarnel PROGRAM' finds it.\n"
    "  --module NAME  the name PROGRAM's module has in INPUT, when it is not PROGRAM's own\n"
    "                 file name (a library's soname, a program renamed since)\n"
    "  --maps FILE    a copy of /proc/PID/maps of the failed process, to place addresses\n"
    "                 that come without a module offset (bare ones, symbolized sanitizer frames)\n"
    "  -o OUTPUT      where to write the report\n"
    "  --help         this text\n"
    "  --version      the version\n";

// Every message of quarnel-mkerr: "quarnel-mkerr: " and the error.
void Say(const TError& Error) {
    std::fprintf(stderr, "quarnel-mkerr: %s\n", Describe(Error).c_str());
}

// A usage error: its message, then the usage.
int Misused(const std::string& Message) {
    Say(TextError("", Message));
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

// "0x" and the lower-case digits of Value.
std::string Hex(std::uint64_t Value) {
    char Text[24];
    std::snprintf(Text, sizeof Text, "0x%" PRIx64, Value);
    return Text;
}

} // namespace

std::string ReportTrailer(const std::string& BuildId, const std::string& Module) {
    // A value the reader would drop is left out rather than written.
    unsigned char Id[support::MaxBuildIdBytes];
    const std::size_t IdSize =
        support::IsBuildIdText(BuildId) ? support::DecodeBuildId(BuildId, Id) : 0;
    TReportTrailerFields Fields{{reinterpret_cast<const char*>(Id), IdSize}, Module};
    if (!IsReportModuleName(Fields.Module)) Fields.Module = {};
    return EncodeReportTrailer(Fields).value_or(std::string());
}

namespace {

// The run of RunMakeErr; Reading names what is being read, for the message should memory run out.
int MakeErr(int ArgumentCount, char** Arguments, std::string& Reading) {
    TMatchOptions Match;
    std::string Program, InputPath, Output, MapsPath;
    bool HaveMaps = false, HaveOutput = false;
    int Positional = 0;
    bool OptionsEnded = false;
    for (int I = 1; I < ArgumentCount; ++I) {
        std::string_view Argument = Arguments[I];
        const bool Valued = Argument == "--module" || Argument == "--maps" || Argument == "-o";
        if (!OptionsEnded && Argument == "--help") {
            std::fputs(Usage, stdout);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        } else if (!OptionsEnded && Argument == "--version") {
            std::fputs("quarnel-mkerr " QUARNEL_VERSION "\n", stdout);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        } else if (!OptionsEnded && Valued) {
            if (I + 1 == ArgumentCount || Arguments[I + 1][0] == '\0') {
                return Misused(std::string(Argument) + " needs a value");
            }
            std::string Value = Arguments[++I];
            if (Argument == "--module") Match.ModuleName = Value;
            if (Argument == "--maps") MapsPath = Value, HaveMaps = true;
            if (Argument == "-o") Output = Value, HaveOutput = true;
        } else if (!OptionsEnded && Argument == "--") {
            OptionsEnded = true;
        } else if (!OptionsEnded && Argument.size() > 1 && Argument[0] == '-') {
            return Misused("unknown option " + std::string(Argument));
        } else if (Positional == 0) {
            Program = Argument;
            ++Positional;
        } else if (Positional == 1) {
            InputPath = Argument;
            ++Positional;
        } else {
            std::fputs(Usage, stderr);
            return 1;
        }
    }
    if (Program.empty()) {
        std::fputs(Usage, stderr);
        return 1;
    }
    if (!HaveOutput) Output = Program + ".ERR";
    const std::string Source = InputPath.empty() || InputPath == "-" ? "standard input" : InputPath;

    // Nothing is read for an output that can't be written without replacing what it must not.
    if (TExpected<void> Writable = wholefile::CheckOutput(Output); !Writable) {
        Say(Writable.Error());
        return 1;
    }
    Reading = Program;
    TExpected<TProgramFile> File = ReadProgramFile(Program);
    if (!File) {
        Say(File.Error());
        return 1;
    }
    // The files named by the input are mapped where they are looked at.
    const support::TBusGuard Guard(
        "quarnel-mkerr: " + Source.substr(0, 4096) +
        ": can't read it: it or a file it names changed while it was read\n");
    std::vector<TMapping> Maps;
    if (HaveMaps) {
        Reading = MapsPath;
        TExpected<support::TInputBytes> Text = support::ReadInput(MapsPath, MapsPath);
        if (!Text) {
            Say(Text.Error());
            return 1;
        }
        TExpected<std::vector<TMapping>> Parsed = ParseMaps(Text->Bytes());
        if (!Parsed) {
            TError Error = Parsed.TakeError();
            Error.Concerns = MapsPath;
            Say(Error);
            return 1;
        }
        Maps = std::move(*Parsed);
    }

    Reading = Source;
    TExpected<support::TInputBytes> Input = support::ReadInput(InputPath, Source);
    if (!Input) {
        Say(Input.Error());
        return 1;
    }
    const std::string_view Bytes = Input->Bytes();
    TExpected<TFrames> Read = TError{};
    if (IsCore(Bytes)) {
        Read = ReadCoreFrames(Bytes, Source, *File, Match);
    } else if (IsElf(Bytes)) {
        Read = TextError(Source, "it is an ELF file but not a core file");
    } else {
        Read = ReadTraceFrames(Bytes, {Source, HaveMaps ? &Maps : nullptr, &*File, Match});
    }
    Reading.clear();
    if (!Read) {
        Say(Read.Error());
        return 1;
    }
    const std::vector<TFrame>& Frames = Read->Frames;
    for (const std::string& Note : Read->Notes)
        Say(TextError("", Note));

    // The report, and the count of the other modules' frames in the order they first come.
    std::string Report = "Addr:\n";
    std::size_t Written = 0;
    std::string Proven; // the build ID the input gives for PROGRAM's frames
    std::vector<std::pair<std::string, std::size_t>> Skipped;
    for (const TFrame& F : Frames) {
        if (!F.OfProgram) {
            const std::string Name = F.Module.empty()
                                         ? std::string("no known module")
                                         : std::string(support::LastComponent(F.Module));
            std::size_t I = 0;
            while (I < Skipped.size() && Skipped[I].first != Name)
                ++I;
            if (I == Skipped.size()) Skipped.push_back({Name, 0});
            ++Skipped[I].second;
            continue;
        }
        // The map answers for the byte before each address: a return address stays as it is,
        // and an exact instruction address moves one on, so that both name their own line.
        const std::uint64_t Address = F.Offset + (F.Exact ? 1 : 0);
        if (F.Offset > 0xFFFFFFFEu + (F.Exact ? 0u : 1u)) {
            // A step past the last address keeps the line's own value.
            Say(TextError(F.Where, "the address " + Hex(Address < F.Offset ? F.Offset : Address) +
                                       " in " + Program +
                                       " is above FFFFFFFF, which a report can't hold"));
            return 1;
        }
        // The instruction itself, or the call a return address follows, is PROGRAM's code
        // unless the input is of another build.
        if (!IsInCode(*File, F.Exact ? F.Offset : F.Offset - 1)) {
            Say(TextError(F.Where, "the address " + Hex(F.Offset) + " is outside the code of " +
                                       Program + ": the input is not of this build"));
            return 1;
        }
        // At most FFFFFFFF, as checked above.
        Report += support::UpperHex8(static_cast<std::uint32_t>(Address)) + "\n";
        if (Proven.empty()) Proven = F.BuildId;
        ++Written;
    }
    for (const auto& [Name, Count] : Skipped)
        Say(TextError("", "skipped " + std::to_string(Count) + " frame" + (Count == 1 ? "" : "s") +
                              " of " + Name));
    if (Frames.empty()) {
        Say(TextError(Source, "warning: no line of it is a frame of a trace; " + Output +
                                  " is not written"));
        return 0;
    }
    if (Written == 0) {
        Say(TextError(Source,
                      "warning: no frame of " + Program + " in it; " + Output + " is not written"));
        return 0;
    }
    Report += ReportTrailer(Proven, std::string(support::LastComponent(
                                        Match.ModuleName.empty() ? Program : Match.ModuleName)));
    std::vector<wholefile::TInput> Inputs{{Program, "the program itself"}};
    if (InputPath.empty() || InputPath == "-")
        Inputs.push_back({"/proc/self/fd/0", "the input itself"});
    else
        Inputs.push_back({InputPath, "the input itself"});
    if (HaveMaps) Inputs.push_back({MapsPath, "the --maps copy"});
    for (const std::string& Module : Read->Files)
        Inputs.push_back({Module, "the file of a module of " + Source});
    if (TExpected<void> Apart = wholefile::CheckNotInput(Output, Inputs, "report"); !Apart) {
        Say(Apart.Error());
        return 1;
    }
    if (TExpected<void> Done = wholefile::WriteFileWhole(Output, Report); !Done) {
        Say(Done.Error());
        return 1;
    }
    return 0;
}

} // namespace

int RunMakeErr(int ArgumentCount, char** Arguments) {
    std::string Reading;
    // Out of memory is a refusal like any other; the unwinding has given back what was taken.
    try {
        return MakeErr(ArgumentCount, Arguments, Reading);
    } catch (const std::bad_alloc&) {
        if (Reading.empty())
            Say(TextError("", "memory ran out while the report was made"));
        else
            Say(ReasonError(Reading, "can't read it", "memory ran out"));
        return 1;
    }
}

} // namespace quarnel::mkerr
