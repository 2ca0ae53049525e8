// SPDX-License-Identifier: MIT
// Tests of the support component: each helper at its bounds and on the files it must refuse.
#include "quarnel/support.h"

#include "support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace quarnel::support {
namespace {

// ---- LEB128

struct TLebCase {
    const char* What;
    std::vector<unsigned char> Bytes;
    // The width of the number to be read. It bounds the count of bytes as well as the value: 32
    // bits take 5 bytes at most, 64 bits take 10.
    unsigned Bits;
    bool Taken;
    std::uint64_t Value;  // where taken
    std::size_t Consumed; // where taken
};

// Each byte gives seven bits, lowest group first, and a set top bit says that another byte
// follows: 80 01 is 0 + (1 << 7) = 128. For 32 bits the 5th byte starts at bit 28, so 0F is the
// most it can hold and 10 would set bit 32. For 64 bits the 10th byte starts at bit 63, which
// leaves room for 01 only.
TEST(Leb128, TakesWhatItsBitsHoldAndRefusesAByteOrAValueMore) {
    // Padding is accepted as long as the number stays within its bytes: zero in 5 bytes is read,
    // while zero in 6 is refused for 32 bits although its value would fit.
    const TLebCase Cases[] = {
        {"zero", {0x00}, 32, true, 0, 1},
        {"one byte", {0x7F}, 32, true, 127, 1},
        {"two bytes", {0x80, 0x01}, 32, true, 128, 2},
        {"the largest 32-bit value in 5 bytes",
         {0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
         32,
         true,
         0xFFFFFFFFu,
         5},
        {"zero padded to 5 bytes", {0x80, 0x80, 0x80, 0x80, 0x00}, 32, true, 0, 5},
        {"a 5th byte past 32 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, 32, false, 0, 0},
        {"a 6th byte for 32 bits", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 32, false, 0, 0},
        {"a 7th byte for 32 bits", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 32, false, 0, 0},
        {"a value of 33 bits in 5 bytes", {0x80, 0x80, 0x80, 0x80, 0x20}, 32, false, 0, 0},
        {"cut after a continued byte", {0x80}, 32, false, 0, 0},
        {"no bytes", {}, 32, false, 0, 0},
        {"the largest 64-bit value in 10 bytes",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
         64,
         true,
         UINT64_MAX,
         10},
        {"a 10th byte past 64 bits",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
         64,
         false,
         0,
         0},
        {"an 11th byte for 64 bits",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
         64,
         false,
         0,
         0},
        {"a 32-bit reader stops at the number's end", {0x05, 0xFF}, 32, true, 5, 1},
    };
    for (const TLebCase& Case : Cases) {
        const unsigned char* Start = Case.Bytes.data();
        // The reader moves At itself, so Start is kept to measure how far it went.
        const unsigned char* At = Start;
        // No row expects this value, so a refused read that stored something all the same shows up
        // below.
        std::uint64_t Value = 12345;
        const bool Taken = ReadUleb128(At, Start + Case.Bytes.size(), Case.Bits, Value);
        EXPECT_EQ(Taken, Case.Taken) << Case.What;
        if (Taken) {
            EXPECT_EQ(Value, Case.Value) << Case.What;
            EXPECT_EQ(static_cast<std::size_t>(At - Start), Case.Consumed) << Case.What;
        } else {
            EXPECT_EQ(At, Start) << Case.What << ": a refused number moves nothing";
            EXPECT_EQ(Value, 12345u) << Case.What;
        }
    }
}

// The values sit on both sides of the places where the encoding grows: 127 is the last to fit one
// byte and 128 the first to need two, and 1 << 32 is the first that a 32-bit reader can't hold.
TEST(Leb128, WhatTheWriterWritesTheReaderGivesBack) {
    for (const std::uint64_t Value :
         {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{128}, std::uint64_t{0xFFFFFFFFu},
          std::uint64_t{1} << 32, std::uint64_t{1} << 63, UINT64_MAX}) {
        std::string Bytes;
        AppendUleb128(Bytes, Value);
        const auto* Start = reinterpret_cast<const unsigned char*>(Bytes.data());
        const unsigned char* At = Start;
        std::uint64_t Back = 0;
        ASSERT_TRUE(ReadUleb128(At, Start + Bytes.size(), 64, Back)) << Value;
        EXPECT_EQ(Back, Value);
        EXPECT_EQ(At, Start + Bytes.size());
        // The first read left At at the end of the bytes; without this the second would see an
        // empty range and fail for every value.
        At = Start;
        // The same bytes with a limit of 32 bits must be taken exactly when the value fits:
        // 0xFFFFFFFF is, 1 << 32 is not. Back is not looked at after this.
        EXPECT_EQ(ReadUleb128(At, Start + Bytes.size(), 32, Back), Value <= 0xFFFFFFFFu) << Value;
    }
}

// Skipping needs neither a width nor a sign, since the end of a number shows in the top bits
// alone. Ten bytes are the bound because 64 bits in groups of seven fill nine groups and one bit
// of a tenth.
TEST(Leb128, SkipsNumbersOfEitherSignUpToTenBytes) {
    const struct {
        const char* What;
        std::vector<unsigned char> Bytes;
        bool Skipped;
    } Cases[] = {
        {"one byte", {0x7F}, true},
        {"-1 as the longest signed form",
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
         true},
        {"an 11th byte", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false},
        {"cut", {0x80, 0x80}, false},
    };
    for (const auto& Case : Cases) {
        const unsigned char* At = Case.Bytes.data();
        EXPECT_EQ(SkipLeb128(At, Case.Bytes.data() + Case.Bytes.size()), Case.Skipped) << Case.What;
        // Each row that is skipped holds one number and nothing behind it, so success must leave
        // At at the end of the row; a failure must leave it where it was.
        EXPECT_EQ(At, Case.Skipped ? Case.Bytes.data() + Case.Bytes.size() : Case.Bytes.data())
            << Case.What;
    }
}

// ---- UTF-8

TEST(Utf8, TakesShortestFormsUpToU10FFFFAndNothingElse) {
    // The rows go in neighbours around each limit. C2 80 is (2 << 6) + 0 = 0x80, the first value
    // that needs two bytes; C1 BF is (1 << 6) + 0x3F = 0x7F, which fits in one, so it is refused
    // as overlong.
    const struct {
        const char* What;
        std::string Text;
        bool Valid;
    } Cases[] = {
        {"empty", "", true},
        {"ASCII", "prog-1.2", true},
        {"U+0080, the first of two bytes", "\xC2\x80", true},
        {"U+07FF", "\xDF\xBF", true},
        {"U+0800, the first of three", "\xE0\xA0\x80", true},
        {"U+D7FF, below the surrogates", "\xED\x9F\xBF", true},
        {"U+E000, above them", "\xEE\x80\x80", true},
        {"U+FFFF", "\xEF\xBF\xBF", true},
        {"U+10000, the first of four", "\xF0\x90\x80\x80", true},
        {"U+10FFFF, the last", "\xF4\x8F\xBF\xBF", true},
        {"overlong NUL", "\xC0\x80", false},
        {"overlong U+007F", "\xC1\xBF", false},
        {"overlong U+07FF in three", "\xE0\x9F\xBF", false},
        {"overlong U+FFFF in four", "\xF0\x8F\xBF\xBF", false},
        {"the first surrogate", "\xED\xA0\x80", false},
        {"the last surrogate", "\xED\xBF\xBF", false},
        {"U+110000", "\xF4\x90\x80\x80", false},
        {"a lead byte past F4", "\xF5\x80\x80\x80", false},
        {"a lone continuation byte", "a\x80", false},
        {"a sequence cut at the end", "\xE2\x82", false},
        {"a continuation that is none", "\xC3\x28", false},
        {"byte FF", "\xFF", false},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(IsValidUtf8(Case.Text), Case.Valid) << Case.What;
}

// ---- Build-ID text and hexadecimal

TEST(BuildIdText, IsLowerCaseHexOfEvenLengthFrom2To128Digits) {
    // Two functions judge each text, and they differ on capitals: "AB" decodes to one byte but
    // isn't the written form. A decoded length of 0 means that the text was refused.
    const struct {
        std::string Text;
        bool Written; // IsBuildIdText
        std::size_t Decoded;
    } Cases[] = {
        {"ab", true, 1},   {std::string(128, 'f'), true, 64},
        {"", false, 0},    {"a", false, 0},
        {"abc", false, 0}, {std::string(130, '0'), false, 0},
        {"AB", false, 1}, // read in either case, written in lower case only
        {"0g", false, 0},  {"12 4", false, 0},
    };
    for (const auto& Case : Cases) {
        EXPECT_EQ(IsBuildIdText(Case.Text), Case.Written) << Case.Text;
        // 128 digits fill 64 bytes. The row of 130 would need 65, so it has to be turned down by
        // its length.
        unsigned char Bytes[MaxBuildIdBytes];
        EXPECT_EQ(DecodeBuildId(Case.Text, Bytes), Case.Decoded) << Case.Text;
    }
    unsigned char Bytes[MaxBuildIdBytes];
    // The digits go in with mixed case and come back in lower case. The length is asserted because
    // the next check reads three bytes of the array.
    ASSERT_EQ(DecodeBuildId("00fF1a", Bytes), 3u);
    EXPECT_EQ(LowerHex(Bytes, 3), "00ff1a");
}

TEST(Hex, WritesLowerCasePairsAndUpperCaseAddressesOfAtLeastEightDigits) {
    const unsigned char Bytes[] = {0x00, 0x9a, 0xff};
    EXPECT_EQ(LowerHex(Bytes, 3), "009aff");
    EXPECT_EQ(LowerHex(Bytes, 0), "");
    // Two characters for each of the three bytes and no room for a terminating null: PutLowerHex
    // must not write one, and the text's end is known only from the pointer it returns.
    char Out[6];
    EXPECT_EQ(PutLowerHex(Bytes, 3, Out), Out + 6);
    EXPECT_EQ(std::string(Out, 6), "009aff");
    EXPECT_EQ(UpperHex8(0), "00000000");
    // Five digits are filled up to eight with zeros in front.
    EXPECT_EQ(UpperHex8(0x417E3), "000417E3");
    EXPECT_EQ(UpperHex8(0xFFFFFFFFu), "FFFFFFFF");
    // Room for the 16 digits of a full 64-bit value. In the checks below PutUpperHex fills the
    // array while the string's arguments are evaluated, so the digits are there when the string is
    // built.
    char Digits[16];
    EXPECT_EQ(std::string(Digits, PutUpperHex(0x1234ABCD9u, 8, Digits)), "234ABCD9")
        << "the lowest digits";
    EXPECT_EQ(std::string(Digits, PutUpperHex(UINT64_MAX, 16, Digits)), std::string(16, 'F'));
    EXPECT_EQ(std::string(Digits, PutUpperHex(0x1B, 2, Digits)), "1B");
    EXPECT_EQ(HexDigitValue('F'), 15u);
    // 16 is one more than the largest digit's value, so it can stand for "not a digit" without
    // being mistaken for one.
    EXPECT_EQ(HexDigitValue('g'), 16u);
}

// ---- Paths

TEST(Paths, LastComponentAndFileIdentity) {
    EXPECT_EQ(LastComponent("/usr/lib/libc.so.6"), "libc.so.6");
    EXPECT_EQ(LastComponent("prog"), "prog");
    // What counts is the text after the last slash, so a path that ends in one has an empty last
    // component.
    EXPECT_EQ(LastComponent("dir/"), "");
    EXPECT_EQ(Absolute("/a/b"), "/a/b");
    // The current folder differs from run to run, so only the two ends of the result are checked:
    // a slash in front and the given name behind.
    EXPECT_EQ(Absolute("b").back(), 'b');
    EXPECT_EQ(Absolute("b").front(), '/');

    test::TTempDir Dir;
    Dir.Write("one", "1");
    Dir.Write("two", "1");
    // A hard link is a second name for the same inode, so the paths differ while the file is one.
    ASSERT_EQ(::link(Dir.File("one").c_str(), Dir.File("linked").c_str()), 0);
    EXPECT_TRUE(SameFile(Dir.File("one"), Dir.File("linked")));
    EXPECT_FALSE(SameFile(Dir.File("one"), Dir.File("two"))) << "the same bytes, two files";
    // A path that leads to no file has no identity, so it isn't even the same file as itself.
    EXPECT_FALSE(SameFile(Dir.File("missing"), Dir.File("missing")));
    EXPECT_FALSE(FileIdOf(Dir.File("missing")).has_value());
}

// ---- Opening files

// Makes a socket node at Path; false when it can't be made.
bool MakeSocket(const std::string& Path) {
    const int Fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un Address = {};
    Address.sun_family = AF_UNIX;
    // The path goes into an array of fixed size together with its terminating null, so a path
    // exactly as long as the array is already too long.
    if (Fd < 0 || Path.size() >= sizeof Address.sun_path) return false;
    std::memcpy(Address.sun_path, Path.c_str(), Path.size() + 1);
    // Binding is what creates the node in the file system. It stays there after the descriptor is
    // closed, with nobody listening on it.
    const bool Made = ::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) == 0;
    ::close(Fd);
    return Made;
}

// Nothing ever opens the other end of the fifo here, so an open that waited for a writer would
// hang the test instead of failing it.
TEST(OpenFile, RefusesWhatIsNotRegularWithoutWaiting) {
    test::TTempDir Dir;
    Dir.Write("file", "bytes");
    ASSERT_EQ(::mkfifo(Dir.File("fifo").c_str(), 0600), 0);
    ASSERT_TRUE(MakeSocket(Dir.File("socket")));
    const struct {
        std::string Name;
        TOpenFailure Failure;
        // The errno of a failed open, and 0 where the open worked but the type was refused. A
        // socket can't be opened by path at all: the open fails with ENXIO, and OpenRegular still
        // has to word that as a file of the wrong type.
        int Error;
        std::string Message; // of OpenRegular
    } Cases[] = {
        {"file", TOpenFailure::None, 0, ""},
        {"", TOpenFailure::Folder, 0, "can't read it: it is a folder"},
        {"fifo", TOpenFailure::NotRegular, 0, "can't read it: it is not a regular file"},
        {"socket", TOpenFailure::Open, ENXIO, "can't read it: it is not a regular file"},
        {"missing", TOpenFailure::Open, ENOENT, "can't open it: No such file or directory"},
    };
    for (const auto& Case : Cases) {
        const std::string Path = Dir.File(Case.Name);
        const TOpened Opened = OpenFile(Path.c_str(), TOpenAs::Regular);
        EXPECT_EQ(Opened.Failure, Case.Failure) << Case.Name;
        EXPECT_EQ(Opened.Error, Case.Error) << Case.Name;
        // A descriptor comes back only on success, so after a refusal the caller has nothing to
        // close.
        EXPECT_EQ(Opened.Fd >= 0, Case.Failure == TOpenFailure::None) << Case.Name;
        if (Opened.Fd >= 0) {
            // Any flag that kept the open from waiting must be gone from the descriptor by the
            // time the caller gets it.
            EXPECT_EQ(::fcntl(Opened.Fd, F_GETFL) & O_NONBLOCK, 0) << "reads wait as ever";
            EXPECT_EQ(Opened.Status.st_size, 5);
            ::close(Opened.Fd);
        }
        const TExpected<TFile> File = OpenRegular(Path);
        // Success counts as an empty message, so one comparison covers both outcomes.
        EXPECT_EQ(File ? "" : Explain(File.Error()), Case.Message) << Case.Name;
        if (File) {
            EXPECT_EQ(File->Size(), 5u);
        }
    }
}

TEST(ReadInput, MapsAFileReadsAPipeAndRefusesAFolderOrASocket) {
    test::TTempDir Dir;
    Dir.Write("file", "mapped bytes");
    ASSERT_TRUE(MakeSocket(Dir.File("socket")));
    const TExpected<TInputBytes> File = ReadInput(Dir.File("file"), "input");
    ASSERT_TRUE(File) << Describe(File.Error());
    EXPECT_TRUE(File->IsMapped);
    EXPECT_EQ(File->Bytes(), "mapped bytes");

    ASSERT_EQ(::mkfifo(Dir.File("fifo").c_str(), 0600), 0);
    // Opening a fifo waits until its other end is opened too, so the writer has to be a process of
    // its own.
    const pid_t Writer = ::fork();
    ASSERT_GE(Writer, 0);
    // The child leaves through _exit, which runs no destructors: Dir's would remove the folder
    // while the parent still uses it.
    if (Writer == 0) {
        const int Fd = ::open(Dir.File("fifo").c_str(), O_WRONLY);
        const bool Wrote = Fd >= 0 && ::write(Fd, "piped", 5) == 5;
        ::_exit(Wrote ? 0 : 1);
    }
    // This comes before waitpid, because the child can't get past its open until the fifo has a
    // reader. The child's exit closes the writing end, which gives the reader its end of file.
    const TExpected<TInputBytes> Piped = ReadInput(Dir.File("fifo"), "input");
    int Status = 0;
    ASSERT_EQ(::waitpid(Writer, &Status, 0), Writer);
    ASSERT_TRUE(Piped) << Describe(Piped.Error());
    EXPECT_FALSE(Piped->IsMapped);
    EXPECT_EQ(Piped->Bytes(), "piped");

    const struct {
        std::string Path;
        std::string Message;
    } Refused[] = {
        {Dir.Path(), "input: can't read it: it is a folder"},
        {Dir.File("socket"), "input: can't read it: it is not a regular file or a pipe"},
        {Dir.File("missing"), "input: can't open it: No such file or directory"},
    };
    for (const auto& Case : Refused) {
        const TExpected<TInputBytes> Input = ReadInput(Case.Path, "input");
        // Describe puts the name given to ReadInput in front of the reason, while Explain in the
        // test above gives the reason alone.
        EXPECT_EQ(Input ? "read" : Describe(Input.Error()), Case.Message);
    }
}

// ---- The SIGBUS guard

// A file of two pages mapped shared, then cut to nothing: its second page faults when read.
class TCutFile {
  public:
    // The order matters: the bytes must be there when the file is mapped, and the cut must come
    // after, so that the mapping keeps its length with no file behind it. The mapping outlives the
    // descriptor.
    explicit TCutFile(const test::TTempDir& Dir, const char* Name) {
        const std::size_t Page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // With pages of 4096 bytes this is 8192, and Touch reads the byte at 8191.
        Length = 2 * Page;
        Dir.Write(Name, std::string(Length, 'x'));
        // Open for writing as well, since ftruncate needs that; the mapping itself only reads.
        const int Fd = ::open(Dir.File(Name).c_str(), O_RDWR);
        Bytes = static_cast<const volatile char*>(
            ::mmap(nullptr, Length, PROT_READ, MAP_SHARED, Fd, 0));
        EXPECT_EQ(::ftruncate(Fd, 0), 0);
        ::close(Fd);
    }
    ~TCutFile() { ::munmap(const_cast<char*>(Bytes), Length); }
    // Reads a byte of the second page, which is gone.
    char Touch() const { return Bytes[Length - 1]; }
    const void* Start() const { return const_cast<const char*>(Bytes); }
    std::size_t Size() const { return Length; }

  private:
    // Volatile because the tests drop what Touch returns: the read has to take place all the same,
    // or no fault would come.
    const volatile char* Bytes = nullptr;
    std::size_t Length = 0;
};

TEST(BusGuardDeathTest, ACutFileEndsTheRunWithItsMessageAndStatus1) {
    test::TTempDir Dir;
    const TCutFile Cut(Dir, "cut");
    // The block runs in a child process, so the fault ends the child and the test goes on. The
    // anchors in the pattern make the message the whole of standard error, with nothing before or
    // after it.
    EXPECT_EXIT(
        {
            const TBusGuard Guard("tool: cut: can't read it: it changed while it was read\n");
            Cut.Touch();
        },
        ::testing::ExitedWithCode(1), "^tool: cut: can't read it: it changed while it was read\n$");
}

TEST(BusGuardDeathTest, AnInnerGuardGivesTheOuterOneItsMessageBack) {
    test::TTempDir Dir;
    const TCutFile Cut(Dir, "cut");
    // Inner is gone at its closing brace, before the read. Its end must put back Outer's message,
    // not merely drop its own.
    EXPECT_EXIT(
        {
            const TBusGuard Outer("outer\n");
            { const TBusGuard Inner("inner\n"); }
            Cut.Touch();
        },
        ::testing::ExitedWithCode(1), "^outer\n$");
}

TEST(BusGuardDeathTest, OutsideAGuardSigbusStaysSigbus) {
    test::TTempDir Dir;
    const TCutFile Cut(Dir, "cut");
    // The guard has ended before the read, so the action it found, here the default one, must be
    // back: the child dies of the signal instead of exiting with status 1.
    EXPECT_EXIT(
        {
            // The default before the guard (a sanitizer's run has a handler of its own there).
            ::signal(SIGBUS, SIG_DFL);
            { const TBusGuard Gone("gone\n"); }
            Cut.Touch();
        },
        ::testing::KilledBySignal(SIGBUS), "");
}

TEST(BusGuardDeathTest, MappedReadsAreGuardedOnlyOnTheirRange) {
    test::TTempDir Dir;
    const TCutFile Watched(Dir, "watched");
    const TCutFile Other(Dir, "other");
    // GuardMappedReads gives the message and GuardRange the addresses it holds for. Each of the
    // three blocks has a child of its own, so no guard carries over to the next.
    EXPECT_EXIT(
        {
            GuardMappedReads("quarnel: can't read m.MPP: it changed while in use\r\n");
            GuardRange(Watched.Start(), Watched.Size());
            Watched.Touch();
        },
        ::testing::ExitedWithCode(1), "^quarnel: can't read m.MPP: it changed while in use\r\n$");
    // Other is a separate mapping outside the guarded range, so its fault must end the child as a
    // plain SIGBUS although a message is set.
    EXPECT_EXIT(
        {
            GuardMappedReads("guarded\n");
            GuardRange(Watched.Start(), Watched.Size());
            Other.Touch();
        },
        ::testing::KilledBySignal(SIGBUS), "");
    // A range is taken back by its start address alone. The same read that gave the message in the
    // first block is then a plain SIGBUS.
    EXPECT_EXIT(
        {
            GuardMappedReads("guarded\n");
            GuardRange(Watched.Start(), Watched.Size());
            UnguardRange(Watched.Start());
            Watched.Touch();
        },
        ::testing::KilledBySignal(SIGBUS), "");
}

} // namespace
} // namespace quarnel::support
