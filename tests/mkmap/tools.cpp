// SPDX-License-Identifier: MIT
// Helpers of the quarnel-mkmap tests: runs of quarnel-mkmap, quarnel, nm and addr2line.
#include "tools.h"

#include <gtest/gtest.h>

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quarnel::test {

namespace {

// Runs the map maker, quarnel and reference tools such as nm, addr2line, llvm-symbolizer and
// objdump as child processes, and parses their text into vectors that tests compare. To resolve
// addresses, a report is written to Base.ERR, quarnel runs on Base, and its output is read back in
// the order of the report, so answers match addresses by index. The parsers record failures
// without stopping the test and may return an empty or short vector, so a caller must check the
// size before it indexes.
std::string Hex(std::uint64_t Value, bool Prefix) {
    char Text[24];
    // 255 becomes "0xff" with the prefix, the form given to addr2line and llvm-symbolizer, and
    // "FF" without it, the form written to reports.
    std::snprintf(Text, sizeof Text, Prefix ? "0x%" PRIx64 : "%" PRIX64, Value);
    return Text;
}

// Empty lines inside Text are kept, which Symbolize needs to tell addresses apart, but the End
// after the last line adds none: "a\n\nb\n" gives "a", "" and "b". A last line without End still
// counts.
std::vector<std::string> Lines(const std::string& Text, const std::string& End) {
    std::vector<std::string> Result;
    std::size_t Start = 0;
    while (Start < Text.size()) {
        std::size_t Stop = Text.find(End, Start);
        if (Stop == std::string::npos) Stop = Text.size();
        Result.push_back(Text.substr(Start, Stop - Start));
        Start = Stop + End.size();
    }
    return Result;
}

// Splits "file:line" and "file:line (discriminator n)" as addr2line prints them.
TFrame Location(std::string Routine, std::string Text) {
    std::size_t Discriminator = Text.rfind(" (discriminator ");
    if (Discriminator != std::string::npos && Text.back() == ')') Text.resize(Discriminator);
    // The last colon is the one before the line number, so a path that holds colons stays whole.
    // "a.c:12 (discriminator 3)" has been cut to "a.c:12" by now and gives "a.c" and "12". The
    // line stays text because it may be "?".
    std::size_t Colon = Text.rfind(':');
    if (Colon == std::string::npos) return {std::move(Routine), Text, "?"};
    return {std::move(Routine), Text.substr(0, Colon), Text.substr(Colon + 1)};
}

// Writes Base.ERR, a report of Addresses with After following each one's line; false, a
// failure of the test, when the file can't be made.
bool WriteReport(const std::string& Base, const std::vector<std::uint64_t>& Addresses,
                 const std::string& After) {
    // With After "0\n", the addresses 0x10 and 0x20 are written as 10, 0, 20, 0, one to a line
    // under the heading.
    std::string Report = "Addr:\n";
    for (std::uint64_t A : Addresses)
        Report += Hex(A, false) + "\n" + After;
    FILE* File = std::fopen((Base + ".ERR").c_str(), "wb");
    EXPECT_NE(File, nullptr);
    // EXPECT_NE records the failure but goes on, so the null pointer needs a return of its own.
    if (File == nullptr) return false;
    std::fwrite(Report.data(), 1, Report.size(), File);
    std::fclose(File);
    return true;
}

// Takes the file and line of quarnel's "File: F, Line: N" into Next; false, a failure of the
// test, when Line has no ", Line: ".
bool TakeFileLine(const std::string& Line, TResolved& Next) {
    // Searching from the end keeps a file name that itself contains ", Line: " in one piece.
    std::size_t Comma = Line.rfind(", Line: ");
    EXPECT_NE(Comma, std::string::npos) << Line;
    if (Comma == std::string::npos) return false;
    // The callers have checked that Line starts with "File: ", which is 6 characters; ", Line: "
    // is 8. In "File: a.c, Line: 12" Comma is 9, so the file is the 3 characters from 6 and the
    // number starts at 17.
    Next.File = Line.substr(6, Comma - 6);
    Next.Line = static_cast<std::uint32_t>(std::stoul(Line.substr(Comma + 8)));
    return true;
}

} // namespace

// Overwrites Base.ERR. A wrong number of answers fails the test, yet the answers are still
// returned.
std::vector<TResolved> ResolveWithQuarnel(const std::string& Base,
                                          const std::vector<std::uint64_t>& Addresses) {
    if (!WriteReport(Base, Addresses, "")) return {};
    std::vector<TResolved> Result = QuarnelAnswers(Base);
    EXPECT_EQ(Result.size(), Addresses.size());
    return Result;
}

// Reads the answers to the report that already stands at Base. An answer is an optional routine
// line followed by a file line, so Next collects the routine and is stored when the file line
// arrives.
std::vector<TResolved> QuarnelAnswers(const std::string& Base) {
    TRunResult Run = RunProgram("", {Base});
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    EXPECT_EQ(Run.Out.compare(0, LoadedPrologue.size(), LoadedPrologue), 0) << Run.Out;
    // A failed comparison above does not stop the function, and substr would throw on output
    // shorter than the prologue.
    if (Run.Out.size() < LoadedPrologue.size()) return {};
    std::vector<TResolved> Result;
    TResolved Next;
    for (const std::string& Line : Lines(Run.Out.substr(LoadedPrologue.size()), "\r\n")) {
        if (Line.rfind("File: ", 0) == 0) {
            if (!TakeFileLine(Line, Next)) return {};
            Result.push_back(Next);
            // Cleared so that an address without a routine does not inherit the name found for the
            // one before it.
            Next = {};
        } else {
            EXPECT_FALSE(Next.HasRoutine) << "two routine lines in a row: " << Line;
            Next.HasRoutine = true;
            Next.Routine = Line;
        }
    }
    return Result;
}

// Gives the inlined frames of an address as one group. The number of frames is not known
// beforehand, so an address 0 is written after each one, and its answer, a file line with no
// routine before it, closes the group. This needs addresses whose frames all have routine names: a
// nameless one would be taken for the end of a group.
std::vector<std::vector<TResolved>>
ResolveChainsWithQuarnel(const std::string& Base, const std::vector<std::uint64_t>& Addresses) {
    if (!WriteReport(Base, Addresses, "0\n")) return {};

    TRunResult Run = RunProgram("", {Base});
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    EXPECT_EQ(Run.Err, "");
    EXPECT_EQ(Run.Out.compare(0, LoadedPrologue.size(), LoadedPrologue), 0) << Run.Out;
    if (Run.Out.size() < LoadedPrologue.size()) return {};
    // One group is open from the start, for the frames of the first address.
    std::vector<std::vector<TResolved>> Result(1);
    TResolved Next;
    for (const std::string& Line : Lines(Run.Out.substr(LoadedPrologue.size()), "\r\n")) {
        if (Line.rfind("File: ", 0) != 0) {
            EXPECT_FALSE(Next.HasRoutine) << "two routine lines in a row: " << Line;
            Next.HasRoutine = true;
            Next.Routine = Line;
            continue;
        }
        if (!Next.HasRoutine) {
            // Address 0: the frames of the address before it are complete.
            EXPECT_EQ(Line, "File: ??, Line: 0");
            // Opens the group of the next address. After the last address this leaves one group
            // too many, which is removed below.
            Result.emplace_back();
            continue;
        }
        if (!TakeFileLine(Line, Next)) return {};
        Result.back().push_back(Next);
        Next = {};
    }
    // The group opened by the last 0 must have stayed empty; frames in it mean that the output did
    // not end with a closing 0.
    EXPECT_TRUE(Result.back().empty()) << "frames after the last address 0";
    Result.pop_back();
    EXPECT_EQ(Result.size(), Addresses.size());
    return Result;
}

TRunResult RunProgram(const std::string& Program, const std::vector<std::string>& Arguments) {
    TRunOptions Options;
    Options.Program = Program;
    Options.Arguments = Arguments;
    return Run(Options);
}

TRunResult RunMakeMap(const std::vector<std::string>& Arguments) {
    return RunProgram(MKMAP_BINARY, Arguments);
}

// Returns the code symbols of Program as half-open ranges, sorted by start. Symbols that share a
// start, such as aliases, are all kept, in no set order among themselves.
std::vector<TSpan> FunctionSymbols(const std::string& Program, bool Dynamic) {
    // With -P, nm prints name, type, value and size on one line, the numbers in hexadecimal: "main
    // T 1139 2f" becomes the range from 0x1139 to 0x1168.
    std::vector<std::string> Arguments{"-S", "-P", "--defined-only", Program};
    if (Dynamic) Arguments.insert(Arguments.begin(), {"-D", "--without-symbol-versions"});
    TRunResult Run = RunProgram(NM, Arguments);
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    std::vector<TSpan> Spans;
    for (const std::string& Line : Lines(Run.Out, "\n")) {
        std::istringstream Fields(Line);
        std::string Name, Type, Value, Size;
        // A line that lacks one of the four fields, such as a symbol without a size, is passed
        // over.
        if (!(Fields >> Name >> Type >> Value >> Size)) continue;
        // T and t are global and local symbols in the text section, W and w weak ones.
        if (Type.size() != 1 || std::string("tTwWi").find(Type[0]) == std::string::npos) continue;
        std::uint64_t Start = std::stoull(Value, nullptr, 16);
        std::uint64_t Length = std::stoull(Size, nullptr, 16);
        // A symbol of size 0 covers no byte, so no address could fall inside it.
        if (Length != 0) Spans.push_back({Start, Start + Length, Name});
    }
    std::sort(Spans.begin(), Spans.end(),
              [](const TSpan& A, const TSpan& B) { return A.Start < B.Start; });
    return Spans;
}

// Returns the frames of each address in the order of Addresses, innermost first, as addr2line -i
// prints them. Any unexpected output gives an empty result.
std::vector<std::vector<TFrame>>
Addr2Line(const std::string& Program, const std::vector<std::uint64_t>& Addresses, bool Demangle) {
    // addr2line names a routine that has no linkage name by the symbol at its start, but only
    // from the second address it is asked about, and only when the first lay in the routine's
    // own code (not inlined code) where that symbol starts; until then it names it by its name,
    // as the holder of inlined code too. Asked from the top down, the part where a routine
    // starts comes before its cold part (which the linker puts lower); asked all over again,
    // the second answers are the settled ones.
    std::vector<std::string> Arguments{"-a", "-i", "-f"};
    if (Demangle) Arguments.push_back("-C");
    Arguments.insert(Arguments.end(), {"-e", Program});
    // The addresses A, B, C are asked about as C, B, A, C, B, A.
    for (int Round = 0; Round < 2; ++Round)
        for (auto A = Addresses.rbegin(); A != Addresses.rend(); ++A)
            Arguments.push_back(Hex(*A, true));
    TRunResult Run = RunProgram(ADDR2LINE, Arguments);
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    std::vector<std::vector<TFrame>> Answers;
    std::vector<std::string> Output = Lines(Run.Out, "\n");
    for (std::size_t I = 0; I < Output.size();) {
        // Each address comes first, as 0x and sixteen digits, then two lines per frame.
        if (Output[I].rfind("0x", 0) != 0) {
            ADD_FAILURE() << "unexpected addr2line output: " << Output[I];
            return {};
        }
        ++I;
        Answers.emplace_back();
        // Frames are read in pairs until the next address line; the bound on I + 1 keeps an
        // unpaired last line from being read past the end.
        while (I + 1 < Output.size() && Output[I].rfind("0x", 0) != 0) {
            Answers.back().push_back(Location(Output[I], Output[I + 1]));
            I += 2;
        }
    }
    EXPECT_EQ(Answers.size(), 2 * Addresses.size());
    // The loop below finds the second round by position, which is right only when both rounds are
    // complete.
    if (Answers.size() != 2 * Addresses.size()) return {};
    std::vector<std::vector<TFrame>> Result;
    for (std::size_t I = Answers.size(); I-- > Addresses.size();)
        Result.push_back(std::move(Answers[I]));
    return Result;
}

std::vector<std::vector<TFrame>>
Symbolize(const std::string& Program, const std::vector<std::uint64_t>& Addresses, bool Demangle) {
    std::vector<std::string> Arguments{"--inlines", "--obj=" + Program};
    // llvm-symbolizer demangles unless told not to, the reverse of addr2line, which needs -C.
    if (!Demangle) Arguments.push_back("--no-demangle");
    for (std::uint64_t A : Addresses)
        Arguments.push_back(Hex(A, true));
    TRunResult Run = RunProgram(LLVM_SYMBOLIZER, Arguments);
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    // Each frame is a routine line and a "file:line:column" line; an empty line ends an
    // address.
    std::vector<std::vector<TFrame>> Result(1);
    std::vector<std::string> Output = Lines(Run.Out, "\n");
    for (std::size_t I = 0; I < Output.size();) {
        if (Output[I].empty()) {
            Result.emplace_back();
            ++I;
            continue;
        }
        if (I + 1 >= Output.size()) break;
        std::string Where = Output[I + 1];
        // Location expects the line number last, so the column goes first: "a.c:12:5" becomes
        // "a.c:12".
        std::size_t Column = Where.rfind(':');
        if (Column != std::string::npos) Where.resize(Column);
        Result.back().push_back(Location(Output[I], Where));
        I += 2;
    }
    // The empty line after the last address has opened a group that nothing fills. If the output
    // ends without that line, the last group holds frames and stays.
    if (Result.back().empty()) Result.pop_back();
    EXPECT_EQ(Result.size(), Addresses.size());
    return Result;
}

std::string Demangled(const std::string& Name) {
    int Status = 0;
    char* Readable = abi::__cxa_demangle(Name.c_str(), nullptr, nullptr, &Status);
    // A name that is not a mangled one, such as that of a C routine, comes back unchanged.
    if (Status != 0 || Readable == nullptr) return Name;
    std::string Result(Readable);
    // __cxa_demangle allocates the text with malloc and leaves it to the caller, so it is copied
    // and then freed here.
    std::free(Readable);
    return Result;
}

// Finds the return addresses in the disassembly: after "  1139:\tcall 1030", the line "
// 113e:\tmov" adds 0x113e.
std::vector<std::uint64_t> ReturnAddresses(const std::string& Program) {
    TRunResult Run = RunProgram(OBJDUMP, {"-d", "--no-show-raw-insn", Program});
    EXPECT_EQ(Run.Status, 0) << Run.Err;
    // Instruction lines are "  addr:\tmnemonic operands"; the one after a call is its return.
    std::vector<std::uint64_t> Returns;
    bool AfterCall = false;
    for (const std::string& Line : Lines(Run.Out, "\n")) {
        const std::size_t Colon = Line.find(":\t");
        if (Colon == std::string::npos || Line.rfind("  ", 0) != 0) {
            // A label, heading or empty line breaks the sequence, so a call that ends a routine
            // does not make the first instruction of the next routine a return address.
            AfterCall = false;
            continue;
        }
        const std::uint64_t Address = std::stoull(Line.substr(0, Colon), nullptr, 16);
        if (AfterCall) Returns.push_back(Address);
        // Set after the test above, so that of two calls in a row the second is itself a return
        // address. Four characters are compared, so "callq" counts as well.
        AfterCall = Line.compare(Colon + 2, 4, "call") == 0;
    }
    std::sort(Returns.begin(), Returns.end());
    return Returns;
}

} // namespace quarnel::test

