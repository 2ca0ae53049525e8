// SPDX-License-Identifier: MIT
// The library inside the test process itself: install, write-now and their errors.
#include "tools.h"

#include <quarnel/crash.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <sstream>
#include <vector>

namespace quarnel::test {
namespace {

// Checks return values, errno, the files written and the thread's alternate signal stack after
// direct calls to the library. The report's first address is read back from disk and looked up in
// this very executable, so the line found can be compared with the source line of the call. The
// installed path, the current folder and the signal stack belong to the process or thread and
// outlast a test, so each test that writes a report installs its own path first.
std::string SelfPath() {
    char Path[PATH_MAX];
    ssize_t Length = ::readlink("/proc/self/exe", Path, sizeof Path);
    return Length > 0 ? std::string(Path, static_cast<std::size_t>(Length)) : "";
}

// The first address of the report at Path, or 0.
std::uint64_t FirstAddress(const std::string& Path) {
    std::ifstream In(Path);
    std::string Header, First;
    // Zero stands for a missing file, another header or a report without addresses, so the caller
    // must rule it out before using the result.
    if (!std::getline(In, Header) || Header != "Addr:" || !std::getline(In, First)) return 0;
    return std::stoull(First, nullptr, 16);
}

TEST(WriteNow, TheFirstFrameIsTheCallAndTheLatestPathIsUsed) {
    TTempDir Dir;
    ASSERT_EQ(quarnel_crash_install(Dir.File("first.ERR").c_str()), 0) << std::strerror(errno);
    // Installing again from the same module replaces its path; a relative one is taken from the
    // current folder at the time.
    ASSERT_EQ(::chdir(Dir.Path().c_str()), 0);
    ASSERT_EQ(quarnel_crash_install("second.ERR"), 0) << std::strerror(errno);
    // Leaving the folder before the write shows that the relative path was resolved at install.
    ASSERT_EQ(::chdir("/"), 0);

    // The call must stay on the line right after this one, or the expected line number is wrong.
    const unsigned CallLine = __LINE__ + 1;
    int Written = quarnel_crash_write_now();
    ASSERT_EQ(Written, 1) << std::strerror(errno);
    EXPECT_EQ(FolderEntries(Dir.Path()), std::vector<std::string>{"second.ERR"});

    std::uint64_t First = FirstAddress(Dir.File("second.ERR"));
    ASSERT_NE(First, 0u);
    // The reported address is where the call returns to, which may already belong to the next
    // line; one byte less lies inside the call instruction.
    std::vector<std::vector<TFrame>> Truth = Addr2Line(SelfPath(), {First - 1}, false);
    ASSERT_EQ(Truth.size(), 1u);
    ASSERT_FALSE(Truth[0].empty());
    EXPECT_EQ(Truth[0].front().Line, std::to_string(CallLine));
    EXPECT_NE(Truth[0].front().File.find("write_now_test.cpp"), std::string::npos);
}

TEST(WriteNow, AnUnwritablePathIsAnError) {
    TTempDir Dir;
    // Install succeeds although the folder is missing, and the error appears only when the report
    // is written.
    ASSERT_EQ(quarnel_crash_install(Dir.File("missing/report.ERR").c_str()), 0);
    errno = 0;
    EXPECT_EQ(quarnel_crash_write_now(), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(FolderEntries(Dir.Path()), std::vector<std::string>{});
}

TEST(Install, RefusesAnEmptyPath) {
    errno = 0;
    EXPECT_EQ(quarnel_crash_install(""), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(ArmThread, KeepsTheStackTheThreadHas) {
    ASSERT_EQ(quarnel_crash_arm_thread(), 0);
    stack_t First;
    ASSERT_EQ(::sigaltstack(nullptr, &First), 0);
    EXPECT_FALSE(First.ss_flags & SS_DISABLE);
    ASSERT_EQ(quarnel_crash_arm_thread(), 0);
    stack_t Second;
    ASSERT_EQ(::sigaltstack(nullptr, &Second), 0);
    EXPECT_EQ(Second.ss_sp, First.ss_sp);
}

// A stack the program gave the thread is kept when the handler fits on it, replaced when not.
TEST(ArmThread, ReplacesAStackTooSmallForTheHandler) {
    struct TStackCase {
        std::size_t Size;
        bool Kept;
    };
    for (TStackCase Case :
         {TStackCase{4096, false}, {8192, false}, {std::size_t{256} * 1024, true}}) {
        SCOPED_TRACE(Case.Size);
        std::vector<char> Own(Case.Size);
        stack_t Given{};
        Given.ss_sp = Own.data();
        Given.ss_size = Own.size();
        stack_t Before{};
        ASSERT_EQ(::sigaltstack(&Given, &Before), 0);
        ASSERT_EQ(quarnel_crash_arm_thread(), 0);
        stack_t Now{};
        ASSERT_EQ(::sigaltstack(nullptr, &Now), 0);
        EXPECT_EQ(Now.ss_sp == Own.data(), Case.Kept);
        EXPECT_GE(Now.ss_size, Case.Kept ? Case.Size : std::size_t{16384});
        // Own is freed at the end of each pass, so the earlier stack is put back first; otherwise
        // a kept 262144-byte stack would stay registered after its memory is gone.
        ASSERT_EQ(::sigaltstack(&Before, nullptr), 0);
    }
}

TEST(Version, IsTheProjectVersion) {
    EXPECT_STREQ(quarnel_crash_version(), "1.0");
}

} // namespace
} // namespace quarnel::test
