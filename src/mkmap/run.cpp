// The quarnel-mkmap command line: reads a program, shapes its map and writes it whole.
#include "mkmap/field.h"
#include "mkmap/mkmap.h"
#include "quarnel/store.h"
#include "version/version.h"
#include "wholefile/wholefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::mkmap {

namespace {

constexpr const char* Usage =
    "Usage: quarnel-mkmap [--demangle] [--inlines=inner|outer] [--debug-dir DIR]... PROGRAM\n"
    "                     [OUTPUT]\n"
    "       quarnel-mkmap [OPTION]... --store DIR PROGRAM\n"
    "       quarnel-mkmap [OPTION]... [--store DIR]... [--server URL]... --for-report NAME.ERR\n"
    "                     [OUTPUT]\n"
    "       quarnel-mkmap [OPTION]... [--store DIR]... [--server URL]... --build-id HEX OUTPUT\n"
    "       quarnel-mkmap --print-build-id MAP\n"
    "Writes the map file of an ELF executable or shared object built with debug information.\n"
    "OUTPUT is PROGRAM followed by .MPP unless given, so that 'quarnel PROGRAM' finds it.\n"
    "  --demangle        readable C++ routine names instead of linkage names\n"
    "  --inlines=inner   inlined code is named after the inlined routine, with its own line\n"
    "                    (the default, as addr2line -f answers)\n"
    "  --inlines=outer   inlined code is named after the routine that holds it, with the line\n"
    "                    of the outermost inlined call\n"
    "  --debug-dir DIR   also look for separate debug files under DIR (may be repeated)\n"
    "  --store DIR       with PROGRAM: write its map as DIR/.build-id/xx/rest.MPP; with\n"
    "                    --for-report or --build-id: look for the build there first\n"
    "  --for-report NAME.ERR  the map of the build the report names (its Build-ID), by\n"
    "                    default to NAME.MPP, from the stores, the debug folders,\n"
    "                    /usr/lib/debug or debuginfod servers\n"
    "  --build-id HEX    the same for a build ID given by hand\n"
    "  --server URL      ask this debuginfod server instead of those of DEBUGINFOD_URLS\n"
    "                    (may be repeated)\n"
    "  --print-build-id  print the build ID that the map MAP carries\n"
    "  --help            this text\n"
    "  --version         the version\n";

void Complain(const std::string& About, const std::string& Message) {
    std::fprintf(stderr, "quarnel-mkmap: %s: %s\n", About.c_str(), Message.c_str());
}

// Reads the regular file at Path whole into Bytes; false with the reason in Error.
bool ReadRegularFile(const std::string& Path, std::string& Bytes, std::string& Error) {
    const int Fd = ::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0) {
        Error = std::string("can't be opened: ") + std::strerror(errno);
        return false;
    }
    struct stat Status;
    bool Ok = ::fstat(Fd, &Status) == 0 && S_ISREG(Status.st_mode);
    if (!Ok) Error = "is not a regular file";
    while (Ok) {
        char Piece[65536];
        const ssize_t Got = ::read(Fd, Piece, sizeof Piece);
        if (Got < 0 && errno == EINTR) continue;
        if (Got < 0) {
            Error = std::string("can't be read: ") + std::strerror(errno);
            Ok = false;
        }
        if (Got <= 0) break;
        Bytes.append(Piece, static_cast<std::size_t>(Got));
    }
    ::close(Fd);
    return Ok;
}

