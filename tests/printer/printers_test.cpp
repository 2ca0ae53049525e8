// SPDX-License-Identifier: MIT
// Tests of the printers for people and programs: the JSON strings, the crash signature's rule,
// the backtrace's lines for the frames of a frame list, and the command line that chooses them.
#include "quarnel/driver.h"
#include "quarnel/printer.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel {
namespace {

// Feeds hand-made names, frames, answers and trailers to the printers and compares what they
// write, byte for byte or by telling fragments, with the expected text. Small helpers build the
// inputs: one escapes a string, one joins a signature, and three fill frames or resolutions. The
// printer tests share an order of calls: a console capture is opened, Begin takes the trailer, the
// frames or answers follow innermost first, and End takes the trailer again, which may by then
// know more than it did at Begin. The last test needs no printer and checks how arguments become a
// format, a base name or a refusal.
std::string Json(std::string_view Text, std::size_t Room = 4096) {
    std::string Out(Room, '\0');
    // EscapeJson returns how many bytes it wrote, and it has written them before resize runs, so
    // the cut drops just the unused NULs behind the text.
    Out.resize(EscapeJson(Text, Out.data(), Room));
    return Out;
}

TEST(EscapeJson, WritesWhatJsonRequiresAndStatesBytesThatAreNotUtf8) {
    struct TCase {
        std::string Text;
        std::string Escaped;
        const char* Reason;
    };
    // A byte that is not UTF-8 comes out as an escaped backslash, an x and two hex digits, so a
    // JSON reader gets the visible text \xFF and not a character U+00FF. Some literals are split,
    // as in "\x9B" "2J", because a C++ hex escape takes in each hex digit that follows it and
    // would swallow the 2. The case with NUL passes its length, 3, since the string would
    // otherwise end at the first byte.
    const std::vector<TCase> Cases = {
        {"main", "main", "plain text as it is"},
        {"a\"b\\c", "a\\\"b\\\\c", "a quote and a backslash"},
        {"line\nnext\r\t\b\f", "line\\nnext\\r\\t\\b\\f", "the short escapes"},
        {std::string("\0\x01\x1F", 3), "\\u0000\\u0001\\u001F", "NUL and the other C0 controls"},
        {"\x7F", "\\u007F", "DEL"},
        {"\xC2\x9B" "2J", "\\u009B2J", "a C1 control written in UTF-8 (a CSI)"},
        {"\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9", "two-byte UTF-8 past the C1 controls"},
        {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\xE2\x82\xAC\xF0\x9F\x98\x80", "three and four bytes"},
        {"\xFF", "\\\\xFF", "a byte that is never UTF-8"},
        {"a\xE2\x82" "b", "a\\\\xE2\\\\x82b", "a sequence cut short, each byte shown"},
        {"\xC0\x80", "\\\\xC0\\\\x80", "an overlong NUL"},
        {"\xED\xA0\x80", "\\\\xED\\\\xA0\\\\x80", "a surrogate"},
        {"\xF4\x90\x80\x80", "\\\\xF4\\\\x90\\\\x80\\\\x80", "past U+10FFFF"},
    };
    for (const TCase& Case : Cases)
        EXPECT_EQ(Json(Case.Text), Case.Escaped) << Case.Reason;
}

TEST(EscapeJson, StopsBeforeAnEscapeThatWouldPassItsRoom) {
    // The line feed needs two bytes, and 2 + 2 passes the room of 3. The output ends there: the c
    // behind it would fit but is not written, so the result is a true beginning of the escaped
    // text.
    EXPECT_EQ(Json("ab\ncd", 3), "ab");
    // An invalid byte takes five bytes, and 2 + 5 is one more than the room of 6.
    EXPECT_EQ(Json("ab\xFF", 6), "ab");
    // A multi-byte character is kept whole or left out: 1 + 3 passes 3, and no part of the
    // sequence may remain, as it would not be valid UTF-8.
    EXPECT_EQ(Json("a\xE2\x82\xAC", 3), "a");
    EXPECT_EQ(Json("\x01", 5), "");
    EXPECT_EQ(JsonEscapedLength(255), Json(std::string(255, '\x01')).size());
}

// The signature of frames given innermost first, as name (empty: none) and whether own.
std::string Signature(const std::vector<std::pair<std::string, bool>>& Frames) {
    TSignature S;
    // An empty string stands for a frame whose routine is unknown, which is passed on as a default
    // TMapName and not as a name of no characters.
    for (const auto& [Name, Own] : Frames)
        S.Take(Name.empty() ? TMapName() : TMapName(Name), Own);
    return std::string(S.Text());
}

TEST(Signature, NamesTheInnermostFramesOfTheProgramsOwnModules) {
    struct TCase {
        std::vector<std::pair<std::string, bool>> Frames;
        std::string Expected;
        const char* Reason;
    };
    // Skipping depends on the place as well as the name: raise, abort and __assert_fail are
    // dropped while no frame has been taken yet, but once Check is in, a later abort is kept as an
    // ordinary caller.
    const std::vector<TCase> Cases = {
        {{{"Parse", true}, {"main", true}, {"_start", true}}, "Parse | main | _start",
         "a short stack whole"},
        {{{"__strlen_avx2", false}, {"Copy", true}, {"main", true}}, "Copy | main",
         "a frame in the C library is passed over"},
        {{{"raise", true}, {"abort", true}, {"__assert_fail", true}, {"Check", true},
          {"abort", true}},
         "Check | abort",
         "the abort path before the first frame, as a static program holds it, but not after"},
        {{{"quarnel_crash_write_now", true}, {"Report", true}}, "Report",
         "the crash library linked into the program"},
        {{{"depth.constprop.0", true}, {"main.cold", true}, {"_ZN1A1fEv.isra.0", true}},
         "depth | main | _ZN1A1fEv", "a C routine's and a mangled name's clone suffixes"},
        {{{"f(int) [clone .isra.0] [clone .cold]", true}, {"std::vector<int>::at(...)", true}},
         "f(int) | std::vector<int>::at(...)",
         "a demangled name's clones; dots that are no suffix stay"},
        {{{"", true}, {"Work", true}}, "Work", "a frame without a name does not count"},
        {{{"f", true}, {"f", true}, {"f", true}, {"f", true}, {"f", true}, {"g", true}},
         "f | f | f | f | f", "five frames at most"},
        {{{"x", false}}, "", "no frame of the program"},
    };
    for (const TCase& Case : Cases)
        EXPECT_EQ(Signature(Case.Frames), Case.Expected) << Case.Reason;
}

TEST(Signature, KnowsTheModulesThatAreNotTheProgramsOwn) {
    for (const char* Name : {"libc.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libm.so.6",
                             "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1", "[vdso]",
                             "linux-vdso.so.1", "libasan.so.8", "libquarnel-crash.so.1",
                             "libpthread.so.0", "libc-2.31.so", "libm-2.31.so"})
        EXPECT_FALSE(IsProgramModule(Name)) << Name;
    // These come close to the names above: libcurl.so.4 begins like libc, ld-tool like the loader,
    // and libc-client.so like libc-2.31.so but without a version after the dash. A plain
    // comparison of beginnings would wrongly drop their frames from the signature.
    for (const char* Name : {"app", "libplug.so", "libcrashy.so", "libcore.so.2", "ld-tool",
                             "libcurl.so.4", "libcx.so", "libc-client.so", "libz-1.so"})
        EXPECT_TRUE(IsProgramModule(Name)) << Name;
}

// A frame of the frame list answered with Routine at File:Line.
TFrame Answered(std::string_view Module, bool Own, const char* Routine, const char* File,
                std::uint32_t Line) {
    TFrame Frame;
    Frame.ModuleName = Module;
    Frame.OwnModule = Own;
    Frame.Answer = TFrameAnswer::Answered;
    Frame.Resolution.Routine = TRoutineLine::For(std::string_view(Routine));
    Frame.Resolution.File = std::string_view(File);
    Frame.Resolution.LineNumber = Line;
    return Frame;
}

TEST(BacktracePrinter, FoldsRunsCountsFramesLeftOutAndNamesOtherModules) {
    TFrame Libc = Answered("libc.so.6", false, "__strlen_avx2", "strlen-avx2.S", 76);
    // The copy keeps the routine, file and line of Libc. The expected line shows none of them, so
    // it is the kind of answer that decides what is printed, not which fields happen to be filled.
    TFrame Unnamed = Libc;
    Unnamed.Answer = TFrameAnswer::OtherBuild;
    Unnamed.Offset = 0x29d90;
    TFrame Bare;
    Bare.Answer = TFrameAnswer::Outside;
    Bare.Offset = 0x7ffd1c2a3f10;
    const TFrame Recurse = Answered("app", true, "Recurse", "deep.c", 9);
    const TFrame Main = Answered("app", true, "main", "main.c", 4);
    TReportTrailer Trailer;
    TBacktracePrinter Printer;
    test::TConsoleCapture Out;
    Printer.Begin(Trailer);
    Printer.PrintFrame(Libc, 0);
    for (int I = 0; I < 3; ++I)
        Printer.PrintFrame(Recurse, 0);
    // The second argument counts the frames left out after this one. This is the fourth Recurse,
    // so the run covers #1 to #4, the gap takes #5 to #12004, and the next frame is #12005.
    Printer.PrintFrame(Recurse, 12000);
    // The same routine again, but the gap has closed the run, so it gets a line of its own and is
    // not folded into the four before it.
    Printer.PrintFrame(Recurse, 0);
    Printer.PrintFrame(Main, 0);
    Printer.PrintFrame(Unnamed, 0);
    Printer.PrintFrame(Bare, 0);
    Printer.End(Trailer);
    // The signature counts the frames that were printed, not lines or frames left out: four
    // Recurse before the gap and one after it fill the five places, which leaves none for main.
    EXPECT_EQ(Out.Out, "#0  __strlen_avx2 at strlen-avx2.S:76 from libc.so.6\n"
                       "#1-#4  Recurse at deep.c:9 \u2026 repeated 4 times\n"
                       "#5-#12004  \u2026 12,000 frames left out\n"
                       "#12005  Recurse at deep.c:9\n"
                       "#12006  main at main.c:4\n"
                       "#12007  libc.so.6+0x29d90 (other build)\n"
                       "#12008  0x00007ffd1c2a3f10 (outside every module)\n"
                       "\n"
                       "Signature: Recurse | Recurse | Recurse | Recurse | Recurse\n");
}

TEST(BacktracePrinter, TheSignatureGatheredAheadHeadsTheFrames) {
    TReportTrailer Trailer;
    TBacktracePrinter Printer;
    // It has to be set before Begin, which writes it at the head. End then does not write the
    // signature a second time, though the frame printed in between has a name of its own.
    Printer.SetSignature("Parse | main");
    test::TConsoleCapture Out;
    Printer.Begin(Trailer);
    Printer.PrintFrame(Answered("app", true, "Parse", "p.c", 3), 0);
    Printer.End(Trailer);
    EXPECT_EQ(Out.Out, "Signature: Parse | main\n\n#0  Parse at p.c:3\n");
}

// The answer of an address of the report's own module.
TResolution AddressAnswer(const char* Routine, std::int64_t Address) {
    TResolution Answer;
    Answer.Routine = TRoutineLine::For(std::string_view(Routine));
    Answer.File = std::string_view("a.c");
    Answer.LineNumber = 7;
    Answer.Address = Address;
    return Answer;
}

TEST(Printers, ATrailerReadOnlyAfterTheAnswersFollowsThem) {
    // Stands for a report whose trailer could not be read ahead, as with a pipe: Begin gets
    // nothing, and the facts are first known at End.
    const TReportTrailer Empty{};
    const TReportTrailer Late = ReadReportTrailer("Addr:\n1\n2\n3\n\x1a\nTrailer: 1\nModule: app\n"
                                                  "Signal: SIGABRT (6)\nLeft-Out: 5 after 2\n");
    {
        TBacktracePrinter Printer;
        test::TConsoleCapture Out;
        Printer.Begin(Empty);
        Printer.Print(AddressAnswer("Check", 0x10));
        Printer.Print(AddressAnswer("main", 0x20));
        Printer.Print(AddressAnswer("_start", 0x30));
        Printer.End(Late);
        // The gap is known too late to change the numbering, so _start stays #2 and the five
        // frames are told as a line of the trailer, placed by the address they follow.
        EXPECT_EQ(Out.Out, "#0  Check at a.c:7\n#1  main at a.c:7\n#2  _start at a.c:7\n\n"
                           "Module: app\nSignal: SIGABRT (6)\n"
                           "Left-Out: 5 frames after address 2 of the report\n"
                           "Signature: Check | main | _start\n");
    }
    {
        TJsonPrinter Printer;
        test::TConsoleCapture Out;
        Printer.Begin(Empty);
        Printer.Print(AddressAnswer("Check", 0x10));
        Printer.End(Late);
        // The answer was written before the module was known, so its module stays null even though
        // the late trailer names app.
        EXPECT_NE(Out.Out.find("\"module\":null,\"module_index\":null,\"offset\":"
                               "\"0x0000000000000010\""),
                  std::string::npos)
            << Out.Out;
        EXPECT_NE(Out.Out.find("\"left_out\":{\"count\":5,\"after\":2}"), std::string::npos);
        // The signal's text is kept as it is and also taken apart into name and number. It holds
        // no address here, so that field is null and not left out.
        EXPECT_NE(Out.Out.find("\"signal\":{\"text\":\"SIGABRT (6)\",\"name\":\"SIGABRT\","
                               "\"number\":6,\"address\":null}"),
                  std::string::npos)
            << Out.Out;
    }
}

// A frame of the frame list of the table below: module, offset, exact or not, and its answer.
TFrame ListFrame(std::uint32_t Module, std::string_view Name, std::uint64_t Offset, bool Exact,
                 TFrameAnswer Answer) {
    TFrame Frame;
    Frame.Module = Module;
    Frame.ModuleName = Name;
    // Index 0 is the program's own module, in step with "own 0" in the trailer text of the test
    // below.
    Frame.OwnModule = Module == 0;
    Frame.Offset = Offset;
    Frame.ExactPc = Exact;
    Frame.Answer = Answer;
    return Frame;
}

TEST(JsonPrinter, FramesOfEveryKindMakeADocumentThatPythonReadsBack) {
    if (std::string(PYTHON3).empty()) GTEST_SKIP() << "python3 is missing";
    // The list's entries match the frames built below, in order: module index and hex offset, with
    // ! for an exact address, and * before an absolute address that lies in no module.
    const TReportTrailer Trailer = ReadReportTrailer(
        "Addr:\n11C9\n\x1a\nTrailer: 1\nModule: app\nModules: 3 own 0\n"
        "Module-0: 0x000055d1c3a00000 0x000055d1c3a00000-0x000055d1c3a05000 3f1c0b6e app\n"
        "Module-0-Path: /home/u/app\n"
        "Module-1: 0x00007f3a1c1f0000 0x00007f3a1c1f0000-0x00007f3a1c1f5000 - libplug.so\n"
        "Module-2: 0x00007f3a1c000000 0x00007f3a1c028000-0x00007f3a1c1bd000 c186fbcd libc.so.6\n"
        "Frames: 5\nFrames-0: 2+189b1d! 1+1149 0+11c9 *7ffd1c2a3f10 2+29d90\n");
    // Later checks would mean little if the reader had refused the list, so the test stops here
    // unless it found all five frames.
    ASSERT_EQ(Trailer.FrameCount(), 5u);
    TFrame Libc = ListFrame(2, "libc.so.6", 0x189b1d, true, TFrameAnswer::NoMap);
    TFrame Plug = ListFrame(1, "libplug.so", 0x1149, false, TFrameAnswer::Answered);
    Plug.Resolution.Routine = TRoutineLine::For(std::string_view("bad\nname\xFF\"q\""));
    Plug.Resolution.File = std::string_view("plug.c");
    Plug.Resolution.LineNumber = 12;
    TFrame Own = Answered("app", true, "main", "main.c", 4);
    Own.Index = 2;
    Own.Offset = 0x11c9;
    // Module 0 is merely a filler here. The Outside answer must make the printer write null for
    // the module and its index, or the address would seem to belong to app.
    TFrame Bare = ListFrame(0, "", 0x7ffd1c2a3f10, false, TFrameAnswer::Outside);
    TFrame Symbols = ListFrame(2, "libc.so.6", 0x29d90, false, TFrameAnswer::Answered);
    // Such an answer has a routine but neither file nor line, and the document has to give the
    // reason for that.
    Symbols.SymbolsOnly = true;
    Symbols.Resolution.Routine = TRoutineLine::For(std::string_view("__libc_start_call_main"));
    TJsonPrinter Printer;
    test::TConsoleCapture Out;
    Printer.Begin(Trailer);
    std::size_t Index = 0;
    for (TFrame* Frame : {&Libc, &Plug, &Own, &Bare, &Symbols}) {
        Frame->Index = Index++;
        Printer.PrintFrame(*Frame, 0);
    }
    Printer.End(Trailer);
    const std::string NoMap =
        std::string("\"module\":\"libc.so.6\",\"module_index\":2,\"offset\":") +
        "\"0x0000000000189b1d\",\"exact_pc\":true,\"routine\":null,\"file\":null,\"line\":0,";
    // The fragments are looked for one by one, so a new field elsewhere in the document does not
    // break the test, while a change inside a fragment does.
    for (const char* Field :
         {NoMap.c_str(), "\"reason\":\"no-map\"", "\"routine\":\"bad\\nname\\\\xFF\\\"q\\\"\"",
          "\"module\":null,\"module_index\":null,\"offset\":\"0x00007ffd1c2a3f10\"",
          "\"reason\":\"outside-modules\"", "\"reason\":\"symbols-only\"",
          "\"source\":\"frame-list\"", "\"own_module\":0",
          "\"path\":\"/home/u/app\",\"build_id\":\"3f1c0b6e\",\"bias\":\"0x000055d1c3a00000\""})
        EXPECT_NE(Out.Out.find(Field), std::string::npos) << Field << "\n" << Out.Out;
    // Python reads back the name with its line feed, its quotes and the byte that is not UTF-8
    // as the text \xFF; libc's frames are not the program's.
    test::TTempDir Dir;
    Dir.Write("out.json", Out.Out);
    test::TRunOptions Check;
    Check.Program = PYTHON3;
    Check.Arguments = {JSON_REPORT, Dir.File("out.json")};
    const test::TRunResult Checked = test::Run(Check);
    EXPECT_EQ(Checked.Status, 0) << Checked.Err;
    // Of the five frames two remain: both libc frames are not the program's, and the bare address
    // has no routine.
    EXPECT_EQ(Checked.Out, "bad\nname\\xFF\"q\" | main\n");
}

TEST(SignaturePrinter, IsSatisfiedOnceTheSignatureIsComplete) {
    TSignaturePrinter Printer;
    const TFrame Own = Answered("app", true, "f", "f.c", 1);
    const TFrame Libc = Answered("libc.so.6", false, "g", "g.c", 1);
    // Each round gives a libc frame, which must not bring the signature nearer to its end, and
    // then an own frame, which must. The printer may report that it is satisfied after the last
    // own frame and no sooner, since a caller that stopped earlier would get a short signature.
    for (std::size_t I = 0; I < TSignature::MaxFrames; ++I) {
        EXPECT_FALSE(Printer.Satisfied()) << I;
        Printer.PrintFrame(Libc, 0);
        EXPECT_FALSE(Printer.Satisfied()) << I;
        Printer.PrintFrame(Own, 0);
    }
    EXPECT_TRUE(Printer.Satisfied());
    EXPECT_EQ(Printer.Signature().Text(), "f | f | f | f | f");
}

TEST(CommandLine, OptionsComeOnlyWithTwoOrMoreArguments) {
    struct TCase {
        std::vector<const char*> Arguments;
        TFormat Format;
        const char* BaseName; // null: the usage text or a refusal
        const char* Refusal;  // the start of the refusal, "" where none
    };
    // A single argument is a base name whatever it looks like, so "-h" and "--format=json" alone
    // name files. With more arguments, "--" ends the options and lets such names through. Two
    // plain names give the usage text without a refusal, but the same two beside an option are
    // refused.
    const std::vector<TCase> Cases = {
        {{"T"}, TFormat::Text, "T", ""},
        {{"--format=json"}, TFormat::Text, "--format=json", ""},
        {{"-h"}, TFormat::Text, "-h", ""},
        {{}, TFormat::Text, nullptr, ""},
        {{"T", "U"}, TFormat::Text, nullptr, ""},
        {{"--format=json", "T"}, TFormat::Json, "T", ""},
        {{"T", "--format=backtrace"}, TFormat::Backtrace, "T", ""},
        {{"--format=text", "T"}, TFormat::Text, "T", ""},
        {{"--format=json", "--", "-h"}, TFormat::Json, "-h", ""},
        {{"--format=json", "--", "--format=text"}, TFormat::Json, "--format=text", ""},
        {{"--format=JSON", "T"}, TFormat::Text, nullptr, "unknown format"},
        {{"--format=", "T"}, TFormat::Text, nullptr, "unknown format"},
        {{"--format=json", "--format=json", "T"}, TFormat::Text, nullptr, "--format is given twice"},
        {{"--format", "json", "T"}, TFormat::Text, nullptr, "unknown option"},
        {{"-x", "T"}, TFormat::Text, nullptr, "unknown option"},
        {{"T", "U", "--format=json"}, TFormat::Text, nullptr, "more than one base name"},
        {{"--format=json", "--"}, TFormat::Text, nullptr, "no base name"},
    };
    for (const TCase& Case : Cases) {
        // The program's name comes first, as main receives it, so the case without arguments
        // passes a count of 1.
        std::vector<const char*> Argv = {"quarnel"};
        Argv.insert(Argv.end(), Case.Arguments.begin(), Case.Arguments.end());
        const TCommand Command = ReadCommandLine(static_cast<int>(Argv.size()), Argv.data());
        const std::string Line = ::testing::PrintToString(Case.Arguments.size()) + " arguments, " +
                                 (Case.Arguments.empty() ? "" : Case.Arguments[0]);
        EXPECT_TRUE(Command.Refusal.starts_with(Case.Refusal)) << Line << ": " << Command.Refusal;
        // Each text starts with "", so the check above cannot notice a refusal where none is
        // expected; this one does.
        EXPECT_EQ(Command.Refusal.empty(), std::string_view(Case.Refusal).empty()) << Line;
        // Without a base name the format is not compared, so the Text in those rows of the table
        // is a placeholder.
        if (Case.BaseName == nullptr) {
            EXPECT_EQ(Command.BaseName, nullptr) << Line;
        } else {
            ASSERT_NE(Command.BaseName, nullptr) << Line;
            EXPECT_STREQ(Command.BaseName, Case.BaseName) << Line;
            EXPECT_EQ(Command.Format, Case.Format) << Line;
        }
    }
}

} // namespace
} // namespace quarnel
