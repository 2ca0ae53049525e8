// SPDX-License-Identifier: MIT
// Every module's frames of a real crash: a program whose library makes the C library's strlen
// fault, its core's frames in a report's frame list, and a map holding the library's and the C
// library's maps; quarnel's answer for every frame is gdb's bt of the same core.
#include "chain_run.h"
#include "quarnel/mapfile.h"
#include "quarnel/reporttrailer.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

namespace quarnel::test {
namespace {

// A variant of the program, as the build made it.
struct TPlug {
    const char* Name;
    const char* Program; // app, whose Run calls the library
    const char* Library; // libplug.so, which calls strlen with no text
};

const std::vector<TPlug> Plugs = {
#include "plugs.inc"
};

void PrintTo(const TPlug& P, std::ostream* Out) {
    *Out << P.Name;
}

// gdb's frames of the crashing thread as its Python API sees them, the mappings of the core,
// then its bt as a person reads it.
constexpr const char* GdbScript = R"(
import gdb
print(gdb.execute("info proc mappings", to_string=True))
f = gdb.newest_frame()
newer = None
while f is not None:
    exact = newer is None or newer.type() == gdb.SIGTRAMP_FRAME
    print("FRAME %x %d %d" % (f.pc(), f.type() == gdb.INLINE_FRAME, exact))
    newer = f
    f = f.older()
print("BACKTRACE")
print(gdb.execute("bt", to_string=True))
)";

// One frame as gdb's bt shows it and quarnel answers it: the routine, the file's last part and
// the line ("??" and 0 without a file).
struct TShown {
    std::string Routine, File;
    unsigned Line = 0;
    bool operator==(const TShown&) const = default;
};

void PrintTo(const TShown& S, std::ostream* Out) {
    *Out << S.Routine << " at " << S.File << ":" << S.Line;
}

std::string LastPart(const std::string& Path) {
    const std::size_t Slash = Path.rfind('/');
    return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

// A mapping of the core: [Start, End) of the file Path from its offset Offset.
struct TMapping {
    std::uint64_t Start, End, Offset;
    std::string Path;
};

// A physical frame of gdb's walk: its pc, and whether it is the running instruction.
struct TPhysical {
    std::uint64_t Pc;
    bool Exact;
};

struct TGdbView {
    std::vector<TMapping> Mappings;
    std::vector<TPhysical> Frames; // innermost first, inlined frames left out
    std::vector<TShown> Bt;        // every frame of bt, inlined ones too
    std::string Text;              // the whole output, for messages
};

// "#3  0x0000... in Run () at /path/plugapp.c:10" or "#0  __strlen_avx2 () at FILE:76" or
// "#7  0x0000... in _start ()".
TShown ShownOfBtLine(const std::string& Line) {
    TShown Shown;
    std::size_t Name = Line.find_first_not_of(' ', Line.find(' '));
    if (Line.compare(Name, 2, "0x") == 0) Name = Line.find(" in ", Name) + 4;
    Shown.Routine = Line.substr(Name, Line.find(" (", Name) - Name);
    const std::size_t At = Line.rfind(" at ");
    const std::size_t Colon = Line.rfind(':');
    if (At == std::string::npos || Colon == std::string::npos || Colon < At) {
        Shown.File = "??";
        return Shown;
    }
    Shown.File = LastPart(Line.substr(At + 4, Colon - At - 4));
    Shown.Line = static_cast<unsigned>(std::stoul(Line.substr(Colon + 1)));
    return Shown;
}

TGdbView AskGdb(const std::string& Program, const std::string& Core, const TTempDir& Dir) {
    Dir.Write("frames.py", GdbScript);
    const TRunResult Run = RunProgram(
        GDB, {"-batch", "-nx", "-ex", "set pagination off", "-ex", "set backtrace past-main on",
              "-ex", "source " + Dir.File("frames.py"), Program, Core});
    TGdbView View;
    View.Text = Run.Out + Run.Err;
    std::istringstream Lines(Run.Out);
    bool InBt = false;
    for (std::string Line; std::getline(Lines, Line);) {
        std::istringstream Words(Line);
        if (Line == "BACKTRACE") {
            InBt = true;
        } else if (InBt && Line.rfind('#', 0) == 0) {
            View.Bt.push_back(ShownOfBtLine(Line));
        } else if (Line.rfind("FRAME ", 0) == 0) {
            std::string Word, Pc;
            int Inline = 0, Exact = 0;
            Words >> Word >> Pc >> Inline >> Exact;
            if (Inline == 0) View.Frames.push_back({std::stoull(Pc, nullptr, 16), Exact != 0});
        } else if (Line.find(" 0x") != std::string::npos && Line.find('/') != std::string::npos) {
            std::string Start, End, Size, Offset, Path;
            if (Words >> Start >> End >> Size >> Offset >> Path && Start.rfind("0x", 0) == 0)
                View.Mappings.push_back({std::stoull(Start, nullptr, 16),
                                         std::stoull(End, nullptr, 16),
                                         std::stoull(Offset, nullptr, 16), Path});
        }
    }
    return View;
}

// The raw build ID a map of quarnel-mkmap carries.
std::string BuildIdOfMap(const std::string& Map) {
    const TRunResult Run = RunMakeMap({"--print-build-id", Map});
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    std::string Raw;
    for (std::size_t I = 0; I + 1 < Run.Out.size(); I += 2)
        Raw += static_cast<char>(std::stoul(Run.Out.substr(I, 2), nullptr, 16));
    return Raw;
}

// The map Main (a map file's bytes) with the maps of further modules Modules in its trailer,
// its own trailer's sections kept.
std::string MapWithModules(const std::string& Main, const std::vector<std::string>& Modules) {
    const std::optional<std::size_t> End = MapTablesEnd(Main);
    const std::optional<TMapTrailer> Trailer = ReadMapTrailer(Main);
    EXPECT_TRUE(End && Trailer);
    if (!End || !Trailer) return Main;
    TMapTrailerFields Fields{.BuildId = Trailer->BuildId(),
                             .Module = Trailer->Module(),
                             .InlineChains = Trailer->InlineChains(),
                             .SymbolsOnly = Trailer->SymbolsOnly()};
    for (const std::string& Module : Modules)
        Fields.ModuleMaps.emplace_back(Module);
    const std::optional<std::string> Encoded = EncodeMapTrailer(Fields);
    EXPECT_TRUE(Encoded.has_value());
    return Main.substr(0, *End) + Encoded.value_or("");
}

// A module of the crash: its file, where it lies, its map.
struct TModule {
    std::string Path;
    std::uint64_t Bias = 0, Start = 0, End = 0;
    std::string Map; // the bytes of its map of quarnel-mkmap --inlines=chain
    std::string BuildId;
};

// The modules that hold the frames (and the program's), in load order, from the core's
// mappings: each file's bias is the start of its mapping of offset 0, as every module of these
// programs places its first segment at address 0.
std::vector<TModule> ModulesOfFrames(const TGdbView& Gdb, const std::string& Program) {
    std::map<std::uint64_t, TModule> ByStart;
    auto Take = [&](const std::string& Path) {
        TModule Module;
        Module.Path = Path;
        Module.Start = UINT64_MAX;
        for (const TMapping& M : Gdb.Mappings) {
            if (M.Path != Path) continue;
            if (M.Offset == 0) Module.Bias = std::min(Module.Start, M.Start);
            Module.Start = std::min(Module.Start, M.Start);
            Module.End = std::max(Module.End, M.End);
        }
        ByStart.emplace(Module.Start, Module);
    };
    for (const TPhysical& Frame : Gdb.Frames)
        for (const TMapping& M : Gdb.Mappings)
            if (M.Start <= Frame.Pc && Frame.Pc < M.End) Take(M.Path);
    Take(Program);
    std::vector<TModule> Modules;
    Modules.reserve(ByStart.size());
    for (auto& [Start, Module] : ByStart)
        Modules.push_back(Module);
    return Modules;
}

// The report of the crash: the program's frames in its main section, and every frame in the
// frame list over the table of Modules.
std::string ReportOf(const TGdbView& Gdb, const std::vector<TModule>& Modules,
                     std::uint32_t Own) {
    // The fields are views: the names they show live here.
    std::vector<std::string> Names;
    Names.reserve(Modules.size());
    for (const TModule& Module : Modules)
        Names.push_back(LastPart(Module.Path));
    TReportTrailerFields Fields;
    Fields.BuildId = Modules[Own].BuildId;
    Fields.Module = Names[Own];
    Fields.OwnModule = Own;
    for (std::size_t I = 0; I < Modules.size(); ++I)
        Fields.Modules.push_back({.BuildId = Modules[I].BuildId,
                                  .Name = Names[I],
                                  .Path = Modules[I].Path,
                                  .Bias = Modules[I].Bias,
                                  .Start = Modules[I].Start,
                                  .End = Modules[I].End});
    std::string Report = "Addr:\n";
    for (const TPhysical& Frame : Gdb.Frames) {
        TReportFrame Kept{.Offset = Frame.Pc, .ExactPc = Frame.Exact};
        for (std::uint32_t I = 0; I < Modules.size(); ++I)
            if (Modules[I].Start <= Frame.Pc && Frame.Pc < Modules[I].End) {
                Kept.Module = I;
                Kept.Offset = Frame.Pc - Modules[I].Bias;
            }
        Fields.Frames.push_back(Kept);
        if (Kept.Module == Own) {
            // The running instruction goes in one byte on, as the crash library writes it.
            const std::uint64_t Address = Kept.Offset + (Kept.ExactPc ? 1 : 0);
            char Line[32];
            std::snprintf(Line, sizeof Line, "%08llX\n", static_cast<unsigned long long>(Address));
            Report += Line;
        }
    }
    TTrailerField Refused = TTrailerField::None;
    const std::optional<std::string> Trailer = EncodeReportTrailer(Fields, &Refused);
    EXPECT_TRUE(Trailer.has_value()) << "refused field " << static_cast<int>(Refused);
    return Report + Trailer.value_or("");
}

// quarnel's answers, one for each routine line and its "File: " line.
std::vector<TShown> QuarnelFrames(const std::string& Base) {
    const TRunResult Run = RunProgram("", {Base});
    EXPECT_EQ(Run.Signal, 0);
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    EXPECT_EQ(Run.Err, "");
    EXPECT_EQ(Run.Out.rfind(LoadedPrologue, 0), 0u) << Run.Out;
    std::vector<TShown> Frames;
    std::istringstream Lines(Run.Out.substr(std::min(Run.Out.size(), LoadedPrologue.size())));
    TShown Next;
    for (std::string Line; std::getline(Lines, Line);) {
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        if (Line.rfind("File: ", 0) != 0) {
            Next.Routine = Line;
            continue;
        }
        const std::size_t Comma = Line.rfind(", Line: ");
        EXPECT_NE(Comma, std::string::npos) << Line;
        if (Comma == std::string::npos) break;
        Next.File = LastPart(Line.substr(6, Comma - 6));
        Next.Line = static_cast<unsigned>(std::stoul(Line.substr(Comma + 8)));
        Frames.push_back(Next);
        Next = {};
    }
    return Frames;
}

class LibraryCrash : public ::testing::TestWithParam<TPlug> {};

TEST_P(LibraryCrash, EveryFrameIsAnsweredAsGdbsBacktraceShowsIt) {
    if (!WhyNoCores().empty()) GTEST_SKIP() << WhyNoCores();
    if (std::string(GDB).empty()) GTEST_SKIP() << "gdb is missing";
    const TPlug& Plug = GetParam();
    TTempDir Dir;
    TRunOptions Options;
    Options.Program = Plug.Program;
    Options.WorkDir = Dir.Path();
    Options.BeforeExec = AllowCores;
    const TRunResult Crash = quarnel::test::Run(Options);
    ASSERT_EQ(Crash.Signal, SIGSEGV) << Crash.Err;
    const std::string Core = CoreIn(Dir);
    if (Core.empty()) GTEST_SKIP() << "the crash wrote no core file (the core size limit may be fixed)";

    const TGdbView Gdb = AskGdb(Plug.Program, Core, Dir);
    // strlen, the library's two routines, Run, main, the C library's start and _start.
    ASSERT_GE(Gdb.Bt.size(), 8u) << Gdb.Text;
    ASSERT_EQ(Gdb.Bt[1].Routine, "PlugMeasure") << Gdb.Text;
    std::vector<TModule> Modules = ModulesOfFrames(Gdb, Plug.Program);
    ASSERT_EQ(Modules.size(), 3u) << Gdb.Text;
    std::uint32_t Own = 0;
    std::vector<std::string> Others;
    for (std::uint32_t I = 0; I < Modules.size(); ++I) {
        TModule& Module = Modules[I];
        const std::string Map = Dir.File("module" + std::to_string(I) + ".MPP");
        RunTool(MKMAP_BINARY, {"--inlines=chain", Module.Path, Map});
        Module.Map = Dir.Read(LastPart(Map));
        Module.BuildId = BuildIdOfMap(Map);
        if (Module.Path == Plug.Program)
            Own = I;
        else
            Others.push_back(Module.Map);
    }
    ASSERT_EQ(std::count_if(Modules.begin(), Modules.end(),
                            [](const TModule& M) { return LastPart(M.Path) == "libc.so.6"; }),
              1)
        << Gdb.Text;
    Dir.Write("app.ERR", ReportOf(Gdb, Modules, Own));
    Dir.Write("app.MPP", MapWithModules(Modules[Own].Map, Others));
    EXPECT_EQ(QuarnelFrames(Dir.File("app")), Gdb.Bt) << Gdb.Text;

    // Without the C library's map, its frames each say so, and the others are answered still.
    std::vector<std::string> PlugOnly;
    std::vector<TShown> Expected = Gdb.Bt;
    for (std::uint32_t I = 0; I < Modules.size(); ++I) {
        if (I == Own) continue;
        if (LastPart(Modules[I].Path) == LastPart(Plug.Library)) PlugOnly.push_back(Modules[I].Map);
    }
    Dir.Write("app.MPP", MapWithModules(Modules[Own].Map, PlugOnly));
    std::size_t Shown = 0;
    for (const TPhysical& Frame : Gdb.Frames) {
        for (const TModule& Module : Modules) {
            if (LastPart(Module.Path) != "libc.so.6" || Frame.Pc < Module.Start ||
                Frame.Pc >= Module.End)
                continue;
            char Offset[32];
            std::snprintf(Offset, sizeof Offset, "+0x%llx (no map)",
                          static_cast<unsigned long long>(Frame.Pc - Module.Bias));
            // The C library's frames of these programs are no inlined ones.
            Expected[Shown] = {"libc.so.6" + std::string(Offset), "??", 0};
        }
        ++Shown;
    }
    ASSERT_EQ(Shown, Gdb.Bt.size()) << "no inlined frame in these programs";
    EXPECT_EQ(QuarnelFrames(Dir.File("app")), Expected);
}

INSTANTIATE_TEST_SUITE_P(Programs, LibraryCrash, ::testing::ValuesIn(Plugs),
                         [](const auto& Info) {
                             std::string Name = Info.param.Name;
                             std::replace(Name.begin(), Name.end(), '-', '_');
                             return Name;
                         });

} // namespace
} // namespace quarnel::test
