// SPDX-License-Identifier: MIT
// How quarnel-mkmap reads debug information: its steps over entries against libdw's, and threads.
#include "mkmap/form.h"
#include "quarnel/mapfile.h"
#include "quarnel/mkmap.h"
#include "tools.h"

#include <gtest/gtest.h>

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <grp.h>
#include <libelf.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quarnel::test {
namespace {

// The programs of gcc and clang at -O0 and -O2 in DWARF 4 and 5, whole and with split DWARF
// (whose split units hold the forms of .dwo files: strx, addrx, rnglistx, loclistx).
std::vector<std::string> Programs() {
    std::vector<std::string> Paths;
    for (const char* Name :
         {"gcc-c-O0", "gcc-cxx-O2-nopie", "gcc-c-O2-dwarf5", "gcc-cxx-O0-dwarf5",
          "inline-gcc-cxx-O2-dwarf5", "split-gcc-c-O2/split", "split-gcc-c-O2-dwarf4/split",
          "split-gcc-cxx-O2/split", "clang-c-O0", "clang-cxx-O2", "inline-clang-c-O2-dwarf5",
          "split-clang-c-O0/split", "split-clang-cxx-O2/split"})
        Paths.push_back(std::string(SAMPLE_OUT) + "/" + Name);
    return Paths;
}

bool Exists(const std::string& Path) {
    return ::access(Path.c_str(), R_OK) == 0;
}

int NoteForm(Dwarf_Attribute* Attribute, void* Forms) {
    static_cast<std::set<unsigned>*>(Forms)->insert(Attribute->form);
    return DWARF_CB_OK;
}

// Walks every entry of every unit of Debug (a skeleton's split unit in its place) with libdw, and
// checks that the forms' step over each ends where libdw's next entry begins: its first child,
// else its sibling, else the null entry that closes its siblings. The forms seen go into Forms.
void ExpectTheStepsOfLibdw(Dwarf* Debug, const std::string& Program, std::set<unsigned>& Forms,
                           std::size_t& Entries) {
    Dwarf_CU* Unit = nullptr;
    for (;;) {
        Dwarf_CU* Next = nullptr;
        Dwarf_Die UnitDie, SplitDie;
        std::uint8_t Type = 0;
        const int Got = dwarf_get_units(Debug, Unit, &Next, nullptr, &Type, &UnitDie, &SplitDie);
        if (Got == 1) return;
        ASSERT_EQ(Got, 0) << Program << ": " << dwarf_errmsg(-1);
        Unit = Next;
        std::vector<Dwarf_Die> Pending{Type == DW_UT_skeleton ? SplitDie : UnitDie};
        ASSERT_NE(Pending.back().addr, nullptr) << Program << ": a split unit is not found";
        mkmap::TUnitShape Shape{};
        ASSERT_TRUE(mkmap::UnitShapeOf(&Pending.back(), Shape)) << Program;
        while (!Pending.empty()) {
            Dwarf_Die Die = Pending.back();
            Pending.pop_back();
            ++Entries;
            ASSERT_EQ(dwarf_getattrs(&Die, NoteForm, &Forms, 0), 1);
            const auto* At = static_cast<const unsigned char*>(Die.addr);
            const unsigned char* End = mkmap::EntryEnd(&Die, At, Shape);
            ASSERT_NE(End, nullptr)
                << Program << ": no step over the entry at " << dwarf_dieoffset(&Die);
            Dwarf_Die Child, Sibling;
            const int Children = dwarf_child(&Die, &Child);
            const int Siblings = dwarf_siblingof(&Die, &Sibling);
            ASSERT_GE(Children, 0);
            ASSERT_GE(Siblings, 0);
            if (Siblings == 0) Pending.push_back(Sibling);
            if (Children == 0) {
                EXPECT_EQ(End, Child.addr) << Program << " at " << dwarf_dieoffset(&Die);
                Pending.push_back(Child);
            } else if (Siblings == 0 && !dwarf_hasattr(&Die, DW_AT_sibling) &&
                       dwarf_haschildren(&Die) == 0) {
                EXPECT_EQ(End, Sibling.addr) << Program << " at " << dwarf_dieoffset(&Die);
            } else if (Siblings != 0 && dwarf_haschildren(&Die) == 0) {
                ASSERT_LT(End, Shape.Limit);
                EXPECT_EQ(*End, 0) << Program << " at " << dwarf_dieoffset(&Die);
            }
        }
    }
}

TEST(FormSteps, EndWhereLibdwFindsTheNextEntryInEveryFormOfGccAndClang) {
    std::set<unsigned> Forms;
    std::size_t Entries = 0, Checked = 0;
    for (const std::string& Program : Programs()) {
        if (!Exists(Program)) continue; // clang's samples, when there is no clang
        SCOPED_TRACE(Program);
        const int Fd = ::open(Program.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(Fd, 0);
        elf_version(EV_CURRENT);
        Elf* File = elf_begin(Fd, ELF_C_READ, nullptr);
        ASSERT_NE(File, nullptr);
        Dwarf* Debug = dwarf_begin_elf(File, DWARF_C_READ, nullptr);
        ASSERT_NE(Debug, nullptr) << dwarf_errmsg(-1);
        ExpectTheStepsOfLibdw(Debug, Program, Forms, Entries);
        dwarf_end(Debug);
        elf_end(File);
        ::close(Fd);
        ++Checked;
    }
    EXPECT_GE(Checked, 8u);
    EXPECT_GT(Entries, 1000u);
    // What both compilers emit in DWARF 4 and 5, whole and split: each was stepped over above.
    for (unsigned Form :
         {DW_FORM_addr, DW_FORM_data1, DW_FORM_data2, DW_FORM_data4, DW_FORM_data8, DW_FORM_sdata,
          DW_FORM_udata, DW_FORM_string, DW_FORM_strp, DW_FORM_line_strp, DW_FORM_strx1,
          DW_FORM_addrx, DW_FORM_ref4, DW_FORM_sec_offset, DW_FORM_exprloc, DW_FORM_flag_present,
          DW_FORM_implicit_const})
        EXPECT_EQ(Forms.count(Form), 1u) << "form 0x" << std::hex << Form;
}

// The map of a walk that steps by libdw alone is the map of the forms' steps, byte for byte, in
// every inline mode; so a form that sends the walk to libdw changes nothing but its speed.
TEST(FormSteps, LibdwAloneGivesTheSameMap) {
    for (const std::string& Program : Programs()) {
        if (!Exists(Program)) continue;
        for (mkmap::TInlines Inlines :
             {mkmap::TInlines::Inner, mkmap::TInlines::Outer, mkmap::TInlines::Chain}) {
            std::string Maps[2], Chains[2];
            std::uint64_t Visited[2] = {0, 0};
            for (int K = 0; K < 2; ++K) {
                mkmap::TReadOptions Options;
                Options.Inlines = Inlines;
                Options.Step = K == 0 ? mkmap::TStep::Forms : mkmap::TStep::LibdwOnly;
                TExpected<mkmap::TProgramCode> Code = mkmap::ReadProgram(Program, Options);
                ASSERT_TRUE(Code) << Program << ": " << Describe(Code.Error());
                TExpected<TMapContent> Map = mkmap::BuildMapContent(
                    *Code, Inlines == mkmap::TInlines::Chain ? &Chains[K] : nullptr);
                ASSERT_TRUE(Map) << Program;
                Maps[K] = EncodeMapFile(*Map);
                Visited[K] = Code->EntriesVisited;
                // The forms' steps know every form the compilers write: libdw steps over none.
                if (K == 0) {
                    EXPECT_EQ(Code->SteppedByLibdw, 0u) << Program;
                }
            }
            EXPECT_TRUE(Maps[0] == Maps[1])
                << Program << ": " << Maps[0].size() << " bytes against " << Maps[1].size();
            EXPECT_TRUE(Chains[0] == Chains[1]) << Program;
            EXPECT_EQ(Visited[0], Visited[1]) << Program;
        }
    }
}

// Runs quarnel-mkmap with Arguments where it can start no thread but its own: under a limit of
// one process for its user (an unprivileged one when the test runs as root, which the limit
// would not hold).
TRunResult RunWithoutThreads(const std::vector<std::string>& Arguments) {
    TRunOptions Options;
    Options.Program = MKMAP_BINARY;
    Options.Arguments = Arguments;
    // LeakSanitizer checks at exit from a thread of its own, which the limit refuses; the
    // sanitizer build's leak check of this one run is given up for the limit.
    const char* Sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string NoLeakCheck =
        (Sanitizer != nullptr ? std::string(Sanitizer) + ":" : std::string()) + "detect_leaks=0";
    Options.BeforeExec = [&NoLeakCheck] {
        constexpr unsigned Nobody = 65534;
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(Nobody) != 0 || ::setuid(Nobody) != 0))
            ::_exit(125);
        ::setenv("ASAN_OPTIONS", NoLeakCheck.c_str(), 1);
        const struct rlimit One = {1, 1};
        if (::setrlimit(RLIMIT_NPROC, &One) != 0) ::_exit(125);
        ::alarm(60);
    };
    return Run(Options);
}

