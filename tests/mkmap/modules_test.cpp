// SPDX-License-Identifier: MIT
// The maps of a report's further modules: an app and its own library, built by gcc and clang at
// -O0 and -O2, and the C library. Each module's map, found by its build ID in a store, made
// from its own file with its debug file, or from its symbol tables alone, is compared with the
// module's own map, with addr2line, and, from the symbol tables, with gdb.
#include "quarnel/elf.h"
#include "quarnel/index.h"
#include "quarnel/mapfile.h"
#include "quarnel/mkmap.h"
#include "quarnel/reporttrailer.h"
#include "quarnel/source.h"
#include "tools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace quarnel::test {
namespace {

struct TPlugBuild {
    const char* Name;
    const char* Dir; // holds app and libplug.so
};

const TPlugBuild PlugBuilds[] = {
#include "plug.inc"
};

void PrintTo(const TPlugBuild& Build, std::ostream* Out) {
    *Out << Build.Name;
}

constexpr const char* LibcPath = "/lib/x86_64-linux-gnu/libc.so.6";
constexpr const char* LibstdcxxPath = "/usr/lib/x86_64-linux-gnu/libstdc++.so.6";

// The raw build ID of the ELF file at Path; empty, a failure of the test, when it has none.
std::string RawBuildId(const std::string& Path) {
    TExpected<elf::TElfFile> File = elf::OpenElf(Path, elf::TReading::Whole);
    EXPECT_TRUE(File) << Path;
    if (!File) return "";
    const std::vector<unsigned char> Id = elf::BuildIdBytes(File->Get());
    EXPECT_FALSE(Id.empty()) << Path;
    return {Id.begin(), Id.end()};
}

std::string HexOf(std::string_view Raw) {
    std::string Text;
    for (const char C : Raw) {
        char Digits[3];
        std::snprintf(Digits, sizeof Digits, "%02x", static_cast<unsigned char>(C));
        Text += Digits;
    }
    return Text;
}

// A module of a report's module table.
struct TModule {
    std::string Name, Path, BuildId; // BuildId raw; an empty Path or BuildId is left out
};

// The report of Modules[Own] whose frame list is Frames: its own frames in the main section,
// every frame in the trailer, each module placed at an address of its own.
std::string ReportOf(const std::vector<TModule>& Modules, std::uint32_t Own,
                     const std::vector<TReportFrame>& Frames) {
    TReportTrailerFields Fields;
    Fields.BuildId = Modules[Own].BuildId;
    Fields.Module = Modules[Own].Name;
    for (std::size_t I = 0; I < Modules.size(); ++I) {
        const std::uint64_t Bias = 0x7f0000000000 + I * 0x10000000;
        Fields.Modules.push_back(
            {Modules[I].BuildId, Modules[I].Name, Modules[I].Path, Bias, Bias, Bias + 0x1000000});
    }
    Fields.OwnModule = Own;
    Fields.Frames = Frames;
    std::string Text = "Addr:\n";
    for (const TReportFrame& Frame : Frames) {
        if (Frame.Module != Own) continue;
        char Line[24];
        std::snprintf(Line, sizeof Line, "%08" PRIX64 "\n", Frame.Offset + (Frame.ExactPc ? 1 : 0));
        Text += Line;
    }
    const std::optional<std::string> Trailer = EncodeReportTrailer(Fields);
    EXPECT_TRUE(Trailer);
    return Text + Trailer.value_or("");
}

// Makes a .build-id tree under Root that holds each of Files under its build ID; returns Root.
std::string BuildIdTree(const std::string& Root, const std::vector<std::string>& Files) {
    for (const std::string& File : Files) {
        const std::string Id = HexOf(RawBuildId(File));
        std::string Dir = Root;
        for (const std::string& Part : {std::string("/.build-id"), "/" + Id.substr(0, 2)}) {
            Dir += Part;
            ::mkdir(Root.c_str(), 0755);
            ::mkdir(Dir.c_str(), 0755);
        }
        EXPECT_EQ(::symlink(File.c_str(), (Dir + "/" + Id.substr(2)).c_str()), 0) << File;
    }
    return Root;
}

// The map quarnel-mkmap writes with Arguments to Output; fails the test unless it succeeds
// with exactly Err on standard error.
std::string MadeMap(std::vector<std::string> Arguments, const std::string& Output,
                    const std::string& Err = "") {
    Arguments.push_back(Output);
    const TRunResult Made = RunMakeMap(Arguments);
    EXPECT_EQ(Made.Status, 0) << Made.Err;
    EXPECT_EQ(Made.Signal, 0);
    EXPECT_EQ(Made.Out, "");
    EXPECT_EQ(Made.Err, Err);
    return FileBytes(Output);
}

// The maps of further modules that Map carries.
std::vector<std::string> ModuleMapsIn(const std::string& Map) {
    const std::optional<TMapTrailer> Trailer = ReadMapTrailer(Map);
    EXPECT_TRUE(Trailer);
    std::vector<std::string> Maps;
    for (std::size_t I = 0; Trailer && I < Trailer->ModuleMapCount(); ++I)
        Maps.emplace_back(Trailer->ModuleMapAt(I));
    return Maps;
}

// Whether Map, which carries the maps of further modules, is Own's map besides them: the same
// tables and the same build ID, module name and inline chains.
::testing::AssertionResult CarriesOwnMap(const std::string& Map, const std::string& Own) {
    const std::optional<std::size_t> End = MapTablesEnd(Map), OwnEnd = MapTablesEnd(Own);
    if (!End || !OwnEnd || Map.compare(0, *End, Own, 0, *OwnEnd) != 0)
        return ::testing::AssertionFailure() << "its tables are not the own module's";
    const std::optional<TMapTrailer> Trailer = ReadMapTrailer(Map),
                                     OwnTrailer = ReadMapTrailer(Own);
    if (!Trailer || !OwnTrailer || Trailer->BuildId() != OwnTrailer->BuildId() ||
        Trailer->Module() != OwnTrailer->Module() ||
        Trailer->InlineChains() != OwnTrailer->InlineChains() ||
        Trailer->SymbolsOnly() != OwnTrailer->SymbolsOnly())
        return ::testing::AssertionFailure() << "its trailer is not the own module's";
    return ::testing::AssertionSuccess();
}

// The return addresses after the calls in the routines of Program.
std::vector<std::uint64_t> ReturnsInRoutines(const std::string& Program) {
    const std::vector<TSpan> Spans = FunctionSymbols(Program);
    std::vector<std::uint64_t> Returns;
    for (const std::uint64_t A : ReturnAddresses(Program))
        for (const TSpan& S : Spans)
            if (S.Start < A && A <= S.End) {
                Returns.push_back(A);
                break;
            }
    return Returns;
}

std::string BaseName(const std::string& Path) {
    return Path.substr(Path.rfind('/') + 1);
}

// Answers the addresses from the module map Map as quarnel does, and compares each with the
// first frame that addr2line gives for the byte before it in Program; files by their last part,
// which the map may cut.
void ExpectAnswersAsAddr2Line(const std::string& Map, const std::string& Program,
                              const std::vector<std::uint64_t>& Addresses) {
    TTempDir Dir;
    Dir.Write("module.MPP", Map);
    const std::vector<TResolved> Got = ResolveWithQuarnel(Dir.File("module"), Addresses);
    std::vector<std::uint64_t> Before;
    Before.reserve(Addresses.size());
    for (const std::uint64_t A : Addresses)
        Before.push_back(A - 1);
    const std::vector<std::vector<TFrame>> Frames = Addr2Line(Program, Before, false);
    ASSERT_EQ(Got.size(), Addresses.size());
    ASSERT_EQ(Frames.size(), Addresses.size());
    for (std::size_t I = 0; I < Addresses.size(); ++I) {
        ASSERT_FALSE(Frames[I].empty());
        const TFrame& Expected = Frames[I].front();
        EXPECT_EQ(Got[I].Routine, Expected.Routine) << std::hex << Addresses[I];
        EXPECT_EQ(BaseName(Got[I].File), BaseName(Expected.File)) << std::hex << Addresses[I];
        EXPECT_EQ(std::to_string(Got[I].Line), Expected.Line) << std::hex << Addresses[I];
    }
}

// What gdb's "info symbol" names at each of Bytes of the ELF file Program, loaded alone: the
// routine's name, or "??" where no symbol matches.
std::vector<std::string> GdbSymbols(const std::string& Program,
                                    const std::vector<std::uint64_t>& Bytes) {
    std::vector<std::string> Arguments{"-batch", "-nx"};
    for (const std::uint64_t Byte : Bytes) {
        char Command[48];
        std::snprintf(Command, sizeof Command, "info symbol 0x%" PRIx64, Byte);
        Arguments.insert(Arguments.end(), {"-ex", Command});
    }
    Arguments.push_back(Program);
    const TRunResult Run = RunProgram(GDB, Arguments);
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    std::vector<std::string> Names;
    std::istringstream Lines(Run.Out);
    for (std::string Line; std::getline(Lines, Line);) {
        if (Line.rfind("No symbol matches", 0) == 0) {
            Names.emplace_back("??");
            continue;
        }
        const std::size_t In = Line.rfind(" in section ");
        if (In == std::string::npos) continue;
        Line.resize(In);
        const std::size_t Plus = Line.rfind(" + ");
        if (Plus != std::string::npos &&
            Line.find_first_not_of("0123456789", Plus + 3) == std::string::npos)
            Line.resize(Plus);
        Names.push_back(Line);
    }
    EXPECT_EQ(Names.size(), Bytes.size()) << Run.Out;
    return Names;
}

// Compares the answers of the symbols-only map Map (made with --demangle) for each routine of
// Symbols (its first byte, its last, and the first byte past its end) with gdb's on Program:
// a name where gdb names one (as the map keeps a long one), ?? where no symbol matches. Where
// routines of Known share their code, gdb may name any of them.
void ExpectSymbolsAsGdb(const std::string& Map, const std::string& Program,
                        const std::vector<TSpan>& Symbols, const std::vector<TSpan>& Known) {
    std::set<std::uint64_t> Chosen;
    for (const TSpan& S : Symbols)
        Chosen.insert({S.Start, S.End - 1, S.End});
    const std::vector<std::uint64_t> Bytes(Chosen.begin(), Chosen.end());
    std::vector<std::uint64_t> Addresses;
    Addresses.reserve(Bytes.size());
    for (const std::uint64_t Byte : Bytes)
        Addresses.push_back(Byte + 1);
    TTempDir Dir;
    Dir.Write("module.MPP", Map);
    const std::vector<TResolved> Got = ResolveWithQuarnel(Dir.File("module"), Addresses);
    const std::vector<std::string> ByGdb = GdbSymbols(Program, Bytes);
    ASSERT_EQ(Got.size(), Bytes.size());
    ASSERT_EQ(ByGdb.size(), Bytes.size());
    std::size_t Named = 0, Past = 0;
    for (std::size_t I = 0; I < Bytes.size(); ++I) {
        std::set<std::string> Aliases{mkmap::ShortenDemangled(ByGdb[I], 255)};
        for (const TSpan& S : Known)
            if (S.Start <= Bytes[I] && Bytes[I] < S.End)
                Aliases.insert(mkmap::ShortenDemangled(Demangled(S.Name), 255));
        if (ByGdb[I] == "??") {
            EXPECT_EQ(Got[I].Routine, "??") << std::hex << Bytes[I];
            ++Past;
        } else {
            EXPECT_TRUE(Aliases.count(Got[I].Routine) != 0)
                << std::hex << Bytes[I] << ": " << Got[I].Routine << ", gdb: " << ByGdb[I];
            ++Named;
        }
        EXPECT_EQ(Got[I].File, "??");
        EXPECT_EQ(Got[I].Line, 0u);
    }
    EXPECT_GT(Named, 0u);
    EXPECT_GT(Past, 0u);
}

class ModuleMaps : public ::testing::TestWithParam<TPlugBuild> {
  protected:
    // The map quarnel-mkmap makes of Program with Options.
    std::string DirectMap(std::vector<std::string> Options, const std::string& Program) const {
        Options.push_back(Program);
        return MadeMap(Options, Dir.File("direct.MPP"));
    }

