// SPDX-License-Identifier: MIT
// Debug information made to hang or overflow a reader: every entry is read once, however the
// entries nest and wherever their sibling links point.
#include "quarnel/chains.h"
#include "quarnel/mkmap.h"
#include "tools.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>

namespace quarnel::test {
namespace {

// Assembler text of a program whose main is described by hand-made DWARF 4: a compilation unit
// holding main, which holds the entries that Body writes. Abbreviations: 3 a lexical block with
// children, 4 the same with a sibling link, 5 a variable with a name, 6 an inlined call with
// children, a name, main's code and a call line, 7 a lexical block with children and 8 a variable,
// each with a name whose form the entry gives (DW_FORM_indirect), 10 a variable with a name of a
// form no one knows.
std::string Program(const std::string& Body) {
    return R"(    .text
    .globl main
    .type main, @function
main:
    xorl %eax, %eax
    ret
.Lmain_end:
    .size main, .Lmain_end - main

    .section .debug_abbrev, "", @progbits
.Labbrev:
    .uleb128 1, 0x11
    .byte 1
    .uleb128 0x03, 0x08, 0x13, 0x0b, 0x11, 0x01, 0x12, 0x07, 0, 0
    .uleb128 2, 0x2e
    .byte 1
    .uleb128 0x03, 0x08, 0x11, 0x01, 0x12, 0x07, 0, 0
    .uleb128 3, 0x0b
    .byte 1
    .uleb128 0, 0
    .uleb128 4, 0x0b
    .byte 1
    .uleb128 0x01, 0x13, 0, 0
    .uleb128 5, 0x34
    .byte 0
    .uleb128 0x03, 0x08, 0, 0
    .uleb128 6, 0x1d
    .byte 1
    .uleb128 0x03, 0x08, 0x11, 0x01, 0x12, 0x07, 0x59, 0x0b, 0, 0
    .uleb128 7, 0x0b
    .byte 1
    .uleb128 0x03, 0x16, 0, 0
    .uleb128 8, 0x34
    .byte 0
    .uleb128 0x03, 0x16, 0, 0
    .uleb128 10, 0x34
    .byte 0
    .uleb128 0x03, 0x7e, 0, 0
    .byte 0

    .section .debug_info, "", @progbits
.Lunit:
    .long .Lunit_end - .Lunit - 4
    .value 4
    .long .Labbrev
    .byte 8
    .uleb128 1
    .asciz "hostile.c"
    .byte 0x0c
    .quad main, .Lmain_end - main
    .uleb128 2
    .asciz "main"
    .quad main, .Lmain_end - main
)" + Body + R"(    .byte 0, 0
.Lunit_end:
    .section .note.GNU-stack, "", @progbits
)";
}

// Depth lexical blocks, each inside the one before.
std::string NestedBlocks(int Depth) {
    return "    .rept " + std::to_string(Depth) + "\n    .uleb128 3\n    .endr\n    .rept " +
           std::to_string(Depth) + "\n    .byte 0\n    .endr\n";
}

// Depth lexical blocks, each inside the one before, each holding a variable first; the sibling
// link of each block points at that variable, its own first child. A walk that follows it
// reads the blocks below again, twice as often at every level.
std::string SiblingLinksIntoOwnChildren(int Depth) {
    std::string Body;
    for (int I = 0; I < Depth; ++I) {
        const std::string N = std::to_string(I);
        Body.append("    .uleb128 4\n    .long .Lfirst").append(N).append(" - .Lunit\n.Lfirst");
        Body.append(N).append(":\n    .uleb128 5\n    .asciz \"v").append(N).append("\"\n");
    }
    for (int I = 0; I < Depth; ++I)
        Body += "    .byte 0\n";
    return Body;
}

// Depth lexical blocks, each inside the one before, then two variables, every name but the last
// in a form the entry gives: steps that the forms can't tell, which libdw takes.
std::string IndirectForms(int Depth) {
    const std::string Block = "    .uleb128 7\n    .uleb128 0x08\n    .asciz \"b\"\n";
    std::string Body;
    for (int I = 0; I < Depth; ++I)
        Body += Block;
    Body += "    .uleb128 8\n    .uleb128 0x08\n    .asciz \"v\"\n";
    Body += "    .uleb128 5\n    .asciz \"w\"\n" + Block + "    .byte 0\n";
    for (int I = 0; I < Depth; ++I)
        Body += "    .byte 0\n";
    return Body;
}

struct THostile {
    const char* Name;
    std::string Body;
    std::uint64_t Entries; // in the unit, the unit's own included
    std::uint64_t ByLibdw; // of those, the ones whose forms the walk can't step over
    const char* Refusal;   // null: a map is made
};

void PrintTo(const THostile& C, std::ostream* Out) {
    *Out << C.Name;
}

std::vector<THostile> Hostiles() {
    return {
        {"ThirtyThousandNestedBlocks", NestedBlocks(30000), 2 + 30000, 0, nullptr},
        {"SiblingLinksIntoOwnChildren", SiblingLinksIntoOwnChildren(40), 2 + 2 * 40, 0, nullptr},
        {"IndirectForms", IndirectForms(100), 2 + 100 + 3, 100 + 2, nullptr},
        // A form neither the walk nor libdw knows, below a few good entries.
        {"UnknownForm", NestedBlocks(2) + "    .uleb128 10\n    .byte 1\n", 0, 0,
         "its debug information can't be read: an entry's attributes can't be read"},
        // An abbreviation that the table does not hold, below a few good entries.
        {"UnknownAbbreviation", NestedBlocks(3) + "    .uleb128 9\n", 0, 0,
         "its debug information can't be read: an entry can't be read"},
    };
}

class Hostile : public ::testing::TestWithParam<THostile> {};

TEST_P(Hostile, TheMapIsMadeReadingEachEntryOnceOrTheProgramIsRefused) {
    const THostile& C = GetParam();
    TTempDir Dir;
    Dir.Write("prog.s", Program(C.Body));
    TRunResult Built = RunProgram(CC, {"-o", Dir.File("prog"), Dir.File("prog.s")});
    ASSERT_EQ(Built.Status, 0) << Built.Err;

    // The command as a user runs it; a minute of processor time only catches a hang.
    TRunOptions Options;
    Options.Program = MKMAP_BINARY;
    Options.Arguments = {Dir.File("prog")};
    Options.BeforeExec = [] {
        struct rlimit Limit = {60, 60};
        ::setrlimit(RLIMIT_CPU, &Limit);
    };
    TRunResult Made = quarnel::test::Run(Options);
    ASSERT_EQ(Made.Signal, 0);
    EXPECT_EQ(Made.Out, "");
    if (C.Refusal != nullptr) {
        EXPECT_EQ(Made.Status, 1);
        EXPECT_NE(Made.Err.find(Dir.File("prog") + ": " + C.Refusal), std::string::npos)
            << Made.Err;
        EXPECT_EQ(FolderEntries(Dir.Path()), (std::vector<std::string>{"prog", "prog.s"}));
        return;
    }
    ASSERT_EQ(Made.Status, 0) << Made.Err;
    EXPECT_EQ(Made.Err, "");

    // The walk's own count of the entries it read: each of them once.
    const TExpected<mkmap::TProgramCode> Read = mkmap::ReadProgram(Dir.File("prog"), {});
    ASSERT_TRUE(Read) << Describe(Read.Error());
    const mkmap::TProgramCode& Code = *Read;
    EXPECT_EQ(Code.EntriesVisited, C.Entries);
    EXPECT_EQ(Code.SteppedByLibdw, C.ByLibdw);

    std::vector<TSpan> Spans = FunctionSymbols(Dir.File("prog"));
    std::uint64_t Main = 0;
    for (const TSpan& S : Spans)
        if (S.Name == "main") Main = S.Start;
    ASSERT_NE(Main, 0u);
    std::vector<TResolved> Got = ResolveWithQuarnel(Dir.File("prog"), {Main + 1});
    ASSERT_EQ(Got.size(), 1u);
    EXPECT_EQ(Got[0].Routine, "main");
}

// Depth inlined calls of "inl" over all of main's code, each inside the one before, each at line
// 7 of the one holding it.
std::string NestedInlinedCalls(int Depth) {
    return "    .rept " + std::to_string(Depth) +
           "\n    .uleb128 6\n    .asciz \"inl\"\n    .quad main, .Lmain_end - main\n"
           "    .byte 7\n    .endr\n    .rept " +
           std::to_string(Depth) + "\n    .byte 0\n    .endr\n";
}

// A chain as deep as a map's may be is written whole; code nested deeper gets none, so that it
// shows its innermost routine alone rather than a chain with callers left out; and calls nested
// by the ten thousand cost no more than their entries.
TEST(HostileChains, CallsNestedDeeperThanAChainMayBeShowTheInnermostRoutineAlone) {
    const struct {
        int Depth;
        std::size_t Frames;
    } Cases[] = {{static_cast<int>(MaxInlineDepth), MaxInlineDepth + 1},
                 {static_cast<int>(MaxInlineDepth) + 1, 1},
                 {30000, 1}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Depth);
        TTempDir Dir;
        Dir.Write("prog.s", Program(NestedInlinedCalls(Case.Depth)));
        TRunResult Built = RunProgram(CC, {"-o", Dir.File("prog"), Dir.File("prog.s")});
        ASSERT_EQ(Built.Status, 0) << Built.Err;
        TRunOptions Options;
        Options.Program = MKMAP_BINARY;
        Options.Arguments = {"--inlines=chain", Dir.File("prog")};
        Options.BeforeExec = [] {
            struct rlimit Limit = {60, 60};
            ::setrlimit(RLIMIT_CPU, &Limit);
        };
        TRunResult Made = quarnel::test::Run(Options);
        ASSERT_EQ(Made.Signal, 0);
        ASSERT_EQ(Made.Status, 0) << Made.Err;
        EXPECT_EQ(Made.Err, "");

        std::uint64_t Main = 0;
        for (const TSpan& S : FunctionSymbols(Dir.File("prog")))
            if (S.Name == "main") Main = S.Start;
        ASSERT_NE(Main, 0u);
        const std::vector<std::vector<TResolved>> Got =
            ResolveChainsWithQuarnel(Dir.File("prog"), {Main + 1});
        ASSERT_EQ(Got.size(), 1u);
        ASSERT_EQ(Got[0].size(), Case.Frames);
        EXPECT_EQ(Got[0].front().Routine, "inl");
        if (Case.Frames > 1) {
            EXPECT_EQ(Got[0][1].Routine, "inl");
            EXPECT_EQ(Got[0][1].Line, 7u);
            EXPECT_EQ(Got[0].back().Routine, "main");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Hostile, ::testing::ValuesIn(Hostiles()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace
} // namespace quarnel::test
