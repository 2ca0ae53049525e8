// The quarnel-mkmap command line: reads a program, shapes its map and writes it whole.
#include "quarnel/elf.h"
#include "quarnel/mkmap.h"
#include "quarnel/version.h"
#include "quarnel/wholefile.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace quarnel::mkmap {

namespace {

constexpr const char* Usage =
    "Usage: quarnel-mkmap [--demangle] [--inlines=inner|outer] [--debug-dir DIR]... PROGRAM\n"
    "                     [OUTPUT]\n"
    "Writes the map file of an ELF executable or shared object built with debug information.\n"
    "OUTPUT is PROGRAM followed by .MPP unless given, so that 'quarnel PROGRAM' finds it.\n"
    "  --demangle        readable C++ routine names instead of linkage names\n"
    "  --inlines=inner   inlined code is named after the inlined routine, with its own line\n"
    "                    (the default, as addr2line -f answers)\n"
    "  --inlines=outer   inlined code is named after the routine that holds it, with the line\n"
    "                    of the outermost inlined call\n"
    "  --debug-dir DIR   also look for separate debug files under DIR (may be repeated)\n"
    "  --help            this text\n"
    "  --version         the version\n";

// Every message of quarnel-mkmap: "quarnel-mkmap: " and the error, said of Program where it
// names no file of its own.
void Say(const TError& Error, const std::string& Program = {}) {
    std::fprintf(stderr, "quarnel-mkmap: %s\n", Describe(Error, Program).c_str());
}

// A usage error: its message, then the usage.
int Misused(const std::string& Message) {
    Say(TextError("", Message));
    std::fputs(Usage, stderr);
    return 1;
}

// The run of RunMakeMap; Reading names what is being read, for the message should memory run out.
int MakeMap(int ArgumentCount, char** Arguments, std::string& Reading) {
    TReadOptions Options;
    std::string Program, Output;
    int Positional = 0;
    bool OptionsEnded = false;
    for (int I = 1; I < ArgumentCount; ++I) {
        std::string_view Argument = Arguments[I];
        if (!OptionsEnded && Argument == "--demangle") {
            Options.Demangle = true;
        } else if (!OptionsEnded && Argument == "--debug-dir") {
            // The folders reach elfutils as one list separated by ':'.
            if (I + 1 == ArgumentCount || Arguments[I + 1][0] == '\0' ||
                std::strchr(Arguments[I + 1], ':') != nullptr) {
                return Misused("--debug-dir needs a folder without ':'");
            }
            Options.DebugDirs.emplace_back(Arguments[++I]);
        } else if (!OptionsEnded && Argument == "--inlines=inner") {
            Options.Inlines = TInlines::Inner;
        } else if (!OptionsEnded && Argument == "--inlines=outer") {
            Options.Inlines = TInlines::Outer;
        } else if (!OptionsEnded && Argument == "--help") {
            std::fputs(Usage, stdout);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        } else if (!OptionsEnded && Argument == "--version") {
            std::fputs("quarnel-mkmap " QUARNEL_VERSION "\n", stdout);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        } else if (!OptionsEnded && Argument == "--") {
            OptionsEnded = true;
        } else if (!OptionsEnded && Argument.size() > 1 && Argument[0] == '-') {
            return Misused("unknown option " + std::string(Argument));
        } else if (Positional == 0) {
            Program = Argument;
            ++Positional;
        } else if (Positional == 1) {
            Output = Argument;
            ++Positional;
        } else {
            std::fputs(Usage, stderr);
            return 1;
        }
    }
    if (Positional == 0 || Program.empty()) {
        std::fputs(Usage, stderr);
        return 1;
    }
    if (Positional == 1) Output = Program + ".MPP";
    if (Output.empty()) {
        std::fputs(Usage, stderr);
        return 1;
    }

    // Nothing is read for an output that can't be written without replacing what it must not.
    if (TExpected<void> Writable = wholefile::CheckOutput(Output); !Writable) {
        Say(Writable.Error());
        return 1;
    }
    Reading = Program;
    TExpected<TProgramCode> Code = ReadProgram(Program, Options);
    if (!Code) {
        Say(Code.Error(), Program);
        return 1;
    }
    for (const std::string& Warning : Code->Warnings)
        Say(TextError(Program, "warning: " + Warning));
    if (!Code->HasDebugInfo)
        Say(TextError(Program, "warning: no debug information; the map names the routines of the "
                               "symbol table and has no source lines"));
    TExpected<TMapContent> Map = BuildMapContent(*Code);
    if (!Map) {
        Say(Map.Error(), Program);
        return 1;
    }
    std::vector<wholefile::TInput> Inputs{{Program, "the program itself"}};
    for (const auto& [Role, Path] : Code->InputFiles)
        Inputs.push_back({Path, Role});
    if (TExpected<void> Apart = wholefile::CheckNotInput(Output, Inputs, "map"); !Apart) {
        Say(Apart.Error());
        return 1;
    }
    if (TExpected<void> Written = wholefile::WriteFileWhole(Output, EncodeMapFile(*Map));
        !Written) {
        Say(Written.Error());
        return 1;
    }
    constexpr std::string_view MapSuffix = ".MPP";
    if (Output.size() <= MapSuffix.size() ||
        Output.compare(Output.size() - MapSuffix.size(), MapSuffix.size(), MapSuffix) != 0)
        Say(TextError(Output, "warning: the map is written, but quarnel BASE looks for the map "
                              "of BASE as BASE.MPP"));
    return 0;
}

} // namespace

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
