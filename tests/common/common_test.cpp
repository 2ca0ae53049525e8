// SPDX-License-Identifier: MIT
// Tests of ShortText's cut at 255 bytes, the pending I/O error as the console writer sees it,
// and the report of a fatal run-time error.
#include "quarnel/console.h"
#include "quarnel/escape.h"
#include "quarnel/ioerror.h"
#include "quarnel/memory.h"
#include "quarnel/source.h"
#include "quarnel/text.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// Lets a huge allocation fail with null in sanitizer builds, as it does in the plain build.
extern "C" const char* __asan_default_options() {
    return QUARNEL_ASAN_OPTIONS;
}

namespace quarnel {
namespace {

TEST(ShortText, EveryWayOfMakingOneKeepsTheFirst255Bytes) {
    const std::string Long(300, 'x');
    EXPECT_EQ(ShortText(Long).Length(), 255u);
    EXPECT_EQ(Join(ShortText(std::string(250, 'a')), "bcdefgh").View(),
              std::string(250, 'a') + "bcdef");
    EXPECT_EQ(Join(ShortText(std::string(255, 'a')), ".MPP").View(), std::string(255, 'a'));
    ShortText Text("ab");
    Text.Resize(4);
    EXPECT_EQ(Text.View(), std::string("ab\0\0", 4));
}

// Collects what is written, failing every write after the first Allowed ones.
class TFailingSink final : public TByteSink {
  public:
    explicit TFailingSink(int Allowed) : Allowed(Allowed) {}
    int Write(const char* Bytes, std::size_t Count) override {
        if (Allowed-- <= 0) return ENOSPC;
        Written.append(Bytes, Count);
        return 0;
    }
    std::string Written;

  private:
    int Allowed;
};

class ConsoleWriter : public test::TPendingErrorTest {};
class FileOpening : public test::TPendingErrorTest {};

TEST_F(ConsoleWriter, AFailedWriteSilencesEveryLaterWriteAndIsRemembered) {
    TFailingSink Sink(1);
    SetConsoleSink(&Sink);
    WriteConsole("one");
    WriteConsole("two"); // fails, leaving the error pending
    EXPECT_TRUE(IoErrorPending());
    WriteConsole("three"); // not even tried
    SetIoError(5);         // the first error is the one kept
    EXPECT_EQ(TakeIoError(), ENOSPC);
    EXPECT_FALSE(IoErrorPending());
    // Taking the error does not bring the output back: what follows would stand in the place
    // of what was lost.
    WriteConsole("four");
    EXPECT_EQ(ConsoleError(), ENOSPC);
    SetConsoleSink(nullptr);
    EXPECT_EQ(ConsoleError(), 0) << "a new sink starts without a failure";
    EXPECT_EQ(Sink.Written, "one");
}

TEST(OutputLine, WhatWouldPassTheEndIsCutOff) {
    using TLine = TOutputLine<10>;
    struct TCase {
        bool Escaping;
        std::function<void(TLine&)> Fill;
        std::string Expected;
        const char* Reason;
    };
    const std::vector<TCase> Cases = {
        {false, [](TLine& L) { L.Put("abcdef").Put("ghijkl"); }, "abcdefghij", "texts"},
        {false, [](TLine& L) { L.Put("abcdefg").PutDecimal(12345u); }, "abcdefg123",
         "a number keeps its leading digits"},
        {false, [](TLine& L) { L.Put("ab").PutName("\x01\x02\x03\x04\x05\x06\x07\x08\x09"); },
         "ab\x01\x02\x03\x04\x05\x06\x07\x08", "a name to a file or a pipe, as it is"},
        {true, [](TLine& L) { L.Put("ab").PutName("\x01\x02\x03"); }, "ab\\x01\\x02",
         "an escaped name, as far as whole escapes fit"},
        {true, [](TLine& L) { L.Put("abcdefg").PutName("\x01"); }, "abcdefg",
         "no escape is cut in the middle"},
        {true, [](TLine& L) { L.Put("ab").PutName("cde").PutName("\x1b"); }, "abcde\\x1B",
         "what fits is written whole"},
        {true, [](TLine& L) { L.Put("abcdefgh").PutName("\xc3\xa9\xc3\xa9"); }, "abcdefgh\xc3\xa9",
         "nor a character"},
    };
    for (const TCase& Case : Cases) {
        SetNameEscaping(Case.Escaping);
        TLine Line;
        Case.Fill(Line);
        EXPECT_EQ(Line.View(), Case.Expected) << Case.Reason;
    }
    SetNameEscaping(false);
}

TEST(ErrorText, TheSystemsDescriptionOrTheNumber) {
    char Buffer[32];
    EXPECT_EQ(ErrorText(ENOSPC, Buffer), std::strerror(ENOSPC));
    EXPECT_EQ(ErrorText(EFBIG, Buffer), std::strerror(EFBIG));
    EXPECT_EQ(ErrorText(100000, Buffer), "error 100000");
    EXPECT_EQ(ErrorText(-7, Buffer), "error -7");
}

TEST_F(FileOpening, DoesNothingWhileAnErrorIsPending) {
    SetIoError(5);
    EXPECT_EQ(OpenForReading(ShortText("/dev/null"), TOpenKind::TextFile), nullptr);
    EXPECT_EQ(TakeIoError(), 5);
    EXPECT_NE(OpenForReading(ShortText("/dev/null"), TOpenKind::TextFile), nullptr);
}

// The report: the number, the position, a trace whose first line repeats it, an empty line.
// (Not anchored at the start: a sanitizer's allocator may warn before it.)
constexpr const char* TracePattern = "Runtime error %d at \\$([0-9A-F]{8})\r\n"
                                     "  \\$([0-9A-F]{8})\r\n"
                                     "(  \\$[0-9A-F]{8}\r\n){0,9}"
                                     "\r\n$";

std::string Pattern(int Code) {
    char Text[200];
    std::snprintf(Text, sizeof Text, TracePattern, Code);
    return Text;
}

TEST(RunError, ReportsTheNumberAndATraceOnStandardError) {
    EXPECT_EXIT(RunError(RunErrorNegativeCount), ::testing::ExitedWithCode(201), Pattern(201));
}

TEST(AllocateOrDie, ExhaustedMemoryIsRunTimeError203) {
    EXPECT_EXIT(AllocateOrDie(SIZE_MAX / 2), ::testing::ExitedWithCode(203), Pattern(203));
    EXPECT_EXIT(ReallocateOrDie(nullptr, SIZE_MAX / 2), ::testing::ExitedWithCode(203),
                Pattern(203));
}

} // namespace
} // namespace quarnel
