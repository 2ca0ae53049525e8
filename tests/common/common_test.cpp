// Tests of ShortText's cut at 255 bytes, the pending I/O error as the console writer sees it,
// and the report of a fatal run-time error.
#include "quarnel/console.h"
#include "quarnel/ioerror.h"
#include "quarnel/memory.h"
#include "quarnel/source.h"
#include "quarnel/text.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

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
        if (Allowed-- <= 0) return 28; // ENOSPC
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
    EXPECT_EQ(TakeIoError(), 28);
    EXPECT_FALSE(IoErrorPending());
    // Taking the error does not bring the output back: what follows would stand in the place
    // of what was lost.
    WriteConsole("four");
    EXPECT_EQ(ConsoleError(), 28);
    SetConsoleSink(nullptr);
    EXPECT_EQ(ConsoleError(), 0) << "a new sink starts without a failure";
    EXPECT_EQ(Sink.Written, "one");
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
