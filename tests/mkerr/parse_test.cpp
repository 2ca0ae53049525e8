// SPDX-License-Identifier: MIT
// Trace lines and maps copies as they are read: each form, its parts, and near misses.
#include "quarnel/mkerr.h"

#include <gtest/gtest.h>

namespace quarnel::mkerr {
namespace {

// One row of the table behind the parameterized line test: a name for the test, the raw line, the
// form it must be read as, and the parts expected from it. The test parses Line, compares the form
// first, and checks the parts only when the form is not None, so the zeros and empty strings in
// the near-miss rows are placeholders that nothing compares.
struct TLineCase {
    const char* Name;
    const char* Line;
    TLineForm Form;
    const char* Path;
    // The name inside a glibc line's parentheses. A routine in a sanitizer frame is not expected
    // here, as the __interceptor_malloc row shows; it goes to Routine, which a separate test below
    // covers.
    const char* Symbol;
    // Zero where the line gives no module offset, as in "./prog[0x4011ab]", which has an address
    // alone.
    std::uint64_t Offset;
    std::uint64_t Address;
    // Expected in lower case whatever the line holds: the row with 4DCBC292 in its line expects
    // 4dcbc292.
    const char* BuildId;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TLineCase. Without it a failure would show the row as raw bytes rather than as the line under
// test.
void PrintTo(const TLineCase& C, std::ostream* Out) {
    *Out << C.Line;
}

// The rows vary one thing at a time, so a failing name points to the rule that broke. The gdb rows
// share the number, address and "in" of a sanitizer frame and must still be None. AddressTooLong
// has 17 hex digits, one more than 64 bits can hold, so it must be refused rather than cut short.
const TLineCase LineCases[] = {
    {"GlibcPie", "./prog(+0x11be)[0x5619d1f431be]", TLineForm::BacktraceOffset, "./prog", "",
     0x11be, 0x5619d1f431be, ""},
    {"GlibcSymbol", "/usr/bin/prog(Outer+0x18)[0x55814f6d5267]", TLineForm::BacktraceSymbol,
     "/usr/bin/prog", "Outer", 0x18, 0x55814f6d5267, ""},
    {"GlibcCxxSymbol", "./p(_ZN1a1bEv+0x5)[0x401000]", TLineForm::BacktraceSymbol, "./p",
     "_ZN1a1bEv", 5, 0x401000, ""},
    {"GlibcNoPie", "./prog[0x4011ab]", TLineForm::BacktraceAbsolute, "./prog", "", 0, 0x4011ab, ""},
    {"GlibcNoModule", "[0x7ffd1234]", TLineForm::BacktraceAddress, "", "", 0, 0x7ffd1234, ""},
    {"GlibcPathWithParentheses", "/opt/a (1)/prog(+0x10)[0x20]", TLineForm::BacktraceOffset,
     "/opt/a (1)/prog", "", 0x10, 0x20, ""},
    {"GlibcBlanksAndCarriageReturn", "  ./prog(+0x1)[0x2]\r", TLineForm::BacktraceOffset, "./prog",
     "", 1, 2, ""},
    {"SanitizerUnsymbolized", "    #0 0x555b8fd761d9  (/tmp/heap+0x11d9)",
     TLineForm::SanitizerOffset, "/tmp/heap", "", 0x11d9, 0x555b8fd761d9, ""},
    {"SanitizerBuildId",
     "    #5 0x558fb5812300  (/tmp/h+0x20300) (BuildId: 4DCBC292a47da460715e5c52f94c95476e91da92)",
     TLineForm::SanitizerOffset, "/tmp/h", "", 0x20300, 0x558fb5812300,
     "4dcbc292a47da460715e5c52f94c95476e91da92"},
    {"SanitizerNamedWithOffset", "    #0 0x56300f3c614e in __interceptor_malloc (/tmp/h+0xa314e)",
     TLineForm::SanitizerOffset, "/tmp/h", "", 0xa314e, 0x56300f3c614e, ""},
    {"SanitizerSymbolized", "    #1 0x55b1e3401225 in Middle /tmp/mkx/heap.c:4",
     TLineForm::SanitizerAddress, "", "", 0, 0x55b1e3401225, ""},
    {"SanitizerSymbolizedColumn", "    #12 0x56300f400f32 in Middle /tmp/heap.c:4:93",
     TLineForm::SanitizerAddress, "", "", 0, 0x56300f400f32, ""},
    {"Bare", "0x7f0842c45249", TLineForm::Bare, "", "", 0, 0x7f0842c45249, ""},
    {"BareUpperCase", "  0X7F0842C45249 ", TLineForm::Bare, "", "", 0, 0x7f0842c45249, ""},
    // Near misses are other lines.
    {"BareWithoutPrefix", "7f0842c45249", TLineForm::None, "", "", 0, 0, ""},
    {"BareWithWords", "0x7f0842c45249 is here", TLineForm::None, "", "", 0, 0, ""},
    {"GdbFrame", "#1  0x000055555555513d in Outer (n=1) at bt.c:11", TLineForm::None, "", "", 0, 0,
     ""},
    {"GdbLibraryFrame", "#3  0x00007ffff7dd1d90 in __libc_start_call_main () from /lib/libc.so.6",
     TLineForm::None, "", "", 0, 0, ""},
    {"HashWithoutAddress", "#0 Touch", TLineForm::None, "", "", 0, 0, ""},
    {"BracketsWithoutHex", "./prog(+0x11be)[here]", TLineForm::None, "", "", 0, 0, ""},
    {"OffsetNotHex", "./prog(+0x11zz)[0x5619d1f431be]", TLineForm::None, "", "", 0, 0, ""},
    {"AddressTooLong", "0x1234567890abcdef0", TLineForm::None, "", "", 0, 0, ""},
    {"Empty", "", TLineForm::None, "", "", 0, 0, ""},
    {"Addr", "Addr:", TLineForm::None, "", "", 0, 0, ""},
};

class TraceLine : public ::testing::TestWithParam<TLineCase> {};

TEST_P(TraceLine, IsReadIntoItsForm) {
    const TLineCase& C = GetParam();
    const TTraceLine L = ParseTraceLine(C.Line);
    // A wrong form ends the test here, since comparing the parts after it would only add noise.
    ASSERT_EQ(L.Form, C.Form);
    if (C.Form == TLineForm::None) return;
    EXPECT_EQ(L.Path, C.Path);
    EXPECT_EQ(L.Symbol, C.Symbol);
    EXPECT_EQ(L.Offset, C.Offset);
    EXPECT_EQ(L.Address, C.Address);
    EXPECT_EQ(L.BuildId, C.BuildId);
}

// The generator makes each row's Name part of the test name, so names must be unique and use only
// letters, digits and underscores. A repeated name stops the whole test program at start-up.
INSTANTIATE_TEST_SUITE_P(Forms, TraceLine, ::testing::ValuesIn(LineCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A plain TEST may share the name TraceLine because the parameterized suite is registered with its
// prefix, as Forms/TraceLine. These parts have no column in the table.
TEST(TraceLine, ASanitizerFrameKeepsItsNumberAndRoutine) {
    EXPECT_EQ(ParseTraceLine("    #17 0x1 (/p+0x1)").FrameNumber, 17u);
    EXPECT_EQ(ParseTraceLine("    #17 0x1 (/p+0x1)").Routine, "");
    EXPECT_EQ(ParseTraceLine("    #1 0x5 in Act /src/chain.c:38:16").Routine, "Act");
}

TEST(Maps, ReadsEachMappingWithItsFileOffsetAndPath) {
    // The path is the rest of the line after the blanks, so "/tmp/a b/prog" keeps its inner blank.
    // Of the five lines the empty one gives no mapping, hence the size of 4 below; an anonymous
    // mapping gives an empty path.
    const std::string Text = "55d0b7ac0000-55d0b7ac1000 r--p 00000000 fe:01 1234   /tmp/a b/prog\n"
                             "55d0b7ac1000-55d0b7ac2000 r-xp 00001000 fe:01 1234   /tmp/a b/prog\n"
                             "7ffd000-7ffe000 rw-p 00000000 00:00 0\n"
                             "\n"
                             "7fff000-7fff100 r-xp 00000000 00:00 0   [vdso]\n";
    const TExpected<std::vector<TProcessMapping>> Parsed = ParseMaps(Text);
    // The streamed message is evaluated only when the assertion fails, so Error() is not called on
    // a result that holds a value. The assertion must come before the dereference that follows.
    ASSERT_TRUE(Parsed) << Explain(Parsed.Error());
    const std::vector<TProcessMapping>& Maps = *Parsed;
    ASSERT_EQ(Maps.size(), 4u);
    EXPECT_EQ(Maps[0].Start, 0x55d0b7ac0000u);
    EXPECT_EQ(Maps[1].End, 0x55d0b7ac2000u);
    EXPECT_EQ(Maps[1].FileOffset, 0x1000u);
    EXPECT_EQ(Maps[1].Path, "/tmp/a b/prog");
    EXPECT_EQ(Maps[2].Path, "");
    EXPECT_EQ(Maps[3].Path, "[vdso]");
}

// A program removed or rebuilt since it ran keeps its name in the maps, with " (deleted)".
TEST(Maps, AFileDeletedSinceItWasMappedKeepsItsName) {
    const TExpected<std::vector<TProcessMapping>> Parsed =
        ParseMaps("55d0b7ac1000-55d0b7ac2000 r-xp 00001000 fe:01 1234 /tmp/prog (deleted)\n"
                  "7ffd000-7ffe000 rw-p 00000000 00:00 0 /memfd:x (deleted)\n");
    ASSERT_TRUE(Parsed) << Explain(Parsed.Error());
    ASSERT_EQ(Parsed->size(), 2u);
    EXPECT_EQ((*Parsed)[0].Path, "/tmp/prog");
    EXPECT_EQ((*Parsed)[1].Path, "/memfd:x");
}

TEST(Maps, ALineOfSomethingElseIsAnErrorNamingIt) {
    // Returns the explanation of the expected failure. If the text parses after all, EXPECT_FALSE
    // records that and the empty string is returned, so Error() is not asked of a success.
    // ASSERT_FALSE can't be used here, as it needs a function returning void.
    auto Error = [](std::string_view Text) {
        const TExpected<std::vector<TProcessMapping>> Parsed = ParseMaps(Text);
        EXPECT_FALSE(Parsed);
        return Parsed ? std::string() : Explain(Parsed.Error());
    };
    // One bad line fails the whole copy even after a good one, and lines are counted from 1.
    EXPECT_EQ(Error("1000-2000 r-xp 00000000 fe:01 1 /p\nhello\n"),
              "line 2 is not a line of /proc/PID/maps");
    // Every field is well formed here; the line is refused because its range ends before it
    // starts.
    EXPECT_EQ(Error("2000-1000 r-xp 00000000 fe:01 1 /p\n"),
              "line 1 is not a line of /proc/PID/maps");
    // Blank lines are skipped, but a text with nothing else is an error, not an empty list.
    EXPECT_EQ(Error("\n\n"), "it holds no mapping");
}

// Frames of a trace against a program that isn't there: only the trace and the maps count.
std::vector<TFrame> FramesOf(std::string_view Text, const std::string& Maps,
                             std::uint64_t FileStartVaddr, std::vector<std::string>& Notes) {
    TProgramFile Program;
    Program.Path = "/nowhere/prog";
    Program.FileStartVaddr = FileStartVaddr;
    std::vector<TProcessMapping> Mappings;
    if (!Maps.empty()) {
        TExpected<std::vector<TProcessMapping>> Parsed = ParseMaps(Maps);
        EXPECT_TRUE(Parsed) << Explain(Parsed.Error());
        if (Parsed) Mappings = *Parsed;
    }
    // A null pointer says that no maps were given, which is a different case from maps that hold
    // nothing. The label "t" is the prefix of each place in the results, such as "t:2". Mappings
    // and Program are passed by address and must live through the call.
    TExpected<TFrames> Read =
        ReadTraceFrames(Text, {"t", Maps.empty() ? nullptr : &Mappings, &Program, {}});
    // EXPECT with an early return stands in for ASSERT, which can't be used in a function that
    // returns a value. A caller then gets no frames and fails at its own size check.
    EXPECT_TRUE(Read) << Describe(Read.Error());
    if (!Read) return {};
    Notes = Read->Notes;
    return Read->Frames;
}

TEST(TraceFrames, ASymbolizedInlinedFrameCountsOnceAndALaterStackIsLeftOut) {
    // The mapping at file offset zero starts at 0x55d0b7ac0000, so with a FileStartVaddr of 0 the
    // address 0x55d0b7ac1139 becomes offset 0x1139. The directory differs from that of
    // /nowhere/prog, yet the frames are expected to be the program's.
    const std::string Maps = "55d0b7ac0000-55d0b7ac1000 r--p 00000000 fe:01 1 /x/prog\n"
                             "55d0b7ac1000-55d0b7ac3000 r-xp 00001000 fe:01 1 /x/prog\n"
                             "7f0000000000-7f0000100000 r-xp 00000000 fe:01 2 /lib/libc.so.6\n";
    const char* Trace = "READ of size 1\n"
                        "    #0 0x55d0b7ac1139 in Inner /src/a.h:3\n"
                        "    #1 0x55d0b7ac1139 in Outer /src/a.c:9\n"
                        "    #2 0x55d0b7ac2000 in Again /src/a.c:20\n"
                        "    #3 0x55d0b7ac2000 in Again /src/a.c:20\n"
                        "    #4 0x7f0000001234 in __libc_start_main ../csu/libc-start.c:360\n"
                        "    #5 0x12345 in ?? (unknown)\n"
                        "allocated by thread T0 here:\n"
                        "    #0 0x55d0b7ac1111 in malloc\n";
    std::vector<std::string> Notes;
    const std::vector<TFrame> Frames = FramesOf(Trace, Maps, 0, Notes);
    // Inner was inlined into Outer; Again calls itself, so its frames stand.
    ASSERT_EQ(Frames.size(), 5u);
    EXPECT_TRUE(Frames[0].OfProgram);
    EXPECT_EQ(Frames[0].Offset, 0x1139u);
    EXPECT_TRUE(Frames[0].Exact);
    EXPECT_EQ(Frames[0].Where, "t:2");
    EXPECT_EQ(Frames[1].Offset, 0x2000u);
    EXPECT_EQ(Frames[2].Offset, 0x2000u);
    EXPECT_EQ(Frames[2].Where, "t:5");
    EXPECT_EQ(Frames[3].Module, "/lib/libc.so.6");
    EXPECT_FALSE(Frames[3].OfProgram);
    // The address 0x12345 lies in no mapping: the frame is kept, with an empty module.
    EXPECT_EQ(Frames[4].Module, "");
    EXPECT_EQ(Notes, std::vector<std::string>{"t:9: another stack starts here; the report holds "
                                              "the first"});
}

TEST(TraceFrames, BareAddressesAreReturnAddressesPlacedByTheMappingAtFileOffsetZero) {
    // A -no-pie program: mapped at the addresses of its file, its load bias is zero.
    const std::string Maps = "00400000-00401000 r--p 00000000 fe:01 1 /x/prog\n"
                             "00401000-00402000 r-xp 00001000 fe:01 1 /x/prog\n";
    std::vector<std::string> Notes;
    // The bias is the start of the mapping at offset zero less FileStartVaddr: 0x400000 - 0x400000
    // = 0, so offsets equal addresses. Passing 0 instead would give 0x11ab for the first frame.
    const std::vector<TFrame> Frames = FramesOf("0x4011ab\n0x401254\n", Maps, 0x400000, Notes);
    ASSERT_EQ(Frames.size(), 2u);
    EXPECT_EQ(Frames[0].Offset, 0x4011abu);
    EXPECT_FALSE(Frames[0].Exact);
    EXPECT_EQ(Frames[1].Offset, 0x401254u);
}

TEST(TraceFrames, WithoutMapsTheOffsetFramesOfTheStackPlaceTheSymbolizedOnes) {
    // A sanitizer's default log: PROGRAM's frames with lines, and its start-up code without,
    // whose module offset gives the load bias. What lies in PROGRAM's code at that bias is
    // PROGRAM's; the C library's frame is of no known module. A later stack is not looked at.
    TProgramFile Program;
    Program.Path = "/nowhere/prog";
    // The range is half open: 0x1000 is in it and 0x3000 is not. Without maps it decides which
    // addresses are the program's once the bias is known.
    Program.Code = {{0x1000, 0x3000}};
    // Frame #5 gives the bias: 0x55d0b7ac1050 - 0x1050 = 0x55d0b7ac0000. Frame #4 then falls on
    // 0x3000, just past the code. The malloc frame of the second stack would give another bias,
    // 0x66d0b7ac0000, so using it would contradict the first.
    const char* Trace = "    #0 0x55d0b7ac1139 in Inner /src/a.h:3\n"
                        "    #1 0x55d0b7ac1139 in Outer /src/a.c:9\n"
                        "    #2 0x55d0b7ac2000 in Middle /src/a.c:20\n"
                        "    #3 0x7f0000001234 in __libc_start_main ../csu/libc-start.c:360\n"
                        "    #4 0x55d0b7ac3000 in Beyond /src/a.c:30\n"
                        "    #5 0x55d0b7ac1050 in _start (/elsewhere/prog+0x1050)\n"
                        "allocated by thread T0 here:\n"
                        "    #0 0x66d0b7ac1111 in malloc (/elsewhere/prog+0x1111)\n";
    TExpected<TFrames> Read = ReadTraceFrames(Trace, {"t", nullptr, &Program, {}});
    ASSERT_TRUE(Read) << Describe(Read.Error());
    const std::vector<TFrame>& Frames = Read->Frames;
    ASSERT_EQ(Frames.size(), 5u);
    EXPECT_TRUE(Frames[0].OfProgram);
    EXPECT_EQ(Frames[0].Offset, 0x1139u);
    EXPECT_TRUE(Frames[0].Exact);
    // The module is the path of the program given, not the /elsewhere/prog that the log prints.
    EXPECT_EQ(Frames[0].Module, "/nowhere/prog");
    EXPECT_TRUE(Frames[1].OfProgram);
    EXPECT_EQ(Frames[1].Offset, 0x2000u);
    EXPECT_EQ(Frames[1].Where, "t:3");
    EXPECT_FALSE(Frames[2].OfProgram);
    EXPECT_EQ(Frames[2].Module, "");
    EXPECT_FALSE(Frames[3].OfProgram) << "the end of the code is outside it";
    EXPECT_TRUE(Frames[4].OfProgram);
    EXPECT_EQ(Frames[4].Offset, 0x1050u);
}

// A value that a reader of the trailer would refuse, or that would break its lines, is left out.
TEST(ReportTrailer, WritesOnlyValuesAReaderKeeps) {
    // Written even when both values are dropped, as the case of 130 digits expects: Head and
    // nothing after it.
    const std::string Head = "\x1A\nTrailer: 1\n";
    struct TCase {
        const char* Reason;
        std::string BuildId, Module, Expected;
    };
    // The over-long build ID has 130 digits, not 129, so that its length alone refuses it and not
    // an odd count. The three odd UTF-8 forms are well shaped but decode to U+0041 in three bytes,
    // U+D800 and U+110000, so a check of lead and continuation bytes alone would let them through.
    const std::vector<TCase> Cases = {
        {"both", "00ff", "prog", "Build-ID: 00ff\nModule: prog\n"},
        {"no build ID proven", "", "prog", "Module: prog\n"},
        {"upper-case digits", "00FF", "prog", "Module: prog\n"},
        {"odd length", "abc", "prog", "Module: prog\n"},
        {"longer than 128 digits", std::string(130, 'a'), "", ""},
        {"128 digits", std::string(128, 'a'), "", "Build-ID: " + std::string(128, 'a') + "\n"},
        {"a module with a line end", "ab", "a\nb", "Build-ID: ab\n"},
        {"a module with a byte 26", "ab", "a\x1A", "Build-ID: ab\n"},
        {"a module not in UTF-8", "ab", "caf\xe9", "Build-ID: ab\n"},
        // Forms every reader of the trailer drops: written, the name would be lost.
        {"a module in an overlong form", "ab", "\xe0\x81\x81", "Build-ID: ab\n"},
        {"a module with a surrogate", "ab", "\xed\xa0\x80", "Build-ID: ab\n"},
        {"a module past U+10FFFF", "ab", "\xf4\x90\x80\x80", "Build-ID: ab\n"},
        {"a module in UTF-8", "", "caf\xc3\xa9", "Module: caf\xc3\xa9\n"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Reason);
        EXPECT_EQ(ReportTrailer(Case.BuildId, Case.Module), Head + Case.Expected);
    }
}

// glibc's trace ends at its thread's entry point; a log of two failures (or of two threads)
// gives the first trace, and a note where the second starts, as a sanitizer's stacks do.
TEST(TraceFrames, OfTwoGlibcTracesTheFirstIsTaken) {
    const std::string One = "./prog(+0x1139)[0x55d0b7ac1139]\n"
                            "/lib/libc.so.6(+0x2724a)[0x7f6a10d5824a]\n"
                            "/lib/libc.so.6(__libc_start_main+0x85)[0x7f6a10d58305]\n"
                            "./prog(+0x1061)[0x55d0b7ac1061]\n";
    const std::string Thread = "./prog(+0x1200)[0x55d0b7ac1200]\n"
                               "/lib/libc.so.6(+0x89134)[0x7f6a10dba134]\n"
                               "/lib/libc.so.6(clone+0x44)[0x7f6a10e397dc]\n";
    for (const auto& [First, Second, Count, Line] :
         {std::tuple{One, Thread, 4u, 7}, std::tuple{Thread, One, 3u, 6}}) {
        std::vector<std::string> Notes;
        // Empty maps make FramesOf pass a null pointer, so these frames are read from the trace
        // alone.
        const std::vector<TFrame> Frames = FramesOf(
            std::string("Obtained frames:\n").append(First).append("later:\n").append(Second), "",
            0, Notes);
        EXPECT_EQ(Frames.size(), Count);
        EXPECT_EQ(Notes, std::vector<std::string>{"t:" + std::to_string(Line) +
                                                  ": another trace starts here; the report "
                                                  "holds the first"});
    }
}

} // namespace
} // namespace quarnel::mkerr
