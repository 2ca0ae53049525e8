// SPDX-License-Identifier: MIT
// quarnel-mkerr's command line, refusals and warnings: messages, exit status, and no report
// written where it failed; and the inputs that must give the report of a clean trace.
#include "chain_run.h"
#include "quarnel/reporttrailer.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace quarnel::test {
namespace {

// Opens in binary mode so that an executable or a core comes through byte for byte. A file that
// can't be opened gives an empty string rather than an error, so callers notice it only by what
// they do with the bytes.
std::string ReadWhole(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream Bytes;
    Bytes << In.rdbuf();
    return Bytes.str();
}

// Replaces @ by the test's folder and % by the program's path.
std::string Expand(std::string Text, const TTempDir& Dir, const std::string& Program) {
    // Each search goes on behind the text just put in, so an @ or % inside the folder's or the
    // program's own path is left as it is, and the loop ends even then. With the folder /tmp/a and
    // the program /b/prog, "@/t:1: % has" becomes "/tmp/a/t:1: /b/prog has".
    for (std::size_t At = Text.find_first_of("@%"); At != std::string::npos;
         At = Text.find_first_of("@%", At)) {
        const std::string& By = Text[At] == '@' ? Dir.Path() : Program;
        Text.replace(At, 1, By);
        At += By.size();
    }
    return Text;
}

// One row of the table of refusals. Arguments and Message go through Expand before use, but the
// bytes in Files are written as they stand, so a trace can't name the test's folder or the program
// by @ or %. That is why the traces below use fixed names such as ./prog and /x/prog.
struct TRefusal {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char* Name;
    std::vector<std::pair<const char*, const char*>> Files; // written into the folder first
    std::vector<std::string> Arguments;
    int Status;
    const char* Message; // the whole of standard error, or its start when it ends in "..."
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TRefusal. Without it a failure would show the parameter as raw bytes.
void PrintTo(const TRefusal& C, std::ostream* Out) {
    *Out << C.Name;
}

// Ends in "..." so that only these first lines are compared, and the rest of the help text can
// change without touching the cases that use it.
const char* const Usage = "Usage: quarnel-mkerr [--module NAME] [--maps FILE] [-o OUTPUT] "
                          "PROGRAM [INPUT]\n...";

// Most traces are built around one load bias: 0x55d0b7ac1139 - 0x1139 = 0x55d0b7ac0000. The bad
// line of a range case keeps to it, so that only the offset is at fault: 0x55d1b7ac0000 -
// 0x100000000 and 0x55d0b9ac0000 - 0x2000000 give the same bias. The cases of two biases change
// the address alone, 0x56d0b7ac1139, and expect both the offending line and the earlier one that
// set the bias. Line numbers count lines that are no frames too, such as "start".
std::vector<TRefusal> Refusals() {
    // A sanitizer's frame #0 holds an exact address, which is raised by one for the report:
    // 0xffffffff still fits in 32 bits, but 0x100000000 does not, and 0xffffffffffffffff would
    // wrap to 0, so the message gives it unraised. In the maps cases the load address comes from
    // the mapping at file offset 0. One copy has no such mapping; the other has it at
    // 0x55d0b7ac2000, above the address 0x55d0b7ac0139, which would make the offset negative.
    return {
        {"NoArguments", {}, {}, 1, Usage},
        {"ThreeArguments", {}, {"%", "@/a", "@/b"}, 1, Usage},
        {"UnknownOption",
         {},
         {"--frobnicate", "%"},
         1,
         "quarnel-mkerr: unknown option --frobnicate\n..."},
        {"OptionWithoutValue", {}, {"%", "--maps"}, 1, "quarnel-mkerr: --maps needs a value\n..."},
        {"ProgramMissing",
         {{"t", "./prog(+0x1)[0x2]\n"}},
         {"@/missing", "@/t"},
         1,
         "quarnel-mkerr: @/missing: can't open it: No such file or directory\n"},
        {"ProgramNotElf",
         {{"notes.txt", "not a program\n"}},
         {"@/notes.txt", "@/notes.txt"},
         1,
         "quarnel-mkerr: @/notes.txt: it is not an ELF file\n"},
        {"InputMissing",
         {},
         {"%", "@/none"},
         1,
         "quarnel-mkerr: @/none: can't open it: No such file or directory\n"},
        {"InputIsAFolder", {}, {"%", "@"}, 1, "quarnel-mkerr: @: can't read it: it is a folder\n"},
        {"InputElfButNoCore",
         {},
         {"%", "%"},
         1,
         "quarnel-mkerr: %: it is an ELF file but not a core file\n"},
        {"OffsetAbove32Bits",
         {{"t", "start\n./prog(+0x1139)[0x55d0b7ac1139]\n./prog(+0x100000000)[0x55d1b7ac0000]\n"}},
         {"%", "@/t"},
         1,
         "quarnel-mkerr: @/t:3: the address 0x100000000 in % is above FFFFFFFF, which a report "
         "can't hold\n"},
        {"ExactAddressAbove32BitsAfterTheStep",
         {{"t", "    #0 0xffffffff  (/x/prog+0xffffffff)\n"}},
         {"%", "@/t"},
         1,
         "quarnel-mkerr: @/t:1: the address 0x100000000 in % is above FFFFFFFF, which a report "
         "can't hold\n"},
        {"ExactAddressThatWrapsAfterTheStep",
         {{"t", "    #0 0xffffffffffffffff  (/x/prog+0xffffffffffffffff)\n"}},
         {"%", "@/t"},
         1,
         "quarnel-mkerr: @/t:1: the address 0xffffffffffffffff in % is above FFFFFFFF, which a "
         "report can't hold\n"},
        {"OffsetOutsideTheProgramsCode",
         {{"t", "./prog(+0x1139)[0x55d0b7ac1139]\n./prog(+0x2000000)[0x55d0b9ac0000]\n"}},
         {"%", "@/t"},
         1,
         "quarnel-mkerr: @/t:2: the address 0x2000000 is outside the code of %: the input is not "
         "of this build\n"},
        {"UnknownSymbol",
         {{"t", "./prog(NoSuchRoutine+0x5)[0x55d0b7ac1139]\n"}},
         {"%", "@/t"},
         1,
         "quarnel-mkerr: @/t:1: % has no function NoSuchRoutine; the trace is not of this "
         "build\n"},
        {"TwoLoadBiases",
         {{"t", "./prog(+0x1139)[0x55d0b7ac1139]\n./prog(+0x1139)[0x56d0b7ac1139]\n"}},
         {"%", "@/t"},
         1,
         "quarnel-mkerr: @/t:2: this line places ./prog at load bias 0x56d0b7ac0000, but "
         "@/t:1 at 0x55d0b7ac0000: not one run of one build\n"},
        {
            "SanitizerBuildIdOfAnotherBuild",
            {{"t", "    #0 0x55d0b7ac1139  (/x/prog+0x1139) (BuildId: 00112233)\n"}},
            {"%", "@/t"},
            1,
            "quarnel-mkerr: @/t:1: /x/prog has build ID 00112233, but % has ...",
        },
        {"BareAddressWithoutMaps",
         {{"t", "0x55d0b7ac1139\n"}},
         {"%", "@/t"},
         1,
         "quarnel-mkerr: @/t:1: the frame at 0x55d0b7ac1139 has no module offset; give a copy "
         "of the process's /proc/PID/maps with --maps\n"},
        {"SymbolizedSanitizerFrameWithoutMaps",
         {{"t", "    #1 0x55d0b7ac1139 in Middle /src/chain.c:44\n"}},
         {"%", "@/t"},
         1,
         "quarnel-mkerr: @/t:1: the frame at 0x55d0b7ac1139 has no module offset, and no frame "
         "of % in its stack has one to place it by; give a copy of the process's /proc/PID/maps "
         "with --maps\n"},
        {"SymbolizedSanitizerFrameWithOffsetsOfOtherModulesOnly",
         {{"t", "    #0 0x55d0b7ac1139 in Middle /src/chain.c:44\n"
                "    #1 0x7f0000001234 in __libc_start_main (/lib/libc.so.6+0x1234)\n"}},
         {"%", "@/t"},
         1,
         "quarnel-mkerr: @/t:1: the frame at 0x55d0b7ac1139 has no module offset, and no frame "
         "of % in its stack has one to place it by; give a copy of the process's /proc/PID/maps "
         "with --maps\n"},
        {"SanitizerOffsetFramesOfTwoLoadBiases",
         {{"t", "    #0 0x55d0b7ac1139 in Middle /src/chain.c:44\n"
                "    #1 0x55d0b7ac1139 in f (/x/prog+0x1139)\n"
                "    #2 0x56d0b7ac1139 in g (/x/prog+0x1139)\n"}},
         {"%", "@/t"},
         1,
         "quarnel-mkerr: @/t:3: this line places /x/prog at load bias 0x56d0b7ac0000, but "
         "@/t:2 at 0x55d0b7ac0000: not one run of one build\n"},
        {"MapsNotAMapsCopy",
         {{"t", "0x55d0b7ac1139\n"}, {"maps", "hello\n"}},
         {"--maps", "@/maps", "%", "@/t"},
         1,
         "quarnel-mkerr: @/maps: line 1 is not a line of /proc/PID/maps\n"},
        {"MapsWithoutTheFileStart",
         {{"t", "0x55d0b7ac1139\n"},
          {"maps", "55d0b7ac1000-55d0b7ac2000 r-xp 00001000 fe:01 1 /x/prog\n"}},
         {"--maps", "@/maps", "%", "@/t"},
         1,
         "quarnel-mkerr: @/t:1: the maps have no mapping of /x/prog at file offset 0\n"},
        {"MapsPlaceTheAddressBeforeTheFileStart",
         {{"t", "0x55d0b7ac0139\n"},
          {"maps", "55d0b7ac0000-55d0b7ac1000 r-xp 00001000 fe:01 1 /x/prog\n"
                   "55d0b7ac2000-55d0b7ac3000 r--p 00000000 fe:01 1 /x/prog\n"}},
         {"--maps", "@/maps", "%", "@/t"},
         1,
         "quarnel-mkerr: @/t:1: 0x55d0b7ac0139 lies before /x/prog's load address\n"},
        {"OutputIsTheProgram",
         {{"t", "./prog(+0x1139)[0x55d0b7ac1139]\n"}},
         {"-o", "%", "%", "@/t"},
         1,
         "quarnel-mkerr: %: is the program itself; the report must go elsewhere\n"},
        {"OutputIsTheInput",
         {{"t", "./prog(+0x1139)[0x55d0b7ac1139]\n"}},
         {"-o", "@/t", "%", "@/t"},
         1,
         "quarnel-mkerr: @/t: is the input itself; the report must go elsewhere\n"},
        {"OutputIsTheMapsCopy",
         {{"t", "./prog(+0x1139)[0x55d0b7ac1139]\n"},
          {"maps", "55d0b7ac0000-55d0b7ac1000 r--p 00000000 fe:01 1 /x/prog\n"}},
         {"--maps", "@/maps", "-o", "@/maps", "%", "@/t"},
         1,
         "quarnel-mkerr: @/maps: is the --maps copy; the report must go elsewhere\n"},
        {"OutputFolderMissing",
         {{"t", "./prog(+0x1139)[0x55d0b7ac1139]\n"}},
         {"-o", "@/none/x.ERR", "%", "@/t"},
         1,
         "quarnel-mkerr: @/none/x.ERR: can't create a file there: No such file or directory\n"},
        {"TextWithNoFrame",
         {{"t", "hello\n#0 nothing here\n12345\n\n"}},
         {"-o", "@/x.ERR", "%", "@/t"},
         1,
         "quarnel-mkerr: @/t: no line of it is a frame of a trace; @/x.ERR is not "
         "written\n"},
        {"NoFrameOfTheProgram",
         {{"t", "/lib/libc.so.6(+0x2724a)[0x7f6a10d5824a]\n/lib/libc.so.6(__libc_start_main+0x85)"
                "[0x7f6a10d58305]\n[0x7f6a10000000]\n"}},
         {"-o", "@/x.ERR", "%", "@/t"},
         1,
         "quarnel-mkerr: @/t: no frame of % in it; @/x.ERR is not written\n"},
    };
}

class MakeErrRefusal : public ::testing::TestWithParam<TRefusal> {};

// Runs the command once for each row in a new folder, then checks the three things a refusal must
// keep to: the exit status, the exact message on standard error alone, and no file left behind.
TEST_P(MakeErrRefusal, SaysWhyAndWritesNoReport) {
    const TRefusal& C = GetParam();
    TTempDir Dir;
    const std::string Program = ChainNamed("gcc-O0").Program;
    for (const auto& [Name, Bytes] : C.Files)
        Dir.Write(Name, Bytes);
    // Taken after the inputs are written and before the run, so that a report or a leftover
    // temporary file is the only thing that can make the later comparison differ.
    const std::vector<std::string> Before = FolderEntries(Dir.Path());
    std::vector<std::string> Arguments;
    for (const std::string& A : C.Arguments)
        Arguments.push_back(Expand(A, Dir, Program));
    TRunResult Run = RunMakeErr(Arguments);
    EXPECT_EQ(Run.Signal, 0);
    EXPECT_EQ(Run.Status, C.Status);
    EXPECT_EQ(Run.Out, "");
    std::string Message = Expand(C.Message, Dir, Program);
    // A message ending in "..." is cut by those three characters and compared with the start of
    // standard error; the others must match to the last byte. When the output is shorter than
    // expected, substr gives what there is, and the comparison fails instead of throwing.
    if (Message.size() > 3 && Message.compare(Message.size() - 3, 3, "...") == 0) {
        Message.resize(Message.size() - 3);
        EXPECT_EQ(Run.Err.substr(0, Message.size()), Message);
    } else {
        EXPECT_EQ(Run.Err, Message);
    }
    EXPECT_EQ(FolderEntries(Dir.Path()), Before);
    // Many cases give no -o, and then the report would go to PROGRAM.ERR, beside the built program
    // and outside the test's folder, where the comparison of the entries can't see it.
    EXPECT_FALSE(::access((Program + ".ERR").c_str(), F_OK) == 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, MakeErrRefusal, ::testing::ValuesIn(Refusals()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(MakeErr, HelpAndVersionGoToStandardOutputWithStatusZero) {
    TRunResult Help = RunMakeErr({"--help"});
    EXPECT_EQ(Help.Status, 0);
    EXPECT_EQ(Help.Err, "");
    // rfind with position 0 tests only the very start of the text, so this reads as "starts with"
    // and doesn't search the whole of the help.
    EXPECT_EQ(Help.Out.rfind("Usage: quarnel-mkerr ", 0), 0u) << Help.Out;
    TRunResult Version = RunMakeErr({"--version"});
    EXPECT_EQ(Version.Status, 0);
    EXPECT_EQ(Version.Err, "");
    EXPECT_EQ(Version.Out, "quarnel-mkerr 1.0\n");
}

// A clean backtrace log of the -rdynamic build: every form of glibc's lines at once.
std::string CleanLog(const TTempDir& Dir) {
    // The program writes its backtrace to standard error, which is therefore the log. The check is
    // an EXPECT because an ASSERT returns without a value and can't stand in a function that
    // returns one; after a failure the caller goes on with whatever was written.
    TFailure F = RunChain(ChainNamed("gcc-O2-rdynamic"), Dir, "backtrace");
    EXPECT_EQ(F.Run.Status, 0) << F.Run.Err;
    return F.Run.Err;
}

TEST(MakeErr, GarbageLinesAndCarriageReturnsAroundTheFramesChangeNothing) {
    TTempDir Dir;
    const std::string Program = ChainNamed("gcc-O2-rdynamic").Program;
    const std::string Log = CleanLog(Dir);
    Dir.Write("clean.txt", Log);
    ASSERT_EQ(RunMakeErr({"-o", Dir.File("clean.ERR"), Program, Dir.File("clean.txt")}).Status, 0);

    // Each line has the beginning of some frame's form but no address after it: "#0", "0x",
    // "[0x]". The space after \x02 is needed, since a hex escape takes every hex digit that
    // follows and would swallow the "b" of "binary".
    std::string Noisy = "\x01\x02 binary junk\r\nprog: starting\r\n#0\r\n0x\r\n[0x]\r\n";
    std::istringstream Lines(Log);
    // getline takes the line feed off and "\r\n" goes on instead, so each real frame now ends in a
    // carriage return and is parted from the next by a garbage line and an empty one. The frames
    // must still be read as one stack.
    for (std::string Line; std::getline(Lines, Line);)
        Noisy += Line + "\r\n(garbage) [not an address]\r\n\r\n";
    // A line of 100000 characters checks that length alone does no harm, and the last line has the
    // full form of a glibc frame except that its offset, zz, is no hexadecimal number.
    Noisy += std::string(100000, 'x') + "\n./prog(+0xzz)[0x1]\n";
    Dir.Write("noisy.txt", Noisy);
    TRunResult Run = RunMakeErr({"-o", Dir.File("noisy.ERR"), Program, Dir.File("noisy.txt")});
    ASSERT_EQ(Run.Status, 0) << Run.Err;
    EXPECT_EQ(Dir.Read("noisy.ERR"), Dir.Read("clean.ERR"));
    // Two reports that are both empty would be equal as well, so the clean one must be seen to
    // hold a real stack.
    EXPECT_GT(ReportAddresses(Dir.Read("clean.ERR")).size(), 3u);
}

// Build-ID goes into the trailer only from a frame that names its build; a glibc line names
// none, and PROGRAM's own ID is never taken for it.
TEST(MakeErr, WritesTheBuildIdOfTheTraceOnlyWhereTheTraceGivesIt) {
    TTempDir Dir;
    const std::string Program = ChainNamed("gcc-O0").Program;
    ASSERT_EQ(RunMakeMap({Program, Dir.File("prog.MPP")}).Status, 0);
    // The ID printed for the map made just before serves as the expected value, so the map has to
    // be written first. The check for an empty string guards the pop_back that takes off the
    // line's end, which is undefined on an empty string.
    std::string Id = RunMakeMap({"--print-build-id", Dir.File("prog.MPP")}).Out;
    ASSERT_FALSE(Id.empty());
    Id.pop_back();
    std::string Upper = Id;
    // The trace gets the ID in upper case while the report is expected to hold it as
    // --print-build-id prints it, so the comparison of IDs must ignore case. The cast to unsigned
    // char is what toupper needs, as a negative char is outside its range.
    for (char& C : Upper)
        C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
    struct TCase {
        const char* Reason;
        std::string Trace, Trailer;
    };
    const std::vector<TCase> Cases = {
        {"a sanitizer frame with the build ID, in upper case",
         "    #0 0x55d0b7ac1139  (/x/prog+0x1139) (BuildId: " + Upper + ")\n",
         "Build-ID: " + Id + "\nModule: prog\n"},
        {"a sanitizer frame without one", "    #0 0x55d0b7ac1139  (/x/prog+0x1139)\n",
         "Module: prog\n"},
        {"a glibc line", "./prog(+0x1139)[0x55d0b7ac1139]\n", "Module: prog\n"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Reason);
        Dir.Write("t", Case.Trace);
        TRunResult Run = RunMakeErr({"-o", Dir.File("x.ERR"), Program, Dir.File("t")});
        ASSERT_EQ(Run.Status, 0) << Run.Err;
        const std::string Report = Dir.Read("x.ERR");
        EXPECT_EQ(ReportAddresses(Report).size(), 1u);
        // The expected text runs on to "Modules: " so that nothing can stand between: in the cases
        // without an ID, a Build-ID line before or after the Module line would break the match.
        const std::string Head = "\x1A\nTrailer: 1\n" + Case.Trailer + "Modules: ";
        // find gives npos when the report has no 0x1A, and substr throws for a start past the end.
        // The smaller of the two positions yields an empty string then, which fails the comparison
        // in the usual way.
        EXPECT_EQ(Report.substr(std::min(Report.find('\x1A'), Report.size()), Head.size()), Head);
        // The module table holds the same build ID for the program's module, or none.
        const TReportTrailer Trailer = ReadReportTrailer(Report);
        ASSERT_EQ(Trailer.ModuleCount(), 1u) << Report;
        EXPECT_EQ(Trailer.ModuleAt(0).BuildId, Trailer.BuildId());
    }
}

TEST(MakeErr, ReadsStandardInputAndWritesProgramDotErrByDefault) {
    TTempDir Dir;
    const std::string Log = CleanLog(Dir);
    // The default output goes beside PROGRAM, so the program is copied into the test's folder to
    // have prog.ERR made there. The copy is only read, not run, and it keeps the name prog because
    // the frames of the trace are matched by the file's name.
    Dir.Write("prog", ReadWhole(ChainNamed("gcc-O2-rdynamic").Program));
    Dir.Write("trace.txt", Log);
    TRunOptions Options;
    Options.Program = MKERR_BINARY;
    Options.Arguments = {Dir.File("prog")};
    const std::string Input = Dir.File("trace.txt");
    // The arguments name no input, so the trace has to be descriptor 0 by the time the command
    // starts. The lambda holds its own copy of the path and doesn't depend on the local variable.
    Options.BeforeExec = [Input] {
        int Fd = ::open(Input.c_str(), O_RDONLY);
        ::dup2(Fd, 0);
    };
    // The qualified name is needed: the variable Run is already in scope in its own initializer
    // and hides the function.
    TRunResult Run = quarnel::test::Run(Options);
    ASSERT_EQ(Run.Status, 0) << Run.Err;
    EXPECT_EQ(Run.Err, "");
    ASSERT_EQ(RunMakeErr({"-o", Dir.File("named.ERR"), Dir.File("prog"), Input}).Status, 0);
    EXPECT_EQ(Dir.Read("prog.ERR"), Dir.Read("named.ERR"));
}

TEST(MakeErr, ReadsATraceFromANamedPipeThatIsWrittenSlowly) {
    TTempDir Dir;
    const std::string Log = CleanLog(Dir);
    const std::string Program = ChainNamed("gcc-O2-rdynamic").Program;
    Dir.Write("trace.txt", Log);
    ASSERT_EQ(RunMakeErr({"-o", Dir.File("file.ERR"), Program, Dir.File("trace.txt")}).Status, 0);
    ASSERT_EQ(::mkfifo(Dir.File("pipe").c_str(), 0600), 0);
    std::thread Writer([&] {
        // Waits for the reader, but not for ever: a reader that gave up must fail the test.
        int Fd = -1;
        // At most 500 tries with 10 ms between them, so about five seconds. Opening a FIFO for
        // writing with O_NONBLOCK fails at once while nobody has it open for reading, where a
        // plain open would block and leave the join below waiting.
        for (int Try = 0; Try < 500 && Fd < 0; ++Try) {
            Fd = ::open(Dir.File("pipe").c_str(), O_WRONLY | O_NONBLOCK);
            if (Fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The cut falls wherever the middle is, often inside a line. A reader that took the first
        // short read for the end of the input would miss the second half, and its report would
        // differ from the one made from the file.
        const std::size_t Half = Log.size() / 2;
        if (Fd < 0 || ::write(Fd, Log.data(), Half) != static_cast<ssize_t>(Half)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (void)!::write(Fd, Log.data() + Half, Log.size() - Half);
        ::close(Fd);
    });
    TRunResult Run = RunMakeErr({"-o", Dir.File("pipe.ERR"), Program, Dir.File("pipe")});
    // Must come before any ASSERT: a failed one returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    Writer.join();
    ASSERT_EQ(Run.Status, 0) << Run.Err;
    EXPECT_EQ(Dir.Read("pipe.ERR"), Dir.Read("file.ERR"));
}

TEST(MakeErr, ModuleNamesTheProgramWhenItsFileHasAnotherName) {
    TTempDir Dir;
    const TChain& Chain = ChainNamed("gcc-O0-lib");
    TFailure F = RunChain(Chain, Dir, "backtrace");
    ASSERT_EQ(F.Run.Status, 0) << F.Run.Err;
    Dir.Write("trace.txt", F.Run.Err);
    // The bytes and so the build stay the same; only the file's name no longer agrees with the one
    // in the trace.
    Dir.Write("renamed.so", ReadWhole(Chain.Program));
    ASSERT_EQ(RunMakeErr({"-o", Dir.File("lib.ERR"), Chain.Program, Dir.File("trace.txt")}).Status,
              0);

    // Under its new name, no frame is the library's; --module says which are.
    TRunResult Unnamed =
        RunMakeErr({"-o", Dir.File("x.ERR"), Dir.File("renamed.so"), Dir.File("trace.txt")});
    EXPECT_EQ(Unnamed.Status, 1);
    EXPECT_EQ(Unnamed.Out, "");
    EXPECT_NE(Unnamed.Err.find(": no frame of"), std::string::npos) << Unnamed.Err;
    TRunResult Named = RunMakeErr({"--module", "libchain.so", "-o", Dir.File("x.ERR"),
                                   Dir.File("renamed.so"), Dir.File("trace.txt")});
    ASSERT_EQ(Named.Status, 0) << Named.Err;
    EXPECT_EQ(Named.Err, "");
    // Equal to the byte, so the report must carry the name given with --module and not that of the
    // renamed file.
    EXPECT_EQ(Dir.Read("x.ERR"), Dir.Read("lib.ERR"));
}

TEST(MakeErr, ASanitizerReportGivesTheStackOfTheErrorAlone) {
    TTempDir Dir;
    const TChain& Chain = ChainNamed("gcc-O0-asan");
    // The program is meant to end in an error here, so its status isn't checked; only the
    // sanitizer's text on standard error is of use.
    TFailure F = RunChain(Chain, Dir, "overflow");
    Dir.Write("trace.txt", F.Run.Err);
    TRunResult Run = RunMakeErr({"-o", Dir.File("x.ERR"), Chain.Program, Dir.File("trace.txt")});
    ASSERT_EQ(Run.Status, 0) << Run.Err;
    // The stack of the allocation follows; it is named and left out.
    EXPECT_NE(Run.Err.find(": another stack starts here; the report holds the first\n"),
              std::string::npos)
        << Run.Err;
    EXPECT_EQ(ReportAddresses(Dir.Read("x.ERR")).size(), 5u); // Act, Deepest, Middle, main, _start
}

// Cores that must be refused: cut short, of another build, of another program.
class MakeErrCore : public ::testing::Test {
  protected:
    // Leaves the path of a fresh core of the gcc-O0 program in Core. A skip or a fatal failure
    // here keeps GoogleTest from running the test's body, so the tests can rely on Core naming a
    // file.
    void SetUp() override {
        if (!WhyNoCores().empty()) GTEST_SKIP() << WhyNoCores();
        TFailure F = RunChain(ChainNamed("gcc-O0"), Dir, "crash");
        // The signal is checked before the core: a crash by another signal is a failure, while a
        // missing core depends on the machine's settings and only skips the test.
        ASSERT_EQ(F.Run.Signal, SIGILL);
        if (F.CorePath.empty()) GTEST_SKIP() << "the crash wrote no core file";
        Core = F.CorePath;
    }
    // Every report made this way goes to x.ERR in Dir, which is the file the refusal tests look
    // for and ExpectTheOriginalReportAsMoved reads.
    TRunResult MakeFrom(const std::string& Program, const std::string& Input) {
        return RunMakeErr({"-o", Dir.File("x.ERR"), Program, Input});
    }
    // Crashes a copy of the gcc-O0 program, made in Other as "copy", and sets CopyCore to the
    // core file it left there.
    static void CrashACopy(const TTempDir& Other, std::string& CopyCore) {
        // The path is handed back through a parameter because the ASSERTs need a function that
        // returns void. They leave only this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        Other.Write("copy", ReadWhole(ChainNamed("gcc-O0").Program));
        ASSERT_EQ(::chmod(Other.File("copy").c_str(), 0755), 0);
        // A copy of the entry, so that pointing Runner at the copied program doesn't change the
        // table the other tests use. CopyPath is a named string so that the characters c_str()
        // points to last through the run below.
        TChain Copy = ChainNamed("gcc-O0");
        const std::string CopyPath = Other.File("copy");
        Copy.Runner = CopyPath.c_str();
        const TFailure Crashed = RunChain(Copy, Other, "crash");
        ASSERT_EQ(Crashed.Run.Signal, SIGILL);
        ASSERT_FALSE(Crashed.CorePath.empty());
        CopyCore = Crashed.CorePath;
    }
    // Checks x.ERR, made from the copy's core with the copy moved to Dir as "moved", against the
    // report of Core from the program itself: the same frames and build ID, and a trailer that
    // names each module as PROGRAM's file is called.
    void ExpectTheOriginalReportAsMoved() {
        // Expects x.ERR to be there already, so the run on the moved copy has to come first. This
        // one writes y.ERR to keep the two apart.
        TRunResult Original =
            RunMakeErr({"-o", Dir.File("y.ERR"), ChainNamed("gcc-O0").Program, Core});
        ASSERT_EQ(Original.Status, 0) << Original.Err;
        // The same addresses and build, another module name, and the same frames in the same
        // modules of two runs (loaded elsewhere, by other threads).
        const std::string Moved = Dir.Read("x.ERR"), Was = Dir.Read("y.ERR");
        // Everything before the 0x1A is compared as bytes. The trailers can't be, as they hold the
        // module's name and load addresses, which differ between the two runs.
        EXPECT_EQ(Moved.substr(0, Moved.find('\x1A')), Was.substr(0, Was.find('\x1A')));
        const TReportTrailer Now = ReadReportTrailer(Moved), Before = ReadReportTrailer(Was);
        EXPECT_EQ(Now.BuildId(), Before.BuildId());
        EXPECT_EQ(Now.Module(), "moved");
        EXPECT_EQ(Before.Module(), "prog");
        // Fatal, because the loop uses the count of one report to index the frames of both.
        ASSERT_EQ(Now.FrameCount(), Before.FrameCount()) << Moved.substr(Moved.find('\x1A'));
        for (std::size_t I = 0; I < Now.FrameCount(); ++I) {
            const TReportFrame A = Now.FrameAt(I), B = Before.FrameAt(I);
            EXPECT_EQ(A.Offset, B.Offset) << I;
            EXPECT_EQ(A.ExactPc, B.ExactPc) << I;
            // Module numbers are positions in each report's own table and needn't agree between
            // runs, so the check is only whether both frames belong to the program's own module.
            EXPECT_EQ(A.Module == Now.OwnModule(), B.Module == Before.OwnModule()) << I;
        }
    }
    TTempDir Dir;
    std::string Core;
};

TEST_F(MakeErrCore, CutShortIsAnError) {
    const std::string Bytes = ReadWhole(Core);
    // From the least possible cut, one byte, down to 64 bytes, which is just the ELF header with
    // none of the program headers it points to. Each length must give the same kind of refusal.
    for (std::size_t Keep :
         {Bytes.size() - 1, Bytes.size() / 2, std::size_t{4096}, std::size_t{64}}) {
        SCOPED_TRACE(Keep);
        Dir.Write("cut", Bytes.substr(0, Keep));
        TRunResult Run = MakeFrom(ChainNamed("gcc-O0").Program, Dir.File("cut"));
        EXPECT_EQ(Run.Status, 1);
        EXPECT_EQ(Run.Err.rfind("quarnel-mkerr: " + Dir.File("cut") + ": ", 0), 0u) << Run.Err;
        EXPECT_NE(Run.Err.find("cut short"), std::string::npos) << Run.Err;
        EXPECT_FALSE(::access(Dir.File("x.ERR").c_str(), F_OK) == 0);
    }
}

TEST_F(MakeErrCore, OfAnotherBuildOfTheProgramIsAnError) {
    // As both builds have the same file name, the name alone would accept this program; only the
    // build IDs tell them apart. The message is checked in two pieces because the IDs between them
    // change with each build.
    const std::string Other = ChainNamed("gcc-O2").Program; // also called prog
    TRunResult Run = MakeFrom(Other, Core);
    EXPECT_EQ(Run.Status, 1);
    EXPECT_NE(Run.Err.find("has build ID "), std::string::npos) << Run.Err;
    EXPECT_NE(Run.Err.find(": not the same build\n"), std::string::npos) << Run.Err;
    EXPECT_FALSE(::access(Dir.File("x.ERR").c_str(), F_OK) == 0);
}

TEST_F(MakeErrCore, OfAnotherProgramIsAnError) {
    const std::string Library = ChainNamed("gcc-O0-lib").Program;
    TRunResult Run = MakeFrom(Library, Core);
    EXPECT_EQ(Run.Status, 1);
    // The message must name the core by its full path in the folder, rebuilt here from the last
    // part of Core, and it goes on to list the modules, which depend on the machine and are left
    // unchecked.
    EXPECT_NE(Run.Err.find(Dir.File(Core.substr(Core.rfind('/') + 1)) +
                           ": none of its modules is " + Library + " (they are "),
              std::string::npos)
        << Run.Err;
    EXPECT_FALSE(::access(Dir.File("x.ERR").c_str(), F_OK) == 0);
}

TEST_F(MakeErrCore, FindsTheProgramByBuildIdWhereverItIsNow) {
    // A copy of the program crashes, then moves under another name: the path the core names is
    // gone, and only the build ID still ties PROGRAM to its module.
    TTempDir Other;
    std::string CopyCore;
    ASSERT_NO_FATAL_FAILURE(CrashACopy(Other, CopyCore));
    ASSERT_EQ(::rename(Other.File("copy").c_str(), Dir.File("moved").c_str()), 0);

    TRunResult Run = MakeFrom(Dir.File("moved"), CopyCore);
    ASSERT_EQ(Run.Status, 0) << Run.Err;
    ExpectTheOriginalReportAsMoved();
}

TEST_F(MakeErrCore, TakesTheThreadThatCrashedNotTheFirstOne) {
    // A folder of its own keeps this core apart from the one SetUp left in Dir.
    TTempDir Other;
    const TChain& Chain = ChainNamed("gcc-O0");
    TFailure F = RunChain(Chain, Other, "thread-crash");
    ASSERT_EQ(F.Run.Signal, SIGILL);
    ASSERT_FALSE(F.CorePath.empty());
    TRunResult Run = MakeFrom(Chain.Program, F.CorePath);
    ASSERT_EQ(Run.Status, 0) << Run.Err;
    // The map gets the stem of the report, x, which is what ResolveWithQuarnel is given below.
    ASSERT_EQ(RunMakeMap({Chain.Program, Dir.File("x.MPP")}).Status, 0);
    const std::vector<TResolved> Got =
        ResolveWithQuarnel(Dir.File("x"), ReportAddresses(Dir.Read("x.ERR")));
    // Innermost frame first. The stack ends in CrashInThread and not in main, which shows that it
    // is the crashed thread's. The lines are looked up by markers in the sources, so edits there
    // don't upset the numbers.
    const std::vector<std::pair<std::string, unsigned>> Expected = {
        {"Act", MarkedLine("chain.c", "crash")},
        {"Deepest", MarkedLine("chain.c", "Deepest")},
        {"Middle", MarkedLine("chain.c", "Middle")},
        {"CrashInThread", MarkedLine("main.c", "thread")}};
    ASSERT_EQ(Got.size(), Expected.size()) << Dir.Read("x.ERR");
    for (std::size_t I = 0; I < Got.size(); ++I) {
        EXPECT_EQ(Got[I].Routine, Expected[I].first);
        EXPECT_EQ(Got[I].Line, Expected[I].second);
    }
}

// The file note of a core names the files the process had mapped, and libdwfl opens them by
// those names: one that became a FIFO since is hidden from it, never waited on, and the program
// is still found by its build ID.
TEST_F(MakeErrCore, AFileNoteNamingAFifoIsNotWaitedOn) {
    TTempDir Other;
    std::string CopyCore;
    ASSERT_NO_FATAL_FAILURE(CrashACopy(Other, CopyCore));
    // The bytes are saved under the new name before the old path is removed. After that the path
    // recorded in the core leads to a FIFO without a writer, and a plain open of it for reading
    // would block.
    Dir.Write("moved", ReadWhole(Other.File("copy")));
    ASSERT_EQ(::unlink(Other.File("copy").c_str()), 0);
    ASSERT_EQ(::mkfifo(Other.File("copy").c_str(), 0600), 0);

    TRunOptions Options;
    Options.Program = MKERR_BINARY;
    Options.Arguments = {"-o", Dir.File("x.ERR"), Dir.File("moved"), CopyCore};
    // Bounds the wait: a run stuck on the FIFO is ended by a signal after a minute, which the
    // check of Run.Signal reports, instead of holding up the whole test program.
    Options.TimeoutSeconds = 60;
    const TRunResult Run = quarnel::test::Run(Options);
    ASSERT_EQ(Run.Signal, 0) << "it waited on the FIFO";
    ASSERT_EQ(Run.Status, 0) << Run.Err;
    ASSERT_NO_FATAL_FAILURE(ExpectTheOriginalReportAsMoved());
    struct stat Status;
    // The FIFO must still be there afterwards: keeping it from libdwfl may not remove or replace a
    // file of the user's.
    ASSERT_EQ(::stat(Other.File("copy").c_str(), &Status), 0);
    EXPECT_TRUE(S_ISFIFO(Status.st_mode));
}

// A segment whose offset and size add up past 2^64 would wrap to a small end and pass as inside
// the file, and unwinding would lose every frame it holds: the core is refused.
TEST_F(MakeErrCore, ASegmentWhoseEndWrapsIsRefused) {
    std::string Bytes = ReadWhole(Core);
    Elf64_Ehdr Header;
    ASSERT_GE(Bytes.size(), sizeof Header);
    // Copied out with memcpy, as are the program headers below, since the string's buffer needn't
    // be aligned for these structures.
    std::memcpy(&Header, Bytes.data(), sizeof Header);
    ASSERT_EQ(Header.e_ident[EI_CLASS], ELFCLASS64);
    // The number of headers is no valid index, so it stands for "none found" until the loop sets
    // it.
    std::size_t Last = Header.e_phnum;
    Elf64_Phdr Segment{};
    for (std::size_t I = 0; I < Header.e_phnum; ++I) {
        Elf64_Phdr S;
        std::memcpy(&S, Bytes.data() + Header.e_phoff + I * sizeof S, sizeof S);
        // The size must be at least 2 for its half to be at least 1. With a size of 1 the offset
        // computed below would itself wrap to 0, and the end would be a plain 1 with nothing to
        // refuse.
        if (S.p_type == PT_LOAD && S.p_filesz >= 2) Last = I, Segment = S;
    }
    ASSERT_LT(Last, Header.e_phnum);
    // Gives 2^64 minus half the size, so the end wraps to the other half. A size of 0x1000 gives
    // the offset 0xFFFFFFFFFFFFF800, and adding the size leaves 0x800, which looks like an end
    // well inside the file.
    Segment.p_offset = ~std::uint64_t{0} - Segment.p_filesz / 2 + 1;
    std::memcpy(Bytes.data() + Header.e_phoff + Last * sizeof Segment, &Segment, sizeof Segment);
    Dir.Write("damaged", Bytes);
    const TRunResult Run = MakeFrom(ChainNamed("gcc-O0").Program, Dir.File("damaged"));
    EXPECT_EQ(Run.Signal, 0);
    EXPECT_EQ(Run.Status, 1);
    EXPECT_EQ(Run.Err, "quarnel-mkerr: " + Dir.File("damaged") +
                           ": the core file is damaged: its segment " + std::to_string(Last) +
                           " reaches beyond the largest file offset\n");
    EXPECT_FALSE(::access(Dir.File("x.ERR").c_str(), F_OK) == 0);
}

// A core is mapped, not copied: cut short under the mapping, its pages fault with SIGBUS, which
// ends the run with a refusal instead of the signal or a half-read report.
TEST_F(MakeErrCore, ACoreCutShortWhileItIsReadIsRefused) {
    // The file is shortened during the run, so a copy is used and the core from SetUp stays whole.
    Dir.Write("core.copy", ReadWhole(Core));
    const std::string Copy = Dir.File("core.copy");
    const std::vector<std::string> Before = FolderEntries(Dir.Path());
    TRunOptions Options;
    Options.Program = MKERR_BINARY;
    Options.Arguments = {"-o", Dir.File("x.ERR"), ChainNamed("gcc-O0").Program, Copy};
    Options.BeforeExec = [Copy] {
        ::setenv("LD_PRELOAD", SHRINK_LIBRARY, 1);
        ::setenv("QUARNEL_TEST_SHRINK", Copy.c_str(), 1);
        // The sanitizer runtime sits in the executable, ahead of the interposed library.
        const char* Asan = std::getenv("ASAN_OPTIONS");
        // Options already set are kept and this one is added behind a colon, as in
        // "detect_leaks=0:verify_asan_link_order=0". Without it a sanitized build would stop at
        // start-up because the preloaded library comes before the runtime.
        const std::string Options = (Asan != nullptr ? std::string(Asan) + ":" : std::string()) +
                                    "verify_asan_link_order=0";
        ::setenv("ASAN_OPTIONS", Options.c_str(), 1);
    };
    const TRunResult Run = quarnel::test::Run(Options);
    // Signal 0 shows that the SIGBUS was caught and turned into an ordinary exit with status 1.
    EXPECT_EQ(Run.Signal, 0);
    EXPECT_EQ(Run.Status, 1);
    EXPECT_EQ(Run.Err, "quarnel-mkerr: " + Copy +
                           ": can't read it: it or a file it names changed while it was read\n");
    EXPECT_EQ(FolderEntries(Dir.Path()), Before);
}

} // namespace
} // namespace quarnel::test