namespace quarnel::test {

// Returns an empty string when core files land in the crashing process's own folder under names
// that start with core, else the reason why they don't, in words a test can print.
std::string WhyNoCores() {
    std::ifstream In("/proc/sys/kernel/core_pattern");
    std::string Pattern;
    std::getline(In, Pattern);
    if (Pattern.empty()) return "/proc/sys/kernel/core_pattern can't be read or is empty";
    // Tested before the slash, since a handler is usually given by its full path and would
    // otherwise be reported as another folder.
    if (Pattern[0] == '|')
        return "core files go to a handler, not to a file (core_pattern " + Pattern + ")";
    if (Pattern.find('/') != std::string::npos)
        return "core files go to another folder (core_pattern " + Pattern + ")";
    if (Pattern.rfind("core", 0) != 0)
        return "core files get names that don't start with core (core_pattern " + Pattern + ")";
    return "";
}

// A file that can't be opened gives an empty string and no failure.
std::string FileBytes(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream Bytes;
    Bytes << In.rdbuf();
    return Bytes.str();
}

void RunTool(const std::string& Program, const std::vector<std::string>& Arguments,
             const std::string& Folder) {
    TRunOptions Options;
    Options.Program = Program;
    Options.Arguments = Arguments;
    Options.WorkDir = Folder;
    // The local variable already hides the function Run in its own initialiser, hence the full
    // name.
    TRunResult Run = quarnel::test::Run(Options);
    std::string Line = Program;
    for (const std::string& A : Arguments)
        Line += " " + A;
    // The whole command line goes into the message. The test runs on after a failure, so callers
    // check what they need from the tool.
    EXPECT_EQ(Run.Status, 0) << Line << "\n" << Run.Err;
}

TRunResult RunMakeMapWithAlarm(const std::vector<std::string>& Arguments) {
    TRunOptions Options;
    Options.Program = MKMAP_BINARY;
    Options.Arguments = Arguments;
    // A pending alarm survives exec, so a run that hangs is ended by SIGALRM after 60 seconds
    // instead of blocking the tests.
    Options.BeforeExec = [] { ::alarm(60); };
    return Run(Options);
}

void ExpectTheSameMapOnAnyThreads(const std::vector<std::string>& Options,
                                  const std::string& Program) {
    TTempDir Dir;
    for (const char* Inlines : {"--inlines=inner", "--inlines=outer", "--inlines=chain"}) {
        // Starts empty for each inline mode, as maps are compared between thread counts and not
        // between modes; the map of -j 1 becomes the reference.
        std::string First;
        for (const char* Jobs : {"1", "2", "8"}) {
            std::vector<std::string> Arguments = Options;
            Arguments.insert(Arguments.end(), {Inlines, "-j", Jobs, Program, Dir.File("prog.MPP")});
            const TRunResult Made = RunMakeMap(Arguments);
            // ASSERT_EQ leaves this function alone, not the calling test.
            ASSERT_EQ(Made.Status, 0) << Made.Err;
            EXPECT_EQ(Made.Err, "");
            const std::string Map = Dir.Read("prog.MPP");
            if (First.empty()) First = Map;
            // Compared as a bool, so a difference prints the two sizes and not the binary
            // contents.
            EXPECT_TRUE(Map == First) << Program << " " << Inlines << " -j " << Jobs << ": "
                                      << Map.size() << " bytes against " << First.size();
        }
    }
}

} // namespace quarnel::test
