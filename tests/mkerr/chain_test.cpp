// SPDX-License-Identifier: MIT
// Real failures followed to their source lines: each program variant fails, quarnel-mkerr makes
// the report from what it left, quarnel-mkmap the map, and quarnel must name the lines of the
// calls, as addr2line and the sanitizer's own symbolizer name them at the same addresses.
#include "chain_run.h"
#include "quarnel/mkerr.h"
#include "quarnel/reporttrailer.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <set>
#include <sstream>

namespace quarnel::test {
namespace {

// What a report is made from.
// DefaultSanitizer is the symbolized log as a sanitizer writes it by default, given without
// --maps: its frames with a module offset place the others.
enum class TSource {
    Core,
    Backtrace,
    Handler,
    Addresses,
    Sanitizer,
    SymbolizedSanitizer,
    DefaultSanitizer
};

const char* SourceName(TSource S) {
    switch (S) {
    case TSource::Core:
        return "Core";
    case TSource::Backtrace:
        return "Backtrace";
    case TSource::Handler:
        return "Handler";
    case TSource::Addresses:
        return "Addresses";
    case TSource::Sanitizer:
        return "Sanitizer";
    case TSource::SymbolizedSanitizer:
        return "SymbolizedSanitizer";
    case TSource::DefaultSanitizer:
        return "DefaultSanitizer";
    }
    return "";
}

struct TCase {
    TChain Chain;
    TSource Source;
};

void PrintTo(const TCase& C, std::ostream* Out) {
    *Out << C.Chain.Name << " " << SourceName(C.Source);
}

std::vector<TCase> Cases() {
    std::vector<TCase> All;
    for (const TChain& C : Chains()) {
        if (C.Sanitizer) {
            All.push_back({C, TSource::Sanitizer});
            All.push_back({C, TSource::SymbolizedSanitizer});
            All.push_back({C, TSource::DefaultSanitizer});
        } else {
            All.push_back({C, TSource::Core});
            All.push_back({C, TSource::Backtrace});
            All.push_back({C, TSource::Handler});
            All.push_back({C, TSource::Addresses});
        }
    }
    return All;
}

std::string CaseName(const ::testing::TestParamInfo<TCase>& Info) {
    std::string Name = std::string(Info.param.Chain.Name) + SourceName(Info.param.Source);
    for (char& C : Name)
        if (C == '-') C = '_';
    return Name;
}

std::string LastComponent(const std::string& Path) {
    return Path.substr(Path.rfind('/') + 1);
}

struct TExpected {
    std::string Routine, File;
    unsigned Line;
};

// The calls innermost first, down to main where the program holds them.
std::vector<TExpected> ExpectedCalls(const TCase& C) {
    std::vector<TExpected> Calls;
    switch (C.Source) {
    case TSource::Core:
        Calls.push_back({"Act", "chain.c", MarkedLine("chain.c", "crash")});
        break;
    case TSource::Handler:
        // The handler's frame, then the signal frame in the C library, then the trap itself.
        if (!C.Chain.Library)
            Calls.push_back({"Handler", "main.c", MarkedLine("main.c", "handler")});
        Calls.push_back({"Act", "chain.c", MarkedLine("chain.c", "crash")});
        break;
    case TSource::Backtrace:
        Calls.push_back({"Act", "chain.c", MarkedLine("chain.c", "backtrace")});
        break;
    case TSource::Addresses:
        Calls.push_back(
            {"PrintAddresses", "chain.c", MarkedLine("chain.c", "backtrace-addresses")});
        Calls.push_back({"Act", "chain.c", MarkedLine("chain.c", "addresses")});
        break;
    case TSource::Sanitizer:
    case TSource::SymbolizedSanitizer:
    case TSource::DefaultSanitizer:
        // The overflow is in ReadPast, inlined into Act: the map names the innermost routine.
        Calls.push_back({"ReadPast", "chain.c", MarkedLine("chain.c", "overflow")});
        break;
    }
    Calls.push_back({"Deepest", "chain.c", MarkedLine("chain.c", "Deepest")});
    Calls.push_back({"Middle", "chain.c", MarkedLine("chain.c", "Middle")});
    if (!C.Chain.Library) Calls.push_back({"main", "main.c", MarkedLine("main.c", "main")});
    return Calls;
}

// The routine, file and line of the symbolized sanitizer frames of the first stack in the
// sources of the report's module (chain.c alone when that is the library), in order. Code
// inlined into a frame gives a line per routine at one address, the inlined one first: the
// frame is that first one, the innermost routine at its line, as a map says it.
std::vector<TExpected> SanitizerLines(const std::string& Trace, bool Library) {
    std::vector<TExpected> Lines;
    std::istringstream In(Trace);
    bool Started = false;
    std::string LastAddress;
    for (std::string Line; std::getline(In, Line);) {
        std::size_t Hash = Line.find('#');
        if (Hash == std::string::npos || Line.find(" in ", Hash) == std::string::npos) {
            if (Started) break;
            continue;
        }
        Started = true;
        std::istringstream Words(Line.substr(Hash));
        std::string Number, Address, In_, Routine, Where;
        Words >> Number >> Address >> In_ >> Routine >> Where;
        const bool Inlined = Address == LastAddress;
        LastAddress = Address;
        if (Where.find('(') == 0) continue; // not symbolized: another module or no lines
        std::size_t Colon = Where.find(':');
        if (Colon == std::string::npos) continue;
        std::string File = LastComponent(Where.substr(0, Colon));
        if (File != "chain.c" && (Library || File != "main.c")) continue;
        if (Inlined && !Lines.empty()) continue;
        Lines.push_back(
            {Routine, File, static_cast<unsigned>(std::stoul(Where.substr(Colon + 1)))});
    }
    return Lines;
}

class Chain : public ::testing::TestWithParam<TCase> {};

TEST_P(Chain, TheReportLeadsQuarnelToTheLinesOfTheCalls) {
    const TCase& C = GetParam();
    if (C.Source == TSource::Core && !WhyNoCores().empty()) GTEST_SKIP() << WhyNoCores();
    const bool Symbolize =
        C.Source == TSource::SymbolizedSanitizer || C.Source == TSource::DefaultSanitizer;
    if (Symbolize && LLVM_SYMBOLIZER[0] == '\0' && std::string(C.Chain.Name).rfind("clang", 0) == 0)
        GTEST_SKIP() << "clang's sanitizer symbolizes with llvm-symbolizer, which is missing";
    TTempDir Dir;
    const char* Mode = C.Source == TSource::Core        ? "crash"
                       : C.Source == TSource::Backtrace ? "backtrace"
                       : C.Source == TSource::Handler   ? "handler"
                       : C.Source == TSource::Addresses ? "addresses"
                                                        : "overflow";
    TFailure Failure = RunChain(C.Chain, Dir, Mode, Symbolize);
    std::vector<std::string> Arguments = {C.Chain.Program};
    if (C.Source == TSource::Core) {
        ASSERT_EQ(Failure.Run.Signal, SIGILL) << Failure.Run.Err;
        if (Failure.CorePath.empty())
            GTEST_SKIP() << "the crash wrote no core file (the core size limit may be fixed)";
        Arguments.push_back(Failure.CorePath);
    } else {
        ASSERT_EQ(Failure.Run.Signal, 0) << Failure.Run.Err;
        ASSERT_EQ(Failure.Run.Status, C.Chain.Sanitizer ? 1 : 0) << Failure.Run.Err;
        Dir.Write("trace.txt", Failure.Run.Err);
        Arguments.push_back(Dir.File("trace.txt"));
    }
    if (C.Source == TSource::Addresses || C.Source == TSource::SymbolizedSanitizer)
        Arguments.insert(Arguments.begin(), {"--maps", Failure.MapsPath});
    Arguments.insert(Arguments.begin(), {"-o", Dir.File("prog.ERR")});

    TRunResult Made = RunMakeErr(Arguments);
    if (C.Source == TSource::DefaultSanitizer && C.Chain.Library) {
        // Every frame of the library has its source line, so none gives its load address.
        EXPECT_EQ(Made.Status, 1);
        EXPECT_NE(Made.Err.find(" has no module offset, and no frame of " +
                                std::string(C.Chain.Program) +
                                " in its stack has one to place "
                                "it by; give a copy of the process's /proc/PID/maps with --maps\n"),
                  std::string::npos)
            << Made.Err;
        EXPECT_FALSE(std::filesystem::exists(Dir.File("prog.ERR")));
        return;
    }
    ASSERT_EQ(Made.Status, 0) << Made.Err << "\nfrom:\n" << Failure.Run.Err;
    EXPECT_EQ(Made.Out, "");
    // One answer an address: what is checked here is the report's addresses (the chains of
    // such programs are compared with the reference in the map writer's differential tests).
    ASSERT_EQ(RunMakeMap({"--inlines=inner", C.Chain.Program, Dir.File("prog.MPP")}).Status, 0);

    // The trailer carries the build ID only where the input proves it: a core's module, a
    // sanitizer frame's BuildId; the module's name in any case; a core's signal.
    const std::string Report = Dir.Read("prog.ERR");
    TRunResult Id = RunMakeMap({"--print-build-id", Dir.File("prog.MPP")});
    ASSERT_EQ(Id.Status, 0) << Id.Err;
    const bool Proven =
        C.Source == TSource::Core || ((C.Source == TSource::Sanitizer || Symbolize) &&
                                      Failure.Run.Err.find("(BuildId: ") != std::string::npos);
    const std::string Head = "\x1A\nTrailer: 1\n" +
                             (Proven ? "Build-ID: " + Id.Out : std::string()) +
                             "Module: " + LastComponent(C.Chain.Program) + "\n";
    EXPECT_EQ(Report.substr(std::min(Report.find('\x1A'), Report.size()), Head.size()), Head);
    const TReportTrailer Trailer = ReadReportTrailer(Report);
    EXPECT_EQ(Trailer.Signal(), C.Source == TSource::Core ? "SIGILL (4)" : "");
    // The frame list holds the other modules' frames too: libc's start-up code below main,
    // and in the library's case main's own; without the maps the symbolized ones are bare
    // addresses.
    ASSERT_GT(Trailer.FrameCount(), ReportAddresses(Report).size());
    std::set<std::string> Others;
    for (std::size_t I = 0; I < Trailer.FrameCount(); ++I) {
        const TReportFrame Frame = Trailer.FrameAt(I);
        if (Frame.Module == TReportFrame::NoModule)
            Others.insert("");
        else if (Frame.Module != Trailer.OwnModule())
            Others.insert(std::string(Trailer.ModuleAt(Frame.Module).Name));
    }
    const char* Other = C.Chain.Library                         ? "prog"
                        : C.Source == TSource::DefaultSanitizer ? ""
                                                                : "libc.so.6";
    EXPECT_EQ(Others.count(Other), 1u) << Report.substr(Report.find('\x1A'));
    // The report gives the same ID to --print-build-id, where it names one.
    TRunResult ReportId = RunMakeMap({"--print-build-id", Dir.File("prog.ERR")});
    EXPECT_EQ(ReportId.Signal, 0);
    EXPECT_EQ(ReportId.Status, Proven ? 0 : 1);
    EXPECT_EQ(ReportId.Out, Proven ? Id.Out : "");
    EXPECT_EQ(ReportId.Err, Proven ? ""
                                   : "quarnel-mkmap: " + Dir.File("prog.ERR") +
                                         ": is a report whose trailer names no build ID\n");

    // quarnel reads the report as quarnel-mkerr wrote it.
    const std::vector<std::uint64_t> Addresses = ReportAddresses(Report);
    TRunResult Direct = RunProgram("", {Dir.File("prog")});
    EXPECT_EQ(Direct.Status, 0) << Direct.Err;
    EXPECT_EQ(Direct.Out.rfind(LoadedPrologue, 0), 0u) << Direct.Out;
    const std::vector<TResolved> Got = ResolveWithQuarnel(Dir.File("prog"), Addresses);
    ASSERT_EQ(Got.size(), Addresses.size());

    // The calls first, then the program's start-up code (_start, without lines), nothing else.
    const std::vector<TExpected> Calls = ExpectedCalls(C);
    ASSERT_EQ(Got.size(), Calls.size() + (C.Chain.Library ? 0 : 1))
        << Made.Err << Dir.Read("prog.ERR");
    for (std::size_t I = 0; I < Calls.size(); ++I) {
        SCOPED_TRACE("frame " + std::to_string(I));
        EXPECT_EQ(Got[I].Routine, Calls[I].Routine);
        EXPECT_EQ(LastComponent(Got[I].File), Calls[I].File);
        EXPECT_EQ(Got[I].Line, Calls[I].Line);
    }
    if (!C.Chain.Library) {
        EXPECT_EQ(Got.back().Routine, "_start");
    }

    // addr2line at the byte before each address, as the map answers: the innermost routine,
    // inlined or not, and its line.
    std::vector<std::uint64_t> Before;
    Before.reserve(Addresses.size());
    for (std::uint64_t A : Addresses)
        Before.push_back(A - 1);
    const std::vector<std::vector<TFrame>> Lines = Addr2Line(C.Chain.Program, Before, false);
    ASSERT_EQ(Lines.size(), Got.size());
    // binutils misreads the inlined ranges of clang's DWARF 5: there the routines are those of
    // llvm-symbolizer's innermost frames.
    std::vector<std::vector<TFrame>> Routines = Lines;
    if (std::string(C.Chain.Name).rfind("clang", 0) == 0 && !std::string(LLVM_SYMBOLIZER).empty())
        Routines = test::Symbolize(C.Chain.Program, Before, false);
    ASSERT_EQ(Routines.size(), Got.size());
    for (std::size_t I = 0; I < Got.size(); ++I) {
        SCOPED_TRACE("address " + std::to_string(Addresses[I]));
        ASSERT_FALSE(Lines[I].empty());
        ASSERT_FALSE(Routines[I].empty());
        EXPECT_EQ(Got[I].Routine, Routines[I].front().Routine);
        const std::string Line = Lines[I].front().Line;
        EXPECT_EQ(Got[I].Line, Line == "?" ? 0u : std::stoul(Line));
        if (Lines[I].front().File != "??") {
            EXPECT_EQ(LastComponent(Got[I].File), LastComponent(Lines[I].front().File));
        }
    }

    // The sanitizer's header names the return address of the call that reported the error:
    // the report's first address is that address in the program's file.
    if (C.Chain.Sanitizer) {
        const std::string& Trace = Failure.Run.Err;
        const std::size_t Pc = Trace.find(" at pc 0x");
        ASSERT_NE(Pc, std::string::npos) << Trace;
        const quarnel::TExpected<std::vector<mkerr::TProcessMapping>> Parsed =
            mkerr::ParseMaps(Dir.Read("maps"));
        ASSERT_TRUE(Parsed) << Explain(Parsed.Error());
        const std::vector<mkerr::TProcessMapping>& Maps = *Parsed;
        const quarnel::TExpected<mkerr::TProgramFile> Read =
            mkerr::ReadProgramFile(C.Chain.Program);
        ASSERT_TRUE(Read) << Describe(Read.Error());
        const mkerr::TProgramFile& File = *Read;
        std::uint64_t Start = 0;
        for (const mkerr::TProcessMapping& M : Maps)
            if (M.Path == C.Chain.Program && M.FileOffset == 0 && Start == 0) Start = M.Start;
        ASSERT_NE(Start, 0u);
        const std::uint64_t Bias = Start - File.FileStartVaddr;
        EXPECT_EQ(Addresses.front(), std::stoull(Trace.substr(Pc + 7), nullptr, 16) - Bias);
    }

    // The sanitizer's own symbolizer, on the trace itself.
    if (Symbolize) {
        const std::vector<TExpected> Symbolized = SanitizerLines(Failure.Run.Err, C.Chain.Library);
        ASSERT_EQ(Symbolized.size(), Calls.size()) << Failure.Run.Err;
        for (std::size_t I = 0; I < Calls.size(); ++I) {
            EXPECT_EQ(Got[I].Routine, Symbolized[I].Routine);
            EXPECT_EQ(Got[I].Line, Symbolized[I].Line);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, Chain, ::testing::ValuesIn(Cases()), CaseName);

} // namespace
} // namespace quarnel::test
