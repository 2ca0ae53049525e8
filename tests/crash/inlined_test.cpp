// SPDX-License-Identifier: MIT
// A crash three inlined calls under main, read through the crash library and a map with inline
// chains: every frame a debugger shows, main and the lines of the calls included.
#include "tools.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

namespace quarnel::test {
namespace {

// One build of the crash program. Program is the path the test copies it from, and Name becomes
// part of the test's name, so no two rows may share one.
struct TVariant {
    const char* Name;
    const char* Program;
};

const TVariant Variants[] = {
#include "inlined.inc"
};

// GoogleTest finds this by argument-dependent lookup and shows the name in messages in place of
// the struct's raw bytes.
void PrintTo(const TVariant& V, std::ostream* Out) {
    *Out << V.Name;
}

// A file that can't be opened gives an empty string, not an error. A missing report therefore
// shows up later, in ReportAddresses, as a text without its "Addr:" line.
std::string ReadAll(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream Bytes;
    Bytes << In.rdbuf();
    return Bytes.str();
}

// The line of every marker "@name" in the program's source.
std::map<std::string, std::uint32_t> ReadMarkers() {
    std::map<std::string, std::uint32_t> Lines;
    std::ifstream In(std::string(CRASH_SOURCES) + "/inlined.c");
    std::string Text;
    for (std::uint32_t Number = 1; std::getline(In, Text); ++Number) {
        const std::size_t At = Text.find("/* @");
        if (At == std::string::npos) continue;
        const std::size_t End = Text.find(' ', At + 4);
        Lines[Text.substr(At + 4, End - At - 4)] = Number;
    }
    return Lines;
}

// The addresses of a report: the hexadecimal lines after "Addr:", up to its end or a byte 26.
std::vector<std::uint64_t> ReportAddresses(const std::string& Text) {
    std::vector<std::uint64_t> Addresses;
    // EXPECT, since ASSERT can't be used in a function that returns a value. The code below thus
    // still runs on a bad report, and the min keeps substr from throwing on a text shorter than
    // six bytes.
    EXPECT_EQ(Text.compare(0, 6, "Addr:\n"), 0) << Text;
    std::istringstream Lines(Text.substr(std::min<std::size_t>(6, Text.size())));
    for (std::string Line; std::getline(Lines, Line) && Line.find('\x1a') == std::string::npos;)
        Addresses.push_back(std::stoull(Line, nullptr, 16));
    return Addresses;
}

std::string Base(const std::string& Path) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare file name comes back
    // whole.
    return Path.substr(Path.rfind('/') + 1);
}

class TInlinedCrash : public ::testing::TestWithParam<TVariant> {};

TEST_P(TInlinedCrash, EveryInlinedCallerDownFromMainIsShown) {
    const TVariant& V = GetParam();
    TTempDir Dir;
    // The program runs as a copy in a directory of its own, where its report, inlined.ERR, is then
    // read.
    Dir.Write("inlined", ReadAll(V.Program));
    ASSERT_EQ(::chmod(Dir.File("inlined").c_str(), 0755), 0);
    TRunOptions Options;
    Options.Program = Dir.File("inlined");
    Options.WorkDir = Dir.Path();
    // Resource limits outlast exec, so the expected SIGSEGV leaves no core file.
    Options.BeforeExec = [] {
        rlimit NoCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &NoCore);
    };
    const TRunResult Crashed = quarnel::test::Run(Options);
    ASSERT_EQ(Crashed.Signal, SIGSEGV) << Crashed.Err;
    const std::vector<std::uint64_t> Addresses = ReportAddresses(ReadAll(Dir.File("inlined.ERR")));
    ASSERT_FALSE(Addresses.empty());

    const TRunResult Made = RunMakeMap({"--inlines=chain", Dir.File("inlined")});
    ASSERT_EQ(Made.Status, 0) << Made.Err;
    EXPECT_EQ(Made.Err, "");
    const std::vector<std::vector<TResolved>> Got =
        ResolveChainsWithQuarnel(Dir.File("inlined"), Addresses);
    ASSERT_EQ(Got.size(), Addresses.size());

    // Every frame of every address as addr2line -f -i gives it for the byte before.
    std::vector<std::uint64_t> Before;
    Before.reserve(Addresses.size());
    // A return address points past its call and may already belong to the next line, so 0x1139 is
    // looked up as 0x1138. Only addr2line gets the lowered addresses; the map's resolver above
    // takes them as reported.
    for (std::uint64_t A : Addresses)
        Before.push_back(A - 1);
    const std::vector<std::vector<TFrame>> Truth = Addr2Line(Dir.File("inlined"), Before, false);
    ASSERT_EQ(Truth.size(), Addresses.size());
    for (std::size_t I = 0; I < Addresses.size(); ++I) {
        SCOPED_TRACE("address " + std::to_string(I));
        ASSERT_EQ(Got[I].size(), Truth[I].size());
        for (std::size_t Depth = 0; Depth < Truth[I].size(); ++Depth) {
            SCOPED_TRACE("frame " + std::to_string(Depth));
            const TFrame& Want = Truth[I][Depth];
            // addr2line's "?" stands for an unknown line, which the resolver gives as 0;
            // std::stoul would throw on it.
            const std::uint32_t Line = Want.Line == "?" ? 0 : std::stoul(Want.Line);
            EXPECT_EQ(Got[I][Depth].Routine, Want.Routine);
            EXPECT_EQ(Got[I][Depth].Line, Line);
            if (Line != 0) {
                EXPECT_EQ(Base(Got[I][Depth].File), Base(Want.File));
            }
        }
    }

    // The fault, then each call outwards to main, with the lines of the source.
    static const std::map<std::string, std::uint32_t> Markers = ReadMarkers();
    const struct {
        const char* Routine;
        const char* Marker;
    } Chain[] = {{"ProcessSection", "fault"},
                 {"ProcessObject", "call-section"},
                 {"ProcessFile", "call-object"},
                 {"main", "call-file"}};
    // The first address alone must yield all four frames, innermost first: depth 0 is the fault
    // and depth 3 is main. ASSERT also guards the indexing below.
    ASSERT_EQ(Got[0].size(), std::size(Chain));
    for (std::size_t Depth = 0; Depth < std::size(Chain); ++Depth) {
        // A substring is enough, so a routine name with a parameter list still matches.
        EXPECT_NE(Got[0][Depth].Routine.find(Chain[Depth].Routine), std::string::npos)
            << Got[0][Depth].Routine;
        EXPECT_EQ(Got[0][Depth].Line, Markers.at(Chain[Depth].Marker)) << Chain[Depth].Marker;
        EXPECT_EQ(Base(Got[0][Depth].File), "inlined.c");
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, TInlinedCrash, ::testing::ValuesIn(Variants),
                         [](const auto& Info) {
                             // GoogleTest allows only letters, digits and underscores here, so
                             // "a-b" becomes "a_b".
                             std::string Name = Info.param.Name;
                             for (char& C : Name)
                                 if (C == '-') C = '_';
                             return Name;
                         });

} // namespace
} // namespace quarnel::test