// Where threads can't be started, the map is made on the threads there are, and it is the same.
TEST(Threads, NoneToBeHadGiveTheSameMapOnOne) {
    const std::string Program = SAMPLE_OUT "/gcc-cxx-O2-nopie"; // three units
    TTempDir Dir;
    // A folder the unprivileged user may write, and a program it may read.
    ASSERT_EQ(::chmod(Dir.Path().c_str(), 0777), 0);
    Dir.Write("prog", FileBytes(Program));
    ASSERT_EQ(::chmod(Dir.File("prog").c_str(), 0755), 0);
    const TRunResult One =
        RunMakeMap({"--inlines=chain", "-j", "1", Dir.File("prog"), Dir.File("one.MPP")});
    ASSERT_EQ(One.Status, 0) << One.Err;

    struct TCase {
        const char* Name;
        std::vector<std::string> Options;
    };
    for (const TCase& Case : {TCase{"by default", {}}, TCase{"-j 4", {"-j", "4"}}}) {
        SCOPED_TRACE(Case.Name);
        std::vector<std::string> Arguments = Case.Options;
        Arguments.insert(Arguments.end(),
                         {"--inlines=chain", Dir.File("prog"), Dir.File("few.MPP")});
        const TRunResult Made = RunWithoutThreads(Arguments);
        ASSERT_EQ(Made.Signal, 0) << Made.Err;
        ASSERT_EQ(Made.Status, 0) << Made.Err;
        EXPECT_EQ(Made.Out, "");
        EXPECT_EQ(Made.Err, "");
        EXPECT_TRUE(Dir.Read("few.MPP") == Dir.Read("one.MPP"));
    }
}

} // namespace
} // namespace quarnel::test
