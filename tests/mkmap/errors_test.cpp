// SPDX-License-Identifier: MIT
// quarnel-mkmap's command line and failures: messages, exit status, and no partial maps.
#include "quarnel/reporttrailer.h"
#include "quarnel/support.h"
#include "quarnel/version.h"
#include "tools.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

namespace quarnel::test {
namespace {

// Runs quarnel-mkmap as a child process on sample programs and checks its exit status, its two
// output streams and which files it leaves in a temporary folder. The table-driven tests write "@"
// where that folder's path belongs, and Expand fills it in once the folder exists. Tests that need
// a file size limit, a umask or another user set it in BeforeExec, so that it binds the child and
// not the test itself. Two tests also run quarnel on the result: a map counts as good when quarnel
// answers addresses from it.
const std::string Samples = SAMPLE_OUT;

// A file that can't be opened gives an empty string, not an error.
std::string ReadWhole(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream Bytes;
    Bytes << In.rdbuf();
    return Bytes.str();
}

// Copies a sample program into Dir as Name and returns its path.
std::string CopySample(const TTempDir& Dir, const std::string& Sample, const std::string& Name) {
    // Only the bytes are copied, so the execute bits have to be set afterwards. Name may hold a
    // folder, as in "bin/prog"; the callers make that folder first.
    Dir.Write(Name, ReadWhole(Samples + "/" + Sample));
    ::chmod(Dir.File(Name).c_str(), 0755);
    return Dir.File(Name);
}

struct TFailure {
    // It becomes the last part of the GoogleTest name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* Name;
    std::vector<std::string> Arguments; // "@" stands for the test's folder
    const char* Message;                // a part of the message on standard error
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TFailure. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const TFailure& C, std::ostream* Out) {
    *Out << C.Name;
}

// The folder of Path, without its last '/'.
std::string LastFolder(const std::string& Path) {
    // For "/a/b" this gives "/a". With no '/' at all, rfind returns npos and the whole path comes
    // back.
    return Path.substr(0, Path.rfind('/'));
}

std::vector<TFailure> Failures() {
    const std::string Program = Samples + "/gcc-c-O0";
    // The thread counts 0 and 1025 lie just outside the accepted 1 to 1024, and "2x" catches a
    // parser that would stop after the first digit. The message must repeat the option as it was
    // spelled, -j or --jobs. Rows that test an option's value pair it with a program that is fine,
    // so only the option can be the cause.
    return {
        {"NoArguments", {}, "Usage: quarnel-mkmap"},
        {"ThreeArguments", {Program, "@/a.MPP", "@/b.MPP"}, "Usage: quarnel-mkmap"},
        {"UnknownOption", {"--frobnicate", Program}, "unknown option --frobnicate"},
        {"UnknownInlinesMode", {"--inlines=middle", Program}, "unknown option --inlines=middle"},
        {"NoThreads", {"-j", "0", Program}, "-j needs a number of threads from 1 to 1024"},
        {"TooManyThreads", {"--jobs", "1025", Program}, "--jobs needs a number of threads"},
        {"ThreadsNotANumber", {"-j", "2x", Program}, "-j needs a number of threads"},
        {"ThreadsMissing", {Program, "-j"}, "-j needs a number of threads"},
        {"MissingProgram", {"@/missing"}, "@/missing: can't open it: No such file or directory"},
        {"ProgramIsAFolder", {"@/sub"}, "@/sub: can't read it: it is a folder"},
        {"NotElf", {"@/notes.txt"}, "@/notes.txt: it is not an ELF file"},
        {"ObjectFile",
         {Samples + "/shapes.o", "@/shapes.MPP"},
         "it is not an executable or a shared object"},
        {"CodeAboveThirtyTwoBits",
         {Samples + "/above-32-bits", "@/high.MPP"},
         "a map file only holds addresses up to 0xFFFFFFFF"},
        {"OutputFolderMissing",
         {Program, "@/none/prog.MPP"},
         "@/none/prog.MPP: can't create a file there: No such file or directory"},
        {"OutputIsAFolder", {Program, "@/sub"}, "@/sub: can't write it: Is a directory"},
        {"OutputIsTheProgram", {"@/prog", "@/prog"}, "@/prog: is the program itself"},
    };
}

std::string Expand(std::string Text, const TTempDir& Dir) {
    // With the folder /tmp/x, "@/sub" becomes "/tmp/x/sub". The search resumes at the start of the
    // inserted path, so the loop ends only if that path holds no '@' itself.
    for (std::size_t At = Text.find('@'); At != std::string::npos; At = Text.find('@', At))
        Text.replace(At, 1, Dir.Path());
    return Text;
}

class MakeMapFailure : public ::testing::TestWithParam<TFailure> {};

TEST_P(MakeMapFailure, SaysWhyExitsWithOneAndLeavesNoFileBehind) {
    const TFailure& F = GetParam();
    TTempDir Dir;
    // The folder gets what the rows refer to: a file that isn't ELF, an empty folder, and a
    // program that may be named as its own output.
    Dir.Write("notes.txt", "not a program\n");
    ASSERT_EQ(::mkdir(Dir.File("sub").c_str(), 0755), 0);
    const std::string Program = CopySample(Dir, "gcc-c-O0", "prog");
    // Taken after the setup and before the run, so any entry the run adds or removes shows up in
    // the comparison below.
    const std::vector<std::string> Before = FolderEntries(Dir.Path());

    std::vector<std::string> Arguments;
    for (const std::string& A : F.Arguments)
        Arguments.push_back(Expand(A, Dir));
    TRunResult Run = RunMakeMap(Arguments);
    EXPECT_EQ(Run.Status, 1);
    EXPECT_NE(Run.Err.find(Expand(F.Message, Dir)), std::string::npos) << Run.Err;
    // The usage text counts as an error here, so it too must go to standard error and leave
    // standard output empty.
    EXPECT_EQ(Run.Out, "");
    EXPECT_EQ(FolderEntries(Dir.Path()), Before);
    // The list of the outer folder would not show a file left inside "sub", so that folder is
    // checked by itself.
    EXPECT_EQ(FolderEntries(Dir.File("sub")), std::vector<std::string>{});
    // An overwritten program keeps its name in the list, so its bytes are compared with the
    // sample. This matters most for the row that gives the program as its own output.
    EXPECT_EQ(ReadWhole(Program), ReadWhole(Samples + "/gcc-c-O0"));
}

INSTANTIATE_TEST_SUITE_P(Cases, MakeMapFailure, ::testing::ValuesIn(Failures()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(MakeMap, AFailedWriteKeepsTheOldMapAndLeavesNoTemporaryFile) {
    TTempDir Dir;
    Dir.Write("prog.MPP", "OLD");
    TRunOptions Options;
    Options.Program = MKMAP_BINARY;
    Options.Arguments = {Samples + "/gcc-cxx-O0", Dir.File("prog.MPP")};
    // The map is far larger than this; SIGXFSZ at its default action must not end the run.
    Options.BeforeExec = [] {
        // The limit is 64 bytes, soft and hard, and it stays in force across exec. A write past it
        // raises SIGXFSZ; if the process survives that, the write fails with EFBIG, whose text is
        // the "File too large" expected below.
        struct rlimit Limit = {64, 64};
        ::setrlimit(RLIMIT_FSIZE, &Limit);
    };
    // The call needs its full name, because the variable Run already hides the function in its own
    // initializer.
    TRunResult Run = quarnel::test::Run(Options);
    EXPECT_EQ(Run.Signal, 0);
    EXPECT_EQ(Run.Status, 1);
    EXPECT_NE(Run.Err.find(Dir.File("prog.MPP") + ": can't write it: File too large"),
              std::string::npos)
        << Run.Err;
    // The old bytes still being there shows that the map's name was not touched by the failed
    // write; the folder list then shows that no half-written file stayed beside it.
    EXPECT_EQ(Dir.Read("prog.MPP"), "OLD");
    EXPECT_EQ(FolderEntries(Dir.Path()), std::vector<std::string>{"prog.MPP"});
}

// A folder that refuses the user a new file (as /usr/bin does) is no place a map can go: the
// message goes on to offer an OUTPUT of the user's own, with a name in the current folder
// where that folder takes one. Run as an unprivileged user where the test is root, whom no
// mode refuses.
TEST(MakeMap, AFolderThatRefusesTheMapOffersAnOutputOfTheUsersOwn) {
    TTempDir Dir;
    // The child may run as another user, who must be able to enter this folder and create files in
    // it. Only then does the refusal come from "bin" or the store, and only then is a name in the
    // current folder worth offering.
    ASSERT_EQ(::chmod(Dir.Path().c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(Dir.File("bin").c_str(), 0755), 0);
    const std::string Program = CopySample(Dir, "gcc-c-O0", "bin/prog");
    // A report of the program's build beside it, whose map a store holds.
    const TRunResult Id = RunMakeMap({"--print-build-id", Program});
    ASSERT_EQ(Id.Status, 0) << Id.Err;
    // Id.Out still ends in its newline, which closes the Build-ID line.
    Dir.Write("bin/prog.ERR", "Addr:\n1000\n\x1A\nTrailer: 1\nBuild-ID: " + Id.Out);
    ASSERT_EQ(RunMakeMap({"--store", Dir.File("store"), Program}).Status, 0);
    // Write access goes only now, after the program, the report and the stored map are in place;
    // an unprivileged test user could not create them later.
    ASSERT_EQ(::chmod(Dir.File("bin").c_str(), 0555), 0);
    // Drops the newline after the build ID.
    const std::string Hex = Id.Out.substr(0, Id.Out.size() - 1);
    // The store names a folder after the first two digits and the file after the rest: an ID of
    // "abcdef" lies at "ab/cdef". That folder exists since the --store run above, so it can be
    // closed to new files here.
    const std::string Stored = "@/store/.build-id/" + Hex.substr(0, 2) + "/" + Hex.substr(2);
    ASSERT_EQ(::chmod(Expand(Stored.substr(0, Stored.rfind('/')), Dir).c_str(), 0555), 0);
    const std::string Offer = "quarnel-mkmap: the map can go to a folder of your own: give an "
                              "OUTPUT as the last argument";
    struct TCase {
        const char* Name;
        std::vector<std::string> Arguments; // "@" stands for the test's folder
        std::string WorkDir;                // the same
        std::string Err;
    };
    // WorkDir decides how the offer ends. From "@", which takes new files, it adds a name such as
    // prog.MPP; from "@/bin", which doesn't, it stops before that. With the store as the
    // destination there is no offer at all.
    const std::vector<TCase> Cases = {
        {"beside the program, from another folder",
         {"@/bin/prog"},
         "@",
         "quarnel-mkmap: @/bin/prog.MPP: can't create a file there: Permission denied\n" + Offer +
             ", such as prog.MPP\n"},
        {"in the refusing folder itself",
         {"prog"},
         "@/bin",
         "quarnel-mkmap: prog.MPP: can't create a file there: Permission denied\n" + Offer + "\n"},
        {"an OUTPUT given there",
         {"@/bin/prog", "@/bin/other.MPP"},
         "@",
         "quarnel-mkmap: @/bin/other.MPP: can't create a file there: Permission denied\n" + Offer +
             ", such as other.MPP\n"},
        {"the map of a report, stored",
         {"--store", "@/store", "--for-report", "@/bin/prog.ERR"},
         "@",
         "quarnel-mkmap: @/bin/prog.MPP: can't create a file there: Permission denied\n" + Offer +
             ", such as prog.MPP\n"},
        {"a store, which is the place asked for",
         {"--store", "@/store", "@/bin/prog"},
         "@",
         "quarnel-mkmap: " + Stored + ".MPP: can't create a file there: Permission denied\n"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRunOptions Options;
        Options.Program = MKMAP_BINARY;
        for (const std::string& A : Case.Arguments)
            Options.Arguments.push_back(Expand(A, Dir));
        Options.WorkDir = Expand(Case.WorkDir, Dir);
        Options.BeforeExec = [] {
            constexpr unsigned Nobody = 65534;
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups. Status 125 makes a failed switch show up as a wrong exit status instead
            // of a run as root. The alarm outlives exec, so a run that hangs is ended by a signal
            // after 60 seconds.
            if (::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0))
                ::_exit(125);
            ::alarm(60);
        };
        const TRunResult Run = quarnel::test::Run(Options);
        EXPECT_EQ(Run.Signal, 0);
        EXPECT_EQ(Run.Status, 1);
        EXPECT_EQ(Run.Out, "");
        // The whole text is compared, not a part, so an offer where none belongs fails the case
        // too.
        EXPECT_EQ(Run.Err, Expand(Case.Err, Dir));
        EXPECT_EQ(FolderEntries(Dir.File("bin")), (std::vector<std::string>{"prog", "prog.ERR"}));
    }
    // The folders are given back for the test's folder to go.
    ::chmod(Dir.File("bin").c_str(), 0755);
    ::chmod(Expand(Stored.substr(0, Stored.rfind('/')), Dir).c_str(), 0755);
}

// quarnel's advice for a missing map names the program that the report's module table says the
// report's module was loaded from, as a command a shell takes as it stands; run so, it makes the
// map that answers the report.
TEST(MissingMap, TheAdviceNamesTheProgramOfTheReportsModule) {
    struct TCase {
        const char* Name;
        std::string Program; // where the program lies, in the test's folder
        std::string Base;    // the base name quarnel is given, the same
        bool Table;          // whether the report has a module table
        // Includes the OUTPUT argument, if the advice gives one.
        std::string Shown;   // the program as the advice gives it ("@" for the folder)
        bool Makes = true;   // whether the command makes the map (it names the program)
    };
    // In the quoted path, '\'' closes the quotes, adds an escaped quote and opens them again.
    // Where program and base are the same, the default output already has the right name, so the
    // advice gives no OUTPUT. Without a module table the advice can only name the base, "@/crash",
    // which is no program here, so that command isn't run.
    const std::vector<TCase> Cases = {
        {"a program elsewhere", "bin/prog", "crash", true, "@/bin/prog @/crash.MPP"},
        {"a path a shell must have quoted", "my bin/it's", "crash", true,
         "'@/my bin/it'\\''s' @/crash.MPP"},
        {"the program itself", "prog", "prog", true, "@/prog"},
        {"a report without a module table", "prog", "crash", false, "@/crash", false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // A new folder for each case keeps a map made by one from answering the next.
        TTempDir Dir;
        ::mkdir(Dir.File("bin").c_str(), 0755);
        ::mkdir(Dir.File("my bin").c_str(), 0755);
        const std::string Program = CopySample(Dir, "gcc-c-O0", Case.Program);
        const std::string Base = Dir.File(Case.Base);
        // Zero stands for "not found" and is ruled out after the loop.
        std::uint64_t Main = 0;
        for (const TSpan& S : FunctionSymbols(Program))
            if (S.Name == "main") Main = S.Start;
        ASSERT_NE(Main, 0u);
        TReportTrailerFields Fields;
        if (Case.Table) {
            Fields.Modules = {
                {.Name = support::LastComponent(Program), .Path = Program, .End = 0x100000}};
        }
        const std::optional<std::string> Trailer = EncodeReportTrailer(Fields);
        ASSERT_TRUE(Trailer.has_value());
        // The report's address is one past the start of main: 0x1139 gives "0000113A" and a
        // newline. Even 16 digits fit the buffer with the newline and the final zero.
        char Address[32];
        std::snprintf(Address, sizeof Address, "%08llX\n",
                      static_cast<unsigned long long>(Main) + 1);
        Dir.Write(Case.Base + ".ERR", "Addr:\n" + std::string(Address) + *Trailer);

        const TRunResult Missing = RunProgram("", {Base});
        EXPECT_EQ(Missing.Signal, 0);
        EXPECT_EQ(Missing.Status, 1);
        // The output is the usual prologue cut off before " * MPP", followed by the failure to
        // load the map.
        EXPECT_EQ(Missing.Out,
                  std::string(LoadedPrologue.substr(0, LoadedPrologue.find(" * MPP"))) +
                      " Can't load " + Base + ".MPP\r\n");
        const std::string Advice = "quarnel: can't open " + Base +
                                   ".MPP: No such file or directory; make it with: quarnel-mkmap ";
        // This must stop the case on a mismatch, because the command is cut out of this text by
        // position below.
        ASSERT_EQ(Missing.Err, Advice + Expand(Case.Shown, Dir) + "\r\n");

        if (!Case.Makes) continue;
        // The command as the advice gives it, through a shell.
        const std::string Command =
            Missing.Err.substr(Advice.size() - std::string("quarnel-mkmap ").size());
        // The advice names quarnel-mkmap without a folder, so the folder of the tested binary goes
        // first in PATH.
        const TRunResult Made =
            RunProgram("/bin/sh", {"-c", "PATH=" + LastFolder(MKMAP_BINARY) + ":$PATH && " +
                                             Command.substr(0, Command.size() - 2)});
        ASSERT_EQ(Made.Status, 0) << Made.Err;
        const TRunResult Answered = RunProgram("", {Base});
        EXPECT_EQ(Answered.Status, 0) << Answered.Err;
        EXPECT_EQ(Answered.Err, "");
        // The newline before "main" keeps a routine whose name merely ends in "main" from
        // matching.
        EXPECT_NE(Answered.Out.find("\nmain\r\nFile: "), std::string::npos) << Answered.Out;
    }
}

TEST(MakeMap, WritesProgramDotMppByDefaultWithTheUsualPermissions) {
    TTempDir Dir;
    const std::string Program = CopySample(Dir, "gcc-c-O0", "prog");
    TRunOptions Options;
    Options.Program = MKMAP_BINARY;
    Options.Arguments = {Program};
    // Fixes the umask so the expected mode doesn't depend on who runs the test: 0666 without 022
    // is 0644.
    Options.BeforeExec = [] { ::umask(022); };
    TRunResult Run = quarnel::test::Run(Options);
    ASSERT_EQ(Run.Status, 0) << Run.Err;
    EXPECT_EQ(Run.Err, "");
    EXPECT_EQ(FolderEntries(Dir.Path()), (std::vector<std::string>{"prog", "prog.MPP"}));
    struct stat Status;
    ASSERT_EQ(::stat(Dir.File("prog.MPP").c_str(), &Status), 0);
    EXPECT_EQ(Status.st_mode & 0777, 0644u);

    // Running it again replaces the map with the same bytes.
    const std::string First = Dir.Read("prog.MPP");
    ASSERT_EQ(RunMakeMap({Program}).Status, 0);
    EXPECT_EQ(Dir.Read("prog.MPP"), First);
}

TEST(MakeMap, HelpAndVersionGoToStandardOutputWithStatusZero) {
    struct TCase {
        const char* Option;
        std::string Out;
    };
    // Out is only the start of the expected output: for --help the rest of the text is free to
    // change, apart from the --inlines=outer checked at the end.
    for (const TCase& C : {TCase{"--help", "Usage: quarnel-mkmap [--demangle]"},
                           TCase{"--version", "quarnel-mkmap " QUARNEL_VERSION "\n"}}) {
        SCOPED_TRACE(C.Option);
        TRunResult Run = RunMakeMap({C.Option});
        EXPECT_EQ(Run.Status, 0);
        EXPECT_EQ(Run.Err, "");
        EXPECT_EQ(Run.Out.compare(0, C.Out.size(), C.Out), 0) << Run.Out;
    }
    EXPECT_NE(RunMakeMap({"--help"}).Out.find("--inlines=outer"), std::string::npos);
}

TEST(MakeMap, AnOutputThatQuarnelWontFindIsWrittenWithAWarning) {
    TTempDir Dir;
    TRunResult Run = RunMakeMap({Samples + "/gcc-c-O0", Dir.File("prog.map")});
    EXPECT_EQ(Run.Status, 0);
    EXPECT_EQ(Run.Out, "");
    // The odd name is no failure: the status stays 0 and the map is kept, and this warning is the
    // whole of standard error.
    EXPECT_EQ(Run.Err, "quarnel-mkmap: " + Dir.File("prog.map") +
                           ": warning: the map is written, but quarnel BASE looks for the map of "
                           "BASE as BASE.MPP\n");
    EXPECT_EQ(FolderEntries(Dir.Path()), std::vector<std::string>{"prog.map"});
}

TEST(MakeMap, AProgramWithoutDebugInformationGetsItsSymbolsAndAWarning) {
    TTempDir Dir;
    const std::string Program = Samples + "/no-debug-info";
    TRunResult Run = RunMakeMap({Program, Dir.File("prog.MPP")});
    ASSERT_EQ(Run.Status, 0);
    EXPECT_NE(Run.Err.find(Program + ": warning: no debug information"), std::string::npos)
        << Run.Err;

    const std::vector<TSpan> Spans = FunctionSymbols(Program);
    // Guards against a symbol reader that finds next to nothing, which would let the loop below
    // pass without checking much.
    ASSERT_GT(Spans.size(), 5u);
    std::vector<std::uint64_t> Addresses;
    // Each function adds two addresses, one past its start and its end, and both must resolve to
    // it. Results 0 and 1 thus belong to span 0 and results 2 and 3 to span 1, which is why the
    // loop below uses I / 2.
    for (const TSpan& S : Spans)
        Addresses.insert(Addresses.end(), {S.Start + 1, S.End});
    const std::vector<TResolved> Got = ResolveWithQuarnel(Dir.File("prog"), Addresses);
    ASSERT_EQ(Got.size(), Addresses.size());
    for (std::size_t I = 0; I < Got.size(); ++I) {
        SCOPED_TRACE(Spans[I / 2].Name);
        // Only the first 255 characters of a longer name are expected back; shorter names are
        // compared whole.
        EXPECT_EQ(Got[I].Routine, Spans[I / 2].Name.substr(0, 255));
        EXPECT_EQ(Got[I].File, "??");
        EXPECT_EQ(Got[I].Line, 0u);
    }
}

} // namespace
} // namespace quarnel::test