    std::string App() const { return std::string(GetParam().Dir) + "/app"; }
    std::string Plug() const { return std::string(GetParam().Dir) + "/libplug.so"; }

    // The three modules: the app, its library and the C library, each with its file.
    std::vector<TModule> Modules() const {
        return {{"app", App(), RawBuildId(App())},
                {"libplug.so", Plug(), RawBuildId(Plug())},
                {"libc.so.6", LibcPath, RawBuildId(LibcPath)}};
    }

    // A crash's frame list over the three: return addresses in the library, the C library and
    // the app, and the library's first return address again as the faulting instruction.
    std::vector<TReportFrame> Frames() const {
        const std::vector<std::uint64_t> InPlug = ReturnsInRoutines(Plug());
        const std::vector<std::uint64_t> InApp = ReturnsInRoutines(App());
        EXPECT_FALSE(InPlug.empty());
        EXPECT_FALSE(InApp.empty());
        if (InPlug.empty() || InApp.empty()) return {};
        return {{1, InPlug.front() - 1, true},
                {2, 0x29d90, false},
                {1, InPlug.back(), false},
                {0, InApp.front(), false}};
    }

    void SetUp() override {
        const std::string Id = HexOf(RawBuildId(LibcPath));
        struct stat Status;
        if (::stat(("/usr/lib/debug/.build-id/" + Id.substr(0, 2) + "/" + Id.substr(2) + ".debug")
                       .c_str(),
                   &Status) != 0)
            GTEST_SKIP() << "no debug file of the C library (Debian: libc6-dbg)";
    }

