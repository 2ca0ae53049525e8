// The quarnel-mkmap command line: reads a program, shapes its map and writes it whole.
#include "mkmap/mkmap.h"
#include "version/version.h"
#include "wholefile/wholefile.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace quarnel::mkmap {

namespace {

constexpr const char* Usage =
    "Usage: quarnel-mkmap [--demangle] [--inlines=inner|outer|chain] [--debug-dir DIR]...\n"
    "                     PROGRAM [OUTPUT]\n"
    "Writes the map file of an ELF executable or shared object built with debug information.\n"
    "OUTPUT is PROGRAM followed by .MPP unless given, so that 'quarnel PROGRAM' finds it.\n"
    "  --demangle        readable C++ routine names instead of linkage names\n"
    "  --inlines=inner   inlined code is named after the inlined routine, with its own line\n"
    "                    (the default, as addr2line -f answers)\n"
    "  --inlines=outer   inlined code is named after the routine that holds it, with the line\n"
    "                    of the outermost inlined call\n"
    "  --inlines=chain   as inner, and the map also holds every inlined caller of the code,\n"
    "                    which quarnel shows after it (as addr2line -f -i does)\n"
    "  --debug-dir DIR   also look for separate debug files under DIR (may be repeated)\n"
    "  --help            this text\n"
    "  --version         the version\n";

void Complain(const std::string& About, const std::string& Message) {
    std::fprintf(stderr, "quarnel-mkmap: %s: %s\n", About.c_str(), Message.c_str());
}

} // namespace

int RunMakeMap(int ArgumentCount, char** Arguments) {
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
                std::fprintf(stderr, "quarnel-mkmap: --debug-dir needs a folder without ':'\n%s",
                             Usage);
                return 1;
            }
            Options.DebugDirs.emplace_back(Arguments[++I]);
        } else if (!OptionsEnded && Argument == "--inlines=inner") {
            Options.Inlines = TInlines::Inner;
        } else if (!OptionsEnded && Argument == "--inlines=outer") {
            Options.Inlines = TInlines::Outer;
        } else if (!OptionsEnded && Argument == "--inlines=chain") {
            Options.Inlines = TInlines::Chain;
        } else if (!OptionsEnded && Argument == "--help") {
            std::fputs(Usage, stdout);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        } else if (!OptionsEnded && Argument == "--version") {
            std::fputs("quarnel-mkmap " QUARNEL_VERSION "\n", stdout);
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        } else if (!OptionsEnded && Argument == "--") {
            OptionsEnded = true;
        } else if (!OptionsEnded && Argument.size() > 1 && Argument[0] == '-') {
            std::fprintf(stderr, "quarnel-mkmap: unknown option %s\n%s", Arguments[I], Usage);
            return 1;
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

    TProgramCode Code;
    std::string Error;
    if (!ReadProgram(Program, Options, Code, Error)) {
        Complain(Program, Error);
        return 1;
    }
    for (const std::string& Warning : Code.Warnings)
        Complain(Program, "warning: " + Warning);
    if (!Code.HasDebugInfo)
        Complain(Program, "warning: no debug information; the map names the routines of the "
                          "symbol table and has no source lines");
    TMapContent Map;
    std::string Chains;
    if (!BuildMapContent(Code, Map, Error,
                         Options.Inlines == TInlines::Chain ? &Chains : nullptr)) {
        Complain(Program, Error);
        return 1;
    }
    std::string Bytes = EncodeMapFile(Map);
    // A section's length has 32 bits; chains beyond it are left out, the map still answers.
    if (Chains.size() > 0xFFFFFFFF) {
        Complain(Program, "warning: its inline chains are too large for a map; it has none");
        Chains.clear();
    }
    if (!Chains.empty()) Bytes += EncodeMapTrailer({{TrailerTagInlineChains, Chains}});
    if (wholefile::SameFile(Program, Output)) {
        Complain(Output, "is the program itself; the map must go elsewhere");
        return 1;
    }
    if (!wholefile::WriteFileWhole(Output, Bytes, Error)) {
        Complain(Output, Error);
        return 1;
    }
    constexpr std::string_view MapSuffix = ".MPP";
    if (Output.size() <= MapSuffix.size() ||
        Output.compare(Output.size() - MapSuffix.size(), MapSuffix.size(), MapSuffix) != 0)
        Complain(Output, "warning: the map is written, but quarnel BASE looks for the map "
                         "of BASE as BASE.MPP");
    return 0;
}

} // namespace quarnel::mkmap
