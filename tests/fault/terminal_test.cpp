// SPDX-License-Identifier: MIT
// End-to-end runs whose standard output is a terminal: names from the map and base names that
// hold control bytes or bytes outside UTF-8 are shown escaped there, and written as they are to a
// file.
#include "fault.h"
#include "quarnel/chains.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace quarnel::test {
namespace {

// A name as the map holds it and as a terminal must be shown it.
struct TName {
    std::string Stored;
    std::string Shown;
    const char* Reason;
};

const std::vector<TName>& Names() {
    static const std::vector<TName> Table = {
        {"\x1B]0;owned\x07", "\\x1B]0;owned\\x07", "sets the window title"},
        {"ok\x1B[2J\x1B[H", "ok\\x1B[2J\\x1B[H", "clears the screen"},
        {"hid\x1B[8mden", "hid\\x1B[8mden", "hides what follows"},
        {"csi\x9B"
         "2J",
         "csi\\x9B2J", "a lone 0x9B, the 8-bit CSI"},
        {"c1\xC2\x9B"
         "2J\xC2\x85\xC2\xA0",
         "c1\\xC2\\x9B2J\\xC2\\x85\xC2\xA0",
         "C1 controls written in UTF-8 (CSI, NEL), beside U+00A0 just above them"},
        {std::string("nul\0byte", 8), "nul\\x00byte", "a NUL byte"},
        {"del\x7F", "del\\x7F", "DEL"},
        {"line\r\nend", "line\\x0D\\x0Aend", "CR and LF"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "valid UTF-8 of two, three and four bytes"},
        {"back\\slash ~", "back\\slash ~", "the backslash and other printable ASCII"},
        {"over\xC0\xAF", "over\\xC0\\xAF", "an overlong form"},
        {"sur\xED\xA0\x80", "sur\\xED\\xA0\\x80", "a surrogate"},
        {"big\xF4\x90\x80\x80", "big\\xF4\\x90\\x80\\x80", "above U+10FFFF"},
        {"cut\xE2\x82", "cut\\xE2\\x82", "a sequence cut short at the end"},
        {"cut\xE2\x82z", "cut\\xE2\\x82z", "a sequence cut short by ASCII"},
        {"\xFF\xFE", "\\xFF\\xFE", "bytes that begin no sequence"},
    };
    return Table;
}

// Routine I of the map is Names()[I] at 16 (I + 1), followed by one more routine; the one line
// record names a file with an escape sequence. The report asks for 16 (I + 1) + 1, whose routine
// is routine I. With Chains the code of routine I was inlined into a routine of the same name,
// at line 9 of a file with another escape sequence, which only the chains name; the holder's
// name is the table's for even I, the chains' own for odd I.
void WriteNamesExample(const TTempDir& Dir, bool Chains = false) {
    TSimpleMap Map;
    std::string Report = "Addr:\n";
    std::uint32_t Address = 16;
    for (const TName& Name : Names()) {
        Map.Routines.push_back({Name.Stored, Address});
        char Line[16];
        std::snprintf(Line, sizeof Line, "%X\n", Address + 1);
        Report += Line;
        Address += 16;
    }
    Map.Routines.push_back({"last", Address});
    Map.Records = {{0, 7, 0xFFFF}};
    Map.Files = {"src/\x1B[31mred.c"};
    std::string Trailer;
    if (Chains) {
        TInlineChainsContent Content;
        Content.ExtraFiles = {"inl/\x1B[32mgreen.h"};
        for (std::uint32_t I = 0; I < Names().size(); ++I) {
            Content.Names.emplace_back(Names()[I].Stored);
            // Every other holder is the map's routine of the same name.
            const auto Holder = I % 2 == 0 ? I : static_cast<std::uint32_t>(Names().size()) + 1 + I;
            Content.Calls.push_back({Holder, 1, 9, NoInlineCall});
            Content.Pieces.push_back({16 * (I + 1), 16 * (I + 2), I});
        }
        Trailer = *EncodeMapTrailer({.InlineChains = EncodeInlineChains(Content)});
    }
    Dir.Write("EX.MPP", Map.Bytes() + Trailer);
    Dir.Write("EX.ERR", Report);
}

// The output of the run, with every name shown as Terminal says.
std::string Expected(bool Terminal, bool Chains = false) {
    std::string Out(LoadedPrologue);
    for (const TName& Name : Names()) {
        const std::string& Shown = Terminal ? Name.Shown : Name.Stored;
        Out += Shown + "\r\nFile: " + (Terminal ? "src/\\x1B[31mred.c" : "src/\x1B[31mred.c") +
               ", Line: 7\r\n";
        if (Chains)
            Out += Shown +
                   "\r\nFile: " + (Terminal ? "inl/\\x1B[32mgreen.h" : "inl/\x1B[32mgreen.h") +
                   ", Line: 9\r\n";
    }
    return Out;
}

// Runs quarnel with its standard output on a terminal, over the example with or without chains.
void ExpectEscapedOnATerminal(bool Chains);

// Reads what is waiting at Fd until nothing more comes within a moment.
std::string DrainNow(int Fd) {
    std::string Got;
    char Chunk[4096];
    struct pollfd Wait = {Fd, POLLIN, 0};
    while (::poll(&Wait, 1, 200) > 0) {
        ssize_t Step = ::read(Fd, Chunk, sizeof Chunk);
        if (Step <= 0) break;
        Got.append(Chunk, static_cast<std::size_t>(Step));
    }
    return Got;
}

// Runs quarnel in Dir with the argument Base and standard output on a terminal; Result.Out is
// what the terminal was shown.
TRunResult RunOnTerminal(const TTempDir& Dir, const std::string& Base) {
    // A raw terminal passes the bytes as they are written, so what the master reads is exactly
    // what quarnel wrote.
    int Master = -1, Slave = -1;
    struct termios Raw = {};
    ::cfmakeraw(&Raw);
    if (::openpty(&Master, &Slave, nullptr, &Raw, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return {};
    }
    TRunOptions Options;
    Options.WorkDir = Dir.Path();
    Options.Arguments = {Base};
    Options.TimeoutSeconds = 30;
    Options.BeforeExec = [Slave] {
        if (::dup2(Slave, 1) < 0) ::_exit(126);
    };
    TRunResult Result = quarnel::test::Run(Options);
    // The output is far smaller than what a terminal holds unread, so it is all there.
    Result.Out = DrainNow(Master);
    ::close(Slave);
    ::close(Master);
    return Result;
}

// Runs quarnel in Dir with the argument Base and standard output to the file "out" beside it;
// Result.Out is what the file holds.
TRunResult RunToFile(const TTempDir& Dir, const std::string& Base) {
    TRunOptions Options;
    Options.WorkDir = Dir.Path();
    Options.Arguments = {Base};
    Options.StdoutPath = Dir.File("out");
    TRunResult Result = quarnel::test::Run(Options);
    Result.Out = Dir.Read("out");
    return Result;
}

TEST(TerminalOutput, NamesThatWouldDriveTheTerminalAreShownEscaped) {
    // The names of the tables, and those of the inline chains too.
    for (const bool Chains : {false, true}) {
        SCOPED_TRACE(Chains ? "with chains" : "without chains");
        ExpectEscapedOnATerminal(Chains);
    }
}

void ExpectEscapedOnATerminal(bool Chains) {
    TTempDir Dir;
    WriteNamesExample(Dir, Chains);
    TRunResult Result = RunOnTerminal(Dir, "EX");
    const std::string& Shown = Result.Out;
    EXPECT_EQ(Result.Signal, 0);
    EXPECT_EQ(Result.Status, 0);
    EXPECT_EQ(Result.Err, "");
    const std::string Want = Expected(true, Chains);
    EXPECT_EQ(Shown, Want);
    // Line by line, so that a failure names the case.
    for (std::size_t I = 0; I < Names().size(); ++I) {
        const std::string Line = Names()[I].Shown + "\r\n";
        EXPECT_NE(Shown.find(Line), std::string::npos) << Names()[I].Reason;
    }
}

TEST(TerminalOutput, NamesGoToAFileByteForByte) {
    for (const bool Chains : {false, true}) {
        SCOPED_TRACE(Chains ? "with chains" : "without chains");
        TTempDir Dir;
        WriteNamesExample(Dir, Chains);
        TRunResult Result = RunToFile(Dir, "EX");
        EXPECT_EQ(Result.Status, 0);
        EXPECT_EQ(Result.Err, "");
        EXPECT_EQ(Result.Out, Expected(false, Chains));
    }
}

TEST(TerminalOutput, AHostileBaseNameIsShownEscapedOnATerminalOnly) {
    // A script may pass on any file name; in the two messages that name the base name it must
    // not set the window title or clear the screen either. The notes on standard error, which
    // people read, show it escaped wherever they go.
    const std::string Base = "\x1B]0;owned\x07\x1B[2J\r\ncaf\xC3\xA9\xC2\x9B\xFF";
    const std::string Escaped = "\\x1B]0;owned\\x07\\x1B[2J\\x0D\\x0Acaf\xC3\xA9\\xC2\\x9B\\xFF";
    enum class TOutput { Terminal, File, Pipe };
    struct TCase {
        TOutput Output;
        bool MapThere; // an empty map, with no report beside it; else nothing at all
        int Status;
        std::string Out;
    };
    const std::string MissingMap = "quarnel: can't open " + Escaped +
                                   ".MPP: No such file or directory; make it with: quarnel-mkmap " +
                                   Escaped + "\r\n";
    const std::string Loading = std::string(Banner) + " * Loading MPP file\r\n";
    const std::string CantLoad = Loading + " Can't load " + Base + ".MPP\r\n";
    const std::string NothingToDo =
        std::string(LoadedPrologue) + "Nothing to do - " + Base + ".ERR not found\r\n";
    const std::vector<TCase> Cases = {
        {TOutput::Terminal, false, 1, Loading + " Can't load " + Escaped + ".MPP\r\n"},
        {TOutput::Terminal, true, 0,
         std::string(LoadedPrologue) + "Nothing to do - " + Escaped + ".ERR not found\r\n"},
        {TOutput::File, false, 1, CantLoad},
        {TOutput::File, true, 0, NothingToDo},
        {TOutput::Pipe, false, 1, CantLoad},
        {TOutput::Pipe, true, 0, NothingToDo},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(Case.Output)) +
                     (Case.MapThere ? ": no report" : ": no map"));
        TTempDir Dir;
        if (Case.MapThere) Dir.Write(Base + ".MPP", "");
        TRunResult Result;
        if (Case.Output == TOutput::Terminal) {
            Result = RunOnTerminal(Dir, Base);
        } else if (Case.Output == TOutput::File) {
            Result = RunToFile(Dir, Base);
        } else {
            TRunOptions Options;
            Options.WorkDir = Dir.Path();
            Options.Arguments = {Base};
            Result = quarnel::test::Run(Options);
        }
        EXPECT_EQ(Result.Signal, 0);
        EXPECT_EQ(Result.Status, Case.Status);
        EXPECT_EQ(Result.Out, Case.Out);
        EXPECT_EQ(Result.Err, Case.MapThere ? "" : MissingMap);
    }
}

TEST(TerminalOutput, TheNoteOfTwoBuildsShowsTheBaseNameEscaped) {
    // As every other note on standard error, wherever it goes.
    const std::string Base = "\x1B]0;owned\x07";
    const std::string Escaped = "\\x1B]0;owned\\x07";
    TTempDir Dir;
    Dir.Write(Base + ".MPP", ExampleMap().Bytes() + *EncodeMapTrailer({.BuildId = "\xab"}));
    Dir.Write(Base + ".ERR", "Addr:\n180\n\x1A\nTrailer: 1\nBuild-ID: cd\n");
    TRunOptions Options;
    Options.WorkDir = Dir.Path();
    Options.Arguments = {Base};
    TRunResult Result = quarnel::test::Run(Options);
    EXPECT_EQ(Result.Signal, 0);
    EXPECT_EQ(Result.Status, 1);
    EXPECT_EQ(Result.Out, LoadedPrologue);
    EXPECT_EQ(Result.Err, "quarnel: " + Escaped + ".ERR comes from build cd, " + Escaped +
                              ".MPP from build ab\r\nquarnel: make the map of the report's build "
                              "with: quarnel-mkmap --for-report " +
                              Escaped + ".ERR\r\n");
}

} // namespace
} // namespace quarnel::test