    TTempDir Dir;
};

TEST_P(ModuleMaps, EachModuleOfAFrameIsItsOwnMapAndAnswersAsAddr2Line) {
    Dir.Write("r.ERR", ReportOf(Modules(), 0, Frames()));
    const std::string Ids = BuildIdTree(Dir.File("ids"), {App()});
    // The map of the options last asked for, the default ones, is the one answers come from.
    std::vector<std::string> Maps;
    for (const std::vector<std::string>& Options :
         {std::vector<std::string>{"--inlines=chain", "--demangle"}, std::vector<std::string>{}}) {
        std::vector<std::string> Arguments = Options;
        Arguments.insert(Arguments.end(), {"--debug-dir", Ids, "--for-report", Dir.File("r.ERR")});
        const std::string Map = MadeMap(Arguments, Dir.File("r.MPP"));
        EXPECT_TRUE(CarriesOwnMap(Map, DirectMap(Options, App())));
        Maps = ModuleMapsIn(Map);
        ASSERT_EQ(Maps.size(), 2u);
        // The map that carries its modules is answered in place, as every map made is.
        TIndexBuilder Indexes;
        const std::optional<MapTables> Tables =
            LoadMapFile(OpenForReading(ShortText(Dir.File("r.MPP")), TOpenKind::SizedFile),
                        &Indexes, TMapReading::InPlace);
        ASSERT_TRUE(Tables);
        EXPECT_TRUE(Tables->InPlace);
        EXPECT_EQ(Maps[0], DirectMap(Options, Plug()));
        EXPECT_EQ(Maps[1], DirectMap(Options, LibcPath));
    }
    // quarnel answers the whole frame list, each frame from the map of its module, as
    // addr2line answers it on the module's own file: a return address for the byte before it.
    const std::vector<TReportFrame> List = Frames();
    const std::vector<TResolved> Answers = QuarnelAnswers(Dir.File("r"));
    ASSERT_EQ(Answers.size(), List.size());
    const std::string Files[] = {App(), Plug(), LibcPath};
    for (std::size_t I = 0; I < List.size(); ++I) {
        const std::uint64_t Byte = List[I].ExactPc ? List[I].Offset : List[I].Offset - 1;
        const std::vector<std::vector<TFrame>> Frame =
            Addr2Line(Files[List[I].Module], {Byte}, false);
        ASSERT_EQ(Frame.size(), 1u);
        ASSERT_FALSE(Frame[0].empty());
        EXPECT_EQ(Answers[I].Routine, Frame[0].front().Routine) << "frame " << I;
        EXPECT_EQ(BaseName(Answers[I].File), BaseName(Frame[0].front().File)) << "frame " << I;
        // Code without a line (the app's start-up code) is line 0 in a map.
        const std::string Line = Frame[0].front().Line == "?" ? "0" : Frame[0].front().Line;
        EXPECT_EQ(std::to_string(Answers[I].Line), Line) << "frame " << I;
    }
    ExpectAnswersAsAddr2Line(Maps[0], Plug(), ReturnsInRoutines(Plug()));
    // The C library's own answers, in its qsort, which the library calls: addr2line names its
    // routines by their internal aliases (__GI_qsort), as the map does.
    std::vector<std::uint64_t> InQsort;
    for (const TSpan& S : FunctionSymbols(LibcPath, true))
        if (S.Name == "qsort_r" || S.Name == "qsort")
            InQsort.insert(InQsort.end(), {S.Start + 1, S.End});
    ASSERT_FALSE(InQsort.empty());
    ExpectAnswersAsAddr2Line(Maps[1], LibcPath, InQsort);
}

INSTANTIATE_TEST_SUITE_P(Builds, ModuleMaps, ::testing::ValuesIn(PlugBuilds),
                         [](const ::testing::TestParamInfo<TPlugBuild>& Info) {
                             std::string Name = Info.param.Name;
                             for (char& C : Name)
                                 if (C == '-') C = '_';
                             return Name;
                         });

// The build of the app and its library that the cases of its sources use.
const TPlugBuild& OneBuild() {
    for (const TPlugBuild& Build : PlugBuilds)
        if (std::string_view(Build.Name) == "plug-gcc-O2") return Build;
    return PlugBuilds[0];
}

// The copy of the library Dir/NAME stripped to its dynamic symbols, with the names of its
// other routines compressed in .gnu_debugdata where Mini, as distributions ship libraries.
std::string Stripped(const TTempDir& Dir, const std::string& Library, const std::string& Name,
                     bool Mini) {
    const std::string Folder = Dir.File(Name);
    ::mkdir(Folder.c_str(), 0755);
    std::string Path = Folder + "/libplug.so";
    RunTool(STRIP, {"--strip-all", Library, "-o", Path});
    if (!Mini) return Path;
    std::set<std::string> Exported;
    for (const TSpan& S : FunctionSymbols(Library, true))
        Exported.insert(S.Name);
    std::string Keep;
    for (const TSpan& S : FunctionSymbols(Library))
        if (Exported.count(S.Name) == 0) Keep += S.Name + "\n";
    Dir.Write("keep", Keep);
    RunTool(OBJCOPY, {"--only-keep-debug", Library, Dir.File("full.debug")});
    RunTool(OBJCOPY,
            {"-S", "--remove-section", ".gdb_index", "--remove-section", ".comment",
             "--keep-symbols=" + Dir.File("keep"), Dir.File("full.debug"), Dir.File("mini.debug")});
    RunTool(XZ, {"-f", Dir.File("mini.debug")});
    RunTool(OBJCOPY, {"--add-section", ".gnu_debugdata=" + Dir.File("mini.debug.xz"), Path});
    return Path;
}

// Where the library's map comes from in one case.
enum class TFrom : std::uint8_t {
    Store,       // the store's map, as it is
    OwnMap,      // made from a file of its build with its debug information
    SymbolsOnly, // made from its symbol tables
    Nowhere      // left out
};

struct TSourceCase {
    const char* What;
    TFrom From;
};

class ModuleSources : public ::testing::TestWithParam<TSourceCase> {
  protected:
    TTempDir Dir;
};

void PrintTo(const TSourceCase& Case, std::ostream* Out) {
    *Out << Case.What;
}

TEST_P(ModuleSources, TheLibraryGetsItsMapFromTheFirstPlaceThatHoldsItsBuild) {
    if (std::string(STRIP).empty() || std::string(XZ).empty() || std::string(OBJCOPY).empty() ||
        std::string(GDB).empty())
        GTEST_SKIP() << "no strip, objcopy, xz or gdb (Debian: binutils xz-utils gdb)";
    const std::string What = GetParam().What;
    const std::string App = std::string(OneBuild().Dir) + "/app";
    const std::string Plug = std::string(OneBuild().Dir) + "/libplug.so";
    std::vector<std::string> Arguments{"--debug-dir", BuildIdTree(Dir.File("ids"), {App})};
    std::string Path = "/nonexistent/libplug.so", Err, Symbols, Own = Plug;
    std::string Id = RawBuildId(Plug);
    std::vector<TSpan> Named;
    if (What == "a store") {
        MadeMap({"--store", Dir.File("store")}, Plug);
        Arguments.insert(Arguments.end(), {"--store", Dir.File("store")});
    } else if (What == "a debug folder's .build-id tree") {
        Arguments.insert(Arguments.end(), {"--debug-dir", BuildIdTree(Dir.File("more"), {Plug})});
    } else if (What == "its own file, stripped, with its debug file by its debug link") {
        ::mkdir(Dir.File("linked").c_str(), 0755);
        Path = Dir.File("linked/libplug.so");
        RunTool(OBJCOPY, {"--only-keep-debug", Plug, Dir.File("linked/libplug.debug")});
        RunTool(OBJCOPY, {"--strip-debug",
                          "--add-gnu-debuglink=" + Dir.File("linked/libplug.debug"), Plug, Path});
    } else if (What == "its own file, stripped to its dynamic symbols") {
        Path = Symbols = Stripped(Dir, Plug, "dynamic", false);
        Named = FunctionSymbols(Plug, true);
    } else if (What == "its own file, stripped, with .gnu_debugdata") {
        Path = Symbols = Stripped(Dir, Plug, "mini", true);
        Named = FunctionSymbols(Plug);
    } else if (What == "its own file without a build ID, where the report names none") {
        Path = Own = Dir.File("libplug.so");
        RunTool(GCC, {"-g", "-O2", "-fPIC", "-shared", "-Wl,--build-id=none",
                      std::string(SAMPLE_DIR) + "/plug/plug.c", "-o", Path});
        Id.clear();
    } else if (What == "a file of another build at its path") {
        for (const TPlugBuild& Build : PlugBuilds)
            if (&Build != &OneBuild()) Path = std::string(Build.Dir) + "/libplug.so";
        Err = "quarnel-mkmap: libplug.so: warning: left out of the map, so its frames get no "
              "answer: " +
              Path + " is of build ID " + HexOf(RawBuildId(Path)) +
              "; no debuginfod server was asked\n";
    } else {
        Err = "quarnel-mkmap: libplug.so: warning: left out of the map, so its frames get no "
              "answer: /nonexistent/libplug.so: can't open it: No such file or directory; no "
              "debuginfod server was asked\n";
    }
    if (!Symbols.empty())
        Err = "quarnel-mkmap: libplug.so: warning: no debug information of it was found, so its "
              "map names the routines of the symbol tables of " +
              Symbols + " and has no source lines\n";
    const std::vector<std::uint64_t> Returns = ReturnsInRoutines(Plug);
    ASSERT_FALSE(Returns.empty());
    Dir.Write("r.ERR",
              ReportOf({{"app", App, RawBuildId(App)}, {"libplug.so", Path, Id}}, 0,
                       {{1, Returns.front(), false}, {0, ReturnsInRoutines(App)[0], false}}));
    Arguments.insert(Arguments.end(), {"--demangle", "--for-report", Dir.File("r.ERR")});
    const std::vector<std::string> Maps = ModuleMapsIn(MadeMap(Arguments, Dir.File("r.MPP"), Err));
    if (GetParam().From == TFrom::Nowhere) {
        EXPECT_TRUE(Maps.empty());
        return;
    }
    ASSERT_EQ(Maps.size(), 1u);
    switch (GetParam().From) {
    case TFrom::Store:
        EXPECT_EQ(Maps[0], FileBytes(Dir.File("store/.build-id/" + HexOf(Id).substr(0, 2) + "/" +
                                              HexOf(Id).substr(2) + ".MPP")));
        break;
    case TFrom::OwnMap:
        EXPECT_EQ(Maps[0], MadeMap({"--demangle", Own}, Dir.File("own.MPP")));
        break;
    default: {
        const std::optional<TMapTrailer> Trailer = ReadMapTrailer(Maps[0]);
        ASSERT_TRUE(Trailer);
        EXPECT_TRUE(Trailer->SymbolsOnly());
        EXPECT_EQ(Trailer->BuildId(), Id);
        EXPECT_EQ(Trailer->Module(), "libplug.so");
        ExpectSymbolsAsGdb(Maps[0], Symbols, Named, Named);
    }
    }
}

const TSourceCase SourceCases[] = {
    {"a store", TFrom::Store},
    {"a debug folder's .build-id tree", TFrom::OwnMap},
    {"its own file, stripped, with its debug file by its debug link", TFrom::OwnMap},
    {"its own file, stripped to its dynamic symbols", TFrom::SymbolsOnly},
    {"its own file, stripped, with .gnu_debugdata", TFrom::SymbolsOnly},
    {"its own file without a build ID, where the report names none", TFrom::OwnMap},
    {"a file of another build at its path", TFrom::Nowhere},
    {"no file of its build anywhere", TFrom::Nowhere},
};

INSTANTIATE_TEST_SUITE_P(Cases, ModuleSources, ::testing::ValuesIn(SourceCases),
                         [](const ::testing::TestParamInfo<TSourceCase>& Info) {
                             std::string Name;
                             for (const char* C = Info.param.What; *C != '\0'; ++C)
                                 if (std::isalnum(static_cast<unsigned char>(*C)) != 0) Name += *C;
                             return Name;
                         });

// A report whose frames lie only in its own module, or in no module at all, gets the map a
// report without a frame list gets: its own module's, byte for byte.
TEST(ModuleMapsOfReports, WithoutFramesOfFurtherModulesTheMapIsTheOwnModulesAlone) {
    TTempDir Dir;
    const std::string App = std::string(OneBuild().Dir) + "/app";
    const std::string Plug = std::string(OneBuild().Dir) + "/libplug.so";
    const std::string Ids = BuildIdTree(Dir.File("ids"), {App});
    const std::string Own = MadeMap({App}, Dir.File("own.MPP"));
    const std::vector<TModule> Modules{{"app", App, RawBuildId(App)},
                                       {"libplug.so", Plug, RawBuildId(Plug)}};
    const std::uint64_t InApp = ReturnsInRoutines(App).at(0);
    const struct {
        const char* What;
        std::string Report;
    } Cases[] = {
        {"no module table", "Addr:\n00001000\n\x1a\nTrailer: 1\nBuild-ID: " +
                                HexOf(RawBuildId(App)) + "\nModule: app\n"},
        {"frames of its own module", ReportOf(Modules, 0, {{0, InApp, false}, {0, InApp, false}})},
        {"a bare address beside them",
         ReportOf(Modules, 0, {{TReportFrame::NoModule, 0x7ffd1c2a3f10, true}, {0, InApp, false}})},
    };
    for (const auto& Case : Cases) {
        Dir.Write("r.ERR", Case.Report);
        EXPECT_EQ(
            MadeMap({"--debug-dir", Ids, "--for-report", Dir.File("r.ERR")}, Dir.File("r.MPP")),
            Own)
            << Case.What;
    }
}

// With no store or debug folder that holds the build, the report's own program is taken from
// where the report says it was loaded, while that file is still of the build.
TEST(ModuleMapsOfReports, TheOwnProgramIsFoundAtTheReportsPath) {
    TTempDir Dir;
    const std::string App = std::string(OneBuild().Dir) + "/app";
    const std::string Plug = std::string(OneBuild().Dir) + "/libplug.so";
    const std::string Own = MadeMap({App}, Dir.File("own.MPP"));
    const std::uint64_t InApp = ReturnsInRoutines(App).at(0);
    const std::vector<TReportFrame> Frames{{0, InApp, false}};
    Dir.Write("r.ERR", ReportOf({{"app", App, RawBuildId(App)}}, 0, Frames));
    EXPECT_EQ(MadeMap({"--for-report", Dir.File("r.ERR")}, Dir.File("r.MPP")), Own);
    // A file of another build at that path is not the program: nothing is made.
    Dir.Write("other.ERR", ReportOf({{"app", Plug, RawBuildId(App)}}, 0, Frames));
    const TRunResult Made = RunMakeMap({"--for-report", Dir.File("other.ERR"), Dir.File("o.MPP")});
    EXPECT_EQ(Made.Status, 1);
    EXPECT_EQ(Made.Signal, 0);
    EXPECT_EQ(Made.Out, "");
    EXPECT_NE(Made.Err.find("no program of this build"), std::string::npos) << Made.Err;
    EXPECT_FALSE(std::ifstream(Dir.File("o.MPP")).good());
}

// The output is never a file the run read for a module: the module's own file at the report's
// path, or a map stored under its build ID. Either is refused before anything is written.
TEST(ModuleMapsOfReports, TheMapNeverReplacesAFileOfAModule) {
    TTempDir Dir;
    const std::string App = std::string(OneBuild().Dir) + "/app";
    const std::string Plug = std::string(OneBuild().Dir) + "/libplug.so";
    const std::string Ids = BuildIdTree(Dir.File("ids"), {App});
    const std::string Copy = Dir.File("libplug.so");
    Dir.Write("libplug.so", FileBytes(Plug));
    MadeMap({"--store", Dir.File("store")}, Plug);
    const std::string Id = HexOf(RawBuildId(Plug));
    const std::string Stored =
        Dir.File("store/.build-id/" + Id.substr(0, 2) + "/" + Id.substr(2) + ".MPP");
    Dir.Write("r.ERR",
              ReportOf({{"app", App, RawBuildId(App)}, {"libplug.so", Copy, RawBuildId(Plug)}}, 0,
                       {{1, 0x1100, false}, {0, ReturnsInRoutines(App).at(0), false}}));
    const struct {
        std::string Output, Role;
        std::vector<std::string> Stores;
    } Cases[] = {
        {Copy, "a file of libplug.so", {}},
        {Stored, "a stored map of libplug.so", {"--store", Dir.File("store")}},
    };
    for (const auto& Case : Cases) {
        const std::string Before = FileBytes(Case.Output);
        std::vector<std::string> Arguments = Case.Stores;
        Arguments.insert(Arguments.end(),
                         {"--debug-dir", Ids, "--for-report", Dir.File("r.ERR"), Case.Output});
        const TRunResult Made = RunMakeMap(Arguments);
        EXPECT_EQ(Made.Status, 1) << Case.Role;
        EXPECT_EQ(Made.Signal, 0);
        EXPECT_EQ(Made.Out, "");
        EXPECT_EQ(Made.Err, "quarnel-mkmap: " + Case.Output + ": is " + Case.Role +
                                "; the map must go elsewhere\n");
        EXPECT_EQ(FileBytes(Case.Output), Before) << Case.Role;
    }
}

// libstdc++ as Debian ships it, without its debug file: the names of its exported routines, and
// ?? past the end of each where the unexported ones lie that an uncaught exception passes
// through, as gdb names them.
TEST(ModuleSymbols, LibstdcxxWithoutItsDebugFileAnswersAsGdb) {
    if (std::string(GDB).empty()) GTEST_SKIP() << "no gdb (Debian: gdb)";
    const std::string Id = RawBuildId(LibstdcxxPath);
    const std::string Hex = HexOf(Id);
    struct stat Status;
    if (::stat(("/usr/lib/debug/.build-id/" + Hex.substr(0, 2) + "/" + Hex.substr(2) + ".debug")
                   .c_str(),
               &Status) == 0)
        GTEST_SKIP() << "libstdc++'s debug file is installed";
    TTempDir Dir;
    const std::string App = std::string(OneBuild().Dir) + "/app";
    std::vector<TSpan> Exported = FunctionSymbols(LibstdcxxPath, true);
    ASSERT_GT(Exported.size(), 1000u);
    Dir.Write("r.ERR",
              ReportOf({{"app", App, RawBuildId(App)}, {"libstdc++.so.6", LibstdcxxPath, Id}}, 0,
                       {{1, Exported[0].Start + 1, false}, {0, 0x1000, false}}));
    const std::vector<std::string> Maps = ModuleMapsIn(MadeMap(
        {"--demangle", "--debug-dir", BuildIdTree(Dir.File("ids"), {App}), "--for-report",
         Dir.File("r.ERR")},
        Dir.File("r.MPP"),
        "quarnel-mkmap: libstdc++.so.6: warning: no debug information of it was found, so its "
        "map names the routines of the symbol tables of " +
            std::string(LibstdcxxPath) + " and has no source lines\n"));
    ASSERT_EQ(Maps.size(), 1u);
    // Every tenth routine, over the whole library.
    std::vector<TSpan> Sample;
    for (std::size_t I = 0; I < Exported.size(); I += 10)
        Sample.push_back(Exported[I]);
    ExpectSymbolsAsGdb(Maps[0], LibstdcxxPath, Sample, Exported);
}

} // namespace
} // namespace quarnel::test
