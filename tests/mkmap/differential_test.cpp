// SPDX-License-Identifier: MIT
// Differential runs: maps of compiled sample programs, resolved by quarnel, against addr2line.
#include "quarnel/index.h"
#include "quarnel/mkmap.h"
#include "quarnel/source.h"
#include "tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <set>
#include <sstream>
#include <string_view>

namespace quarnel::test {
namespace {

// Whose answers a variant is compared with. binutils misreads some DWARF 5 file tables, and
// the ranges of clang's DWARF 5 inlined calls; llvm-symbolizer checks those.
enum class TReference {
    Addr2Line,       // addr2line for routines, files and lines
    SymbolizerFiles, // llvm-symbolizer for the file names
    Symbolizer       // llvm-symbolizer for all
};

struct TVariant {
    const char* Name;
    const char* Program;
    TReference Reference;
    bool Demangle;
};

const TVariant Variants[] = {
#include "variants.inc"
};

void PrintTo(const TVariant& V, std::ostream* Out) {
    *Out << V.Name;
}

bool Inside(const std::vector<TSpan>& Spans, std::uint64_t Address) {
    for (const TSpan& S : Spans)
        if (S.Start <= Address && Address < S.End) return true;
    return false;
}

// Return addresses whose calls lie in the routines: around every routine's first and last
// byte, and evenly spread over the bytes in between, about Wanted in all.
std::vector<std::uint64_t> SpreadAddresses(const std::vector<TSpan>& Spans, std::size_t Wanted) {
    std::set<std::uint64_t> Chosen;
    std::uint64_t Bytes = 0;
    for (const TSpan& S : Spans) {
        Chosen.insert(S.Start + 1);
        Chosen.insert(S.End);
        if (S.Start > 0 && Inside(Spans, S.Start - 1)) Chosen.insert(S.Start);
        Bytes += S.End - S.Start;
    }
    const std::uint64_t Left = Wanted > Chosen.size() ? Wanted - Chosen.size() : 1;
    const std::uint64_t Step = Bytes / Left > 0 ? Bytes / Left : 1;
    std::uint64_t Seen = 0;
    for (const TSpan& S : Spans)
        for (std::uint64_t Byte = S.Start; Byte < S.End; ++Byte, ++Seen)
            if (Seen % Step == Step / 2) Chosen.insert(Byte + 1);
    return {Chosen.begin(), Chosen.end()};
}

// The name of the cold part of a compiler's copy that holds Byte, where addr2line names the
// routine Named: the part's own symbol ("f.isra.0.cold", demangled "f() [clone .isra.0]
// [clone .cold]"), as llvm-symbolizer names it. addr2line names a routine without a linkage
// name by the symbol at its start once it has answered for that start, so its second answers
// give the cold part the copy's symbol ("f.isra.0"). A copy's symbol carries the compiler's
// suffix after a dot, which no linkage name and no routine's own name ("main") has. Empty
// where Byte lies in no such part.
std::string ColdPartOfCopy(const std::vector<TSpan>& Spans, std::uint64_t Byte,
                           const std::string& Named, bool Demangle) {
    constexpr std::string_view Cold = ".cold";
    for (const TSpan& S : Spans) {
        if (Byte < S.Start || Byte >= S.End || !std::string_view(S.Name).ends_with(Cold)) continue;
        const std::string Copy = S.Name.substr(0, S.Name.size() - Cold.size());
        if (Copy.find('.') == std::string::npos) continue;
        if (Named == (Demangle ? Demangled(Copy) : Copy))
            return Demangle ? Demangled(S.Name) : S.Name;
    }
    return {};
}

std::string LastBytes(const std::string& Text) {
    return Text.size() <= 255 ? Text : Text.substr(Text.size() - 255);
}

class Differential : public ::testing::TestWithParam<TVariant> {
  protected:
    // Maps the variant's program with Options, resolves return addresses spread over its code
    // and compares each with the frame of the reference tools that Pick chooses; its file and
    // line come from llvm-symbolizer when LinesBySymbolizer. With Pick null the map holds chains,
    // and every frame is compared: the innermost as with Innermost, each caller's line as
    // llvm-symbolizer gives it.
    void Compare(const std::vector<std::string>& Options,
                 const TFrame& (*Pick)(const std::vector<TFrame>&), bool LinesBySymbolizer) {
        const TVariant& V = GetParam();
        TTempDir Dir;
        std::vector<std::string> Arguments = Options;
        if (V.Demangle) Arguments.push_back("--demangle");
        Arguments.insert(Arguments.end(), {V.Program, Dir.File("prog.MPP")});
        TRunResult Made = RunMakeMap(Arguments);
        ASSERT_EQ(Made.Status, 0) << Made.Err;
        EXPECT_EQ(Made.Err, "");

        const std::vector<TSpan> Spans = FunctionSymbols(V.Program);
        ASSERT_GT(Spans.size(), 2u);
        std::vector<std::uint64_t> Addresses = SpreadAddresses(Spans, 1000);
        // Every return address after a call in those routines, too.
        std::vector<std::uint64_t> Returns;
        for (std::uint64_t A : ReturnAddresses(V.Program))
            if (Inside(Spans, A - 1)) Returns.push_back(A);
        EXPECT_GT(Returns.size(), 10u);
        std::vector<std::uint64_t> All;
        std::set_union(Addresses.begin(), Addresses.end(), Returns.begin(), Returns.end(),
                       std::back_inserter(All));
        Addresses = std::move(All);
        // A small program has fewer bytes of code than that; then every byte is taken.
        std::uint64_t Bytes = 0;
        for (const TSpan& S : Spans)
            Bytes += S.End - S.Start;
        ASSERT_GE(Addresses.size(), std::min<std::uint64_t>(800, Bytes));
        std::vector<std::uint64_t> Before;
        Before.reserve(Addresses.size());
        for (std::uint64_t A : Addresses)
            Before.push_back(A - 1);

        std::vector<std::vector<TResolved>> Got;
        if (Pick == nullptr) {
            Got = ResolveChainsWithQuarnel(Dir.File("prog"), Addresses);
        } else {
            for (TResolved& One : ResolveWithQuarnel(Dir.File("prog"), Addresses))
                Got.push_back({std::move(One)});
        }
        const std::vector<std::vector<TFrame>> Frames = Addr2Line(V.Program, Before, V.Demangle);
        const std::vector<std::vector<TFrame>> Symbolized =
            Symbolize(V.Program, Before, V.Demangle);
        ASSERT_EQ(Got.size(), Addresses.size());
        ASSERT_EQ(Frames.size(), Addresses.size());
        ASSERT_EQ(Symbolized.size(), Addresses.size());

        int Mismatches = 0;
        std::size_t Callers = 0, InColdCopy = 0, OwnNamedCallers = 0;
        for (std::size_t I = 0; I < Addresses.size(); ++I) {
            ASSERT_FALSE(Frames[I].empty());
            ASSERT_FALSE(Symbolized[I].empty());
            ASSERT_FALSE(Got[I].empty());
            auto Report = [&](std::size_t Depth, const TFrame& Expected, const std::string& What) {
                const TResolved& Frame = Got[I][std::min(Depth, Got[I].size() - 1)];
                if (++Mismatches <= 10)
                    ADD_FAILURE() << V.Name << " at 0x" << std::hex << Addresses[I] << std::dec
                                  << ", frame " << Depth << ": " << What
                                  << "; quarnel: " << Frame.Routine << " " << Frame.File << ":"
                                  << Frame.Line << "; expected: " << Expected.Routine << " "
                                  << Expected.File << ":" << Expected.Line;
            };
            // The reference's frames: one picked, or all of them.
            const std::vector<TFrame>& Listed =
                V.Reference == TReference::Symbolizer ? Symbolized[I] : Frames[I];
            const std::size_t Depths = Pick != nullptr ? 1 : Listed.size();
            if (Pick == nullptr && (Got[I].size() != Depths || Symbolized[I].size() != Depths))
                Report(Got[I].size(), Listed.back(),
                       "frames: " + std::to_string(Got[I].size()) + " against " +
                           std::to_string(Depths) + " and llvm-symbolizer's " +
                           std::to_string(Symbolized[I].size()));
            Callers += Got[I].size() - 1;
            for (std::size_t Depth = 0; Depth < std::min(Depths, Got[I].size()); ++Depth) {
                const TResolved& Frame = Got[I][Depth];
                const bool Innermost = Pick == nullptr && Depth == 0;
                const TFrame& ByAddr2Line = Pick != nullptr ? Pick(Frames[I]) : Frames[I][Depth];
                const TFrame& BySymbolizer =
                    Pick != nullptr ? Pick(Symbolized[I])
                                    : Symbolized[I][std::min(Depth, Symbolized[I].size() - 1)];
                TFrame Expected =
                    V.Reference == TReference::Symbolizer ? BySymbolizer : ByAddr2Line;
                if (V.Reference != TReference::Addr2Line) Expected.File = BySymbolizer.File;
                // An inlined caller that addr2line names after the routine holding it: once it
                // has named a routine without a linkage name by the symbol where its code starts,
                // it gives every frame of that routine the symbol's name, even where the routine
                // is inlined elsewhere. llvm-symbolizer names the caller itself.
                if (V.Reference == TReference::Addr2Line && Pick == nullptr && Depth != 0 &&
                    Depth + 1 < Frames[I].size() &&
                    ByAddr2Line.Routine == Frames[I].back().Routine &&
                    BySymbolizer.Routine != ByAddr2Line.Routine)
                    Expected.Routine = BySymbolizer.Routine;
                // The routine that holds the code, in a copy's cold part: that part's name.
                if (V.Reference != TReference::Symbolizer && &ByAddr2Line == &Frames[I].back()) {
                    const std::string ColdName =
                        ColdPartOfCopy(Spans, Before[I], Expected.Routine, V.Demangle);
                    if (!ColdName.empty()) {
                        Expected.Routine = ColdName;
                        ++InColdCopy;
                        if (!V.Demangle) {
                            EXPECT_EQ(Symbolized[I].back().Routine, ColdName)
                                << "llvm-symbolizer names the cold part otherwise";
                        }
                    }
                }
                if (LinesBySymbolizer || (Pick == nullptr && !Innermost)) {
                    Expected.File = BySymbolizer.File;
                    Expected.Line = BySymbolizer.Line;
                }
                if (!Frame.HasRoutine) Report(Depth, Expected, "no routine line");
                // Where the reference knows no line, the map has none either; its file may be
                // known.
                if (Expected.Line == "?" || (Expected.File == "??" && Expected.Line == "0")) {
                    if (Frame.Line != 0) Report(Depth, Expected, "a line where there is none");
                } else {
                    if (std::to_string(Frame.Line) != Expected.Line)
                        Report(Depth, Expected, "line");
                    if (Frame.File != LastBytes(Expected.File)) Report(Depth, Expected, "file");
                }
                // A name too long for a map: a linkage name keeps its first bytes, a demangled
                // one is shortened as quarnel-mkmap's own tests of long names show.
                const std::string Routine = V.Demangle
                                                ? mkmap::ShortenDemangled(Expected.Routine, 255)
                                                : Expected.Routine.substr(0, 255);
                if (Frame.Routine != Routine) Report(Depth, Expected, "routine");
                if (Depth != 0 && Routine.starts_with("__invoke_r<")) ++OwnNamedCallers;
            }
        }
        EXPECT_EQ(Mismatches, 0) << "of " << Addresses.size() << " addresses";
        // gcc's build of the calculator inlines std::function's calls of its lambdas, which have
        // names but no linkage names, from where the routine holding them starts; and its copy of
        // a checking routine has a cold part: frames of both were compared.
        if (std::string_view(V.Name).starts_with("calls-gcc-cxx-O2")) {
            EXPECT_GT(InColdCopy, 0u) << "no address in the cold part of a copy";
            if (Pick == nullptr) {
                EXPECT_GT(OwnNamedCallers, 0u) << "no inlined std::__invoke_r";
            }
        }
        if (Pick != nullptr || std::string_view(V.Name).substr(0, 7) != "inline-") return;
        // The inlining samples nest three calls deep from a header, and gcc's C++ build inlines
        // into the .cold part of main: chains that deep, and in that part, were compared.
        std::size_t Deepest = 0, InCold = 0;
        bool HasCold = false;
        for (const TSpan& S : Spans)
            HasCold = HasCold || S.Name.find(".cold") != std::string::npos;
        for (std::size_t I = 0; I < Addresses.size(); ++I) {
            Deepest = std::max(Deepest, Got[I].size());
            for (const TSpan& S : Spans)
                if (S.Start < Addresses[I] && Addresses[I] <= S.End &&
                    S.Name.find(".cold") != std::string::npos && Got[I].size() > 1)
                    ++InCold;
        }
        EXPECT_GE(Deepest, 4u) << "no address three inlined calls deep";
        if (HasCold) {
            EXPECT_GT(InCold, 0u) << "no inlined caller in a .cold part";
        }
        EXPECT_GT(Callers, 100u);
    }