// Prints the build ID that the map at Path carries in lower-case hex; the exit status.
int PrintBuildId(const std::string& Path) {
    std::string Bytes, Error;
    if (!ReadRegularFile(Path, Bytes, Error)) {
        Complain(Path, Error);
        return 1;
    }
    // The loader takes any bytes as a map (and ends the run on a negative count), so the tables'
    // extent is checked first.
    if (!MapTablesEnd(Bytes)) {
        Complain(Path, "is not a map: its tables run past its end");
        return 1;
    }
    std::optional<MapTables> Tables = LoadMapFile(std::make_unique<TMemorySource>(Bytes));
    const std::string_view Id = Tables ? Tables->Trailer.BuildId() : std::string_view();
    if (Id.empty()) {
        Complain(Path, "carries no build ID");
        return 1;
    }
    std::string Text;
    for (const char Byte : Id) {
        static constexpr char Digits[] = "0123456789abcdef";
        Text += Digits[static_cast<unsigned char>(Byte) >> 4];
        Text += Digits[static_cast<unsigned char>(Byte) & 15];
    }
    Text += '\n';
    std::fputs(Text.c_str(), stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

// The folder argument of Option at I + 1, refused when it is missing, empty or holds a ':'
// (the folders reach elfutils as one list separated by ':').
bool TakeFolder(int ArgumentCount, char** Arguments, int& I, std::vector<std::string>& Into) {
    if (I + 1 == ArgumentCount || Arguments[I + 1][0] == '\0' ||
        std::strchr(Arguments[I + 1], ':') != nullptr) {
        std::fprintf(stderr, "quarnel-mkmap: %s needs a folder without ':'\n%s", Arguments[I],
                     Usage);
        return false;
    }
    Into.emplace_back(Arguments[++I]);
    return true;
}

// The argument of Option at I + 1 into Into; false, having said so, when it is missing or empty.
bool TakeValue(int ArgumentCount, char** Arguments, int& I, std::string& Into) {
    if (I + 1 == ArgumentCount || Arguments[I + 1][0] == '\0') {
        std::fprintf(stderr, "quarnel-mkmap: %s needs a value\n%s", Arguments[I], Usage);
        return false;
    }
    Into = Arguments[++I];
    return true;
}

} // namespace

std::string MapTrailerOf(const std::string& Path, const TProgramCode& Code) {
    std::vector<TTrailerSection> Sections;
    if (!Code.BuildId.empty() && Code.BuildId.size() <= MaxBuildIdBytes)
        Sections.push_back({TrailerTagBuildId, Code.BuildId});
    const std::size_t Slash = Path.rfind('/');
    const std::string_view Module =
        std::string_view(Path).substr(Slash == std::string::npos ? 0 : Slash + 1);
    // A name the loader would refuse is left out rather than written.
    if (!Module.empty() && Module.size() <= MaxModuleNameBytes && IsValidUtf8(Module) &&
        Module.find('\0') == std::string_view::npos)
        Sections.push_back({TrailerTagModule, Module});
    return EncodeMapTrailer(Sections);
}

int WriteMap(const std::string& Program, const TReadOptions& Options, const std::string& Output,
             const std::optional<std::string>& Module) {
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
    if (!BuildMapContent(Code, Map, Error)) {
        Complain(Program, Error);
        return 1;
    }
    if (wholefile::SameFile(Program, Output)) {
        Complain(Output, "is the program itself; the map must go elsewhere");
        return 1;
    }
    if (!wholefile::WriteFileWhole(
            Output, EncodeMapFile(Map) + MapTrailerOf(Module.value_or(Program), Code), Error)) {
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

int RunMakeMap(int ArgumentCount, char** Arguments) {
    TReadOptions Options;
    TFieldOptions Field;
    std::string Report, BuildId;
    bool ForBuild = false;
    std::string Program, Output;
    int Positional = 0;
    bool OptionsEnded = false;
    for (int I = 1; I < ArgumentCount; ++I) {
        std::string_view Argument = Arguments[I];
        if (!OptionsEnded && Argument == "--print-build-id") {
            // A query of its own: exactly one MAP after it, nothing else.
            if (ArgumentCount != 3 || I != 1) {
                std::fputs(Usage, stderr);
                return 1;
            }
            return PrintBuildId(Arguments[2]);
        } else if (!OptionsEnded && Argument == "--demangle") {
            Options.Demangle = true;
        } else if (!OptionsEnded && Argument == "--debug-dir") {
            if (!TakeFolder(ArgumentCount, Arguments, I, Options.DebugDirs)) return 1;
        } else if (!OptionsEnded && Argument == "--store") {
            if (!TakeFolder(ArgumentCount, Arguments, I, Field.Stores)) return 1;
        } else if (!OptionsEnded && Argument == "--server") {
            std::string Server;
            if (!TakeValue(ArgumentCount, Arguments, I, Server)) return 1;
            // DEBUGINFOD_URLS separates its servers by spaces.
            if (Server.find_first_of(" \t\n") != std::string::npos) {
                std::fprintf(stderr, "quarnel-mkmap: --server needs a URL without blanks\n%s",
                             Usage);
                return 1;
            }
            Field.Servers.push_back(Server);
        } else if (!OptionsEnded && (Argument == "--for-report" || Argument == "--build-id")) {
            if (ForBuild) {
                std::fprintf(stderr, "quarnel-mkmap: one --for-report or --build-id at a time\n%s",
                             Usage);
                return 1;
            }
            ForBuild = true;
            if (!TakeValue(ArgumentCount, Arguments, I,
                           Argument == "--for-report" ? Report : BuildId))
                return 1;
            if (Argument == "--build-id") {
                for (char& C : BuildId)
                    if (C >= 'A' && C <= 'F') C = static_cast<char>(C - 'A' + 'a');
                if (!store::IsBuildIdHex(BuildId)) {
                    std::fprintf(stderr,
                                 "quarnel-mkmap: --build-id needs an even number (2 to 128) of "
                                 "hexadecimal digits\n%s",
                                 Usage);
                    return 1;
                }
            }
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
    if (ForBuild) {
        // Here the only operand is the output.
        if (Positional > 1 || (Positional == 1 && Program.empty()) ||
            (!BuildId.empty() && Positional == 0)) {
            std::fputs(Usage, stderr);
            return 1;
        }
        if (!BuildId.empty()) return RunForBuildId(BuildId, Options, Field, Program);
        return RunForReport(Report, Options, Field, Program);
    }
    if (!Field.Servers.empty()) {
        std::fprintf(stderr, "quarnel-mkmap: --server goes with --for-report or --build-id\n%s",
                     Usage);
        return 1;
    }
    if (Positional == 0 || Program.empty()) {
        std::fputs(Usage, stderr);
        return 1;
    }
    if (!Field.Stores.empty()) {
        if (Field.Stores.size() > 1 || Positional > 1) {
            std::fprintf(stderr,
                         "quarnel-mkmap: --store DIR PROGRAM writes into one store and "
                         "takes no OUTPUT\n%s",
                         Usage);
            return 1;
        }
        return RunStore(Field.Stores.front(), Program, Options);
    }
    if (Positional == 1) Output = Program + ".MPP";
    if (Output.empty()) {
        std::fputs(Usage, stderr);
        return 1;
    }
    return WriteMap(Program, Options, Output);
}

} // namespace quarnel::mkmap