    void SetUp() override {
        if (std::string(LLVM_SYMBOLIZER).empty()) GTEST_SKIP() << "llvm-symbolizer is missing";
    }
};

const TFrame& Innermost(const std::vector<TFrame>& Frames) {
    return Frames.front();
}
const TFrame& Outermost(const std::vector<TFrame>& Frames) {
    return Frames.back();
}

// The routine that the code belongs to, inlined or not, with the line of its own source: the
// one answer an address of --inlines=inner.
TEST_P(Differential, QuarnelAgreesWithTheInnermostFrameAtTheByteBeforeEachAddress) {
    Compare({"--inlines=inner"}, Innermost, false);
}

// The routine that holds the code, with the line of the outermost inlined call in it, as
// llvm-symbolizer's last frame gives them. Routine names stay addr2line's, which names C
// routines and their copies by the routine's own name where llvm-symbolizer takes the symbol
// ("f.constprop.0", "main.cold").
TEST_P(Differential, OuterInlinesGiveTheHoldingRoutineWithTheLineOfTheCall) {
    Compare({"--inlines=outer"}, Outermost, true);
}

// With chains, which a map holds unless told otherwise, the whole chain of every address: the
// innermost routine and line as above, then every inlined caller outwards with the line of its
// call, as the reference lists the frames.
TEST_P(Differential, ChainsGiveEveryInlinedFrameOfTheReference) {
    Compare({}, nullptr, false);
}

// Each entry of the debug information is read once, none left out: as many as readelf lists.
TEST_P(Differential, TheWalkReadsEachEntryOnce) {
    const TVariant& V = GetParam();
    const TExpected<mkmap::TProgramCode> Read = mkmap::ReadProgram(V.Program, {});
    ASSERT_TRUE(Read) << Describe(Read.Error());
    const mkmap::TProgramCode& Code = *Read;
    TRunResult Dump = RunProgram(READELF, {"--debug-dump=info", V.Program});
    ASSERT_EQ(Dump.Status, 0) << Dump.Err;
    // An entry's first line is " <depth><offset>: Abbrev Number: N (DW_TAG_...)", N = 0 for
    // the null entries that end a list of children.
    std::uint64_t Listed = 0;
    std::istringstream Lines(Dump.Out);
    for (std::string Line; std::getline(Lines, Line);) {
        const std::size_t At = Line.find(">: Abbrev Number: ");
        if (Line.rfind(" <", 0) == 0 && At != std::string::npos && Line[At + 18] != '0') ++Listed;
    }
    EXPECT_GT(Listed, 20u);
    EXPECT_EQ(Code.EntriesVisited, Listed);
}

// A map without the entries that change no answer answers every address as the map with an
// entry for every stretch of code and every line row does, in every inline mode: every byte of
// the code, one past each section's end, and the table's far ends are resolved through both.
TEST_P(Differential, PrunedMapsAnswerEveryAddressAsMapsOfEveryEntry) {
    const TVariant& V = GetParam();
    for (const mkmap::TInlines Inlines :
         {mkmap::TInlines::Inner, mkmap::TInlines::Outer, mkmap::TInlines::Chain}) {
        SCOPED_TRACE(static_cast<int>(Inlines));
        mkmap::TReadOptions Options;
        Options.Demangle = V.Demangle;
        Options.Inlines = Inlines;
        const TExpected<mkmap::TProgramCode> Code = mkmap::ReadProgram(V.Program, Options);
        ASSERT_TRUE(Code) << Describe(Code.Error());
        TTempDir Dir;
        std::string Report = "Addr:\n";
        char Line[32];
        for (const std::uint64_t A :
             {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0xFFFFFFFF}}) {
            std::snprintf(Line, sizeof Line, "%llx\n", static_cast<unsigned long long>(A));
            Report += Line;
        }
        std::uint64_t Addresses = 0;
        for (const mkmap::TCodeSection& S : Code->CodeSections) {
            for (std::uint64_t A = S.Start; A <= S.End + 1; ++A, ++Addresses) {
                std::snprintf(Line, sizeof Line, "%llx\n", static_cast<unsigned long long>(A));
                Report += Line;
            }
        }
        EXPECT_GT(Addresses, 500u);
        std::vector<std::string> Outputs;
        std::vector<std::size_t> Sizes;
        for (const mkmap::TMapShape Shape :
             {mkmap::TMapShape::EveryEntry, mkmap::TMapShape::Pruned}) {
            const std::string Name = Shape == mkmap::TMapShape::Pruned ? "pruned" : "every";
            std::string Chains;
            const TExpected<TMapContent> Map = mkmap::BuildMapContent(
                *Code, Inlines == mkmap::TInlines::Chain ? &Chains : nullptr, Shape);
            ASSERT_TRUE(Map) << Describe(Map.Error());
            const std::string Bytes =
                EncodeMapFile(*Map) + mkmap::MapTrailerOf(V.Program, *Code, Chains);
            Sizes.push_back(Bytes.size());
            Dir.Write(Name + ".MPP", Bytes);
            Dir.Write(Name + ".ERR", Report);
            TRunOptions Run;
            Run.Arguments = {Dir.File(Name)};
            const TRunResult Resolved = quarnel::test::Run(Run);
            ASSERT_EQ(Resolved.Status, 0) << Resolved.Err;
            EXPECT_EQ(Resolved.Err, "");
            // The banner names the base; the answers after it must match byte for byte.
            const std::size_t Loaded = Resolved.Out.find(" * MPP file loaded");
            ASSERT_NE(Loaded, std::string::npos) << Resolved.Out.substr(0, 200);
            Outputs.push_back(Resolved.Out.substr(Loaded));
        }
        EXPECT_GT(std::count(Outputs[0].begin(), Outputs[0].end(), '\n'), 2 * Addresses);
        EXPECT_TRUE(Outputs[0] == Outputs[1]) << V.Name << ": the pruned map answers otherwise";
        EXPECT_LT(Sizes[1], Sizes[0]);
    }
}

// The map quarnel-mkmap writes is answered in place, from its trailer's structures, exactly as
// the whole read answers it, in every inline mode: every byte of the code, given in reports
// small enough to be answered in place, against the whole report read without a mapping.
TEST_P(Differential, AnswersInPlaceAreThoseOfTheWholeRead) {
    const TVariant& V = GetParam();
    TTempDir Dir;
    std::vector<std::string> Reports(1, "Addr:\n");
    std::string Whole = "Addr:\n";
    std::uint64_t Addresses = 0;
    const std::vector<TSpan> Spans = FunctionSymbols(V.Program);
    ASSERT_FALSE(Spans.empty());
    char Line[32];
    for (std::uint64_t A = Spans.front().Start; A <= Spans.back().End + 1; ++A, ++Addresses) {
        std::snprintf(Line, sizeof Line, "%llx\n", static_cast<unsigned long long>(A));
        // Well below the size up to which quarnel reads a map in place.
        if (Reports.back().size() > 16000) Reports.emplace_back("Addr:\n");
        Reports.back() += Line;
        Whole += Line;
    }
    EXPECT_GT(Addresses, 500u);
    auto Answers = [&](const std::string& Base, bool Mapped) {
        TRunOptions Run;
        Run.Arguments = {Dir.File(Base)};
        if (!Mapped) Run.BeforeExec = [] { ::setenv("QUARNEL_NO_MAPPING", "1", 1); };
        const TRunResult Resolved = quarnel::test::Run(Run);
        EXPECT_EQ(Resolved.Status, 0) << Resolved.Err;
        EXPECT_EQ(Resolved.Err, "");
        constexpr std::string_view Banner = " * MPP file loaded\r\n\n";
        const std::size_t Loaded = Resolved.Out.find(Banner);
        EXPECT_NE(Loaded, std::string::npos) << Resolved.Out.substr(0, 200);
        return Loaded == std::string::npos ? std::string()
                                           : Resolved.Out.substr(Loaded + Banner.size());
    };
    for (const char* Mode : {"--inlines=inner", "--inlines=outer", "--inlines=chain"}) {
        SCOPED_TRACE(Mode);
        std::vector<std::string> Options{Mode};
        if (V.Demangle) Options.emplace_back("--demangle");
        Options.push_back(V.Program);
        Options.push_back(Dir.File("whole.MPP"));
        const TRunResult Made = RunMakeMap(Options);
        ASSERT_EQ(Made.Status, 0) << Made.Err;
        {
            // The map is one that the loader takes in place, its chains too.
            TIndexBuilder Indexes;
            std::optional<MapTables> Tables =
                LoadMapFile(OpenForReading(ShortText(Dir.File("whole.MPP")), TOpenKind::SizedFile),
                            &Indexes, TMapReading::InPlace);
            ASSERT_TRUE(Tables);
            EXPECT_TRUE(Tables->InPlace);
            const TLookup Lookup(*Tables, std::move(Indexes));
            EXPECT_TRUE(Lookup.Symbols.Adopted());
            EXPECT_EQ(Lookup.Chains.InPlace(), !Tables->Trailer.InlineChains().empty());
            if (std::string_view(Mode) == "--inlines=chain" &&
                std::string_view(V.Name).starts_with("inline-")) {
                EXPECT_TRUE(Lookup.Chains.InPlace());
            }
        }
        Dir.Write("whole.ERR", Whole);
        const std::string Expected = Answers("whole", false);
        std::string Got;
        for (std::size_t I = 0; I < Reports.size(); ++I) {
            const std::string Base = "part" + std::to_string(I);
            ASSERT_EQ(::link(Dir.File("whole.MPP").c_str(), Dir.File(Base + ".MPP").c_str()), 0);
            Dir.Write(Base + ".ERR", Reports[I]);
            Got += Answers(Base, true);
            ::unlink(Dir.File(Base + ".MPP").c_str());
        }
        EXPECT_GE(std::count(Expected.begin(), Expected.end(), '\n'), 2 * Addresses);
        EXPECT_TRUE(Got == Expected) << V.Name << ": the map answered in place answers otherwise";
    }
}

// The units read on several threads give the map of one thread.
TEST_P(Differential, TheMapIsTheSameOnAnyNumberOfThreads) {
    const TVariant& V = GetParam();
    ExpectTheSameMapOnAnyThreads(V.Demangle ? std::vector<std::string>{"--demangle"}
                                            : std::vector<std::string>{},
                                 V.Program);
}

INSTANTIATE_TEST_SUITE_P(Samples, Differential, ::testing::ValuesIn(Variants),
                         [](const auto& Info) {
                             std::string Name = Info.param.Name;
                             for (char& C : Name)
                                 if (!std::isalnum(static_cast<unsigned char>(C))) C = '_';
                             return Name;
                         });

} // namespace
} // namespace quarnel::test
