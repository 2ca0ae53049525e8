// SPDX-License-Identifier: MIT
// Shared fixtures of the fault tests: a small map and report with their exact output, and the
// pieces of a child's set-up before it runs quarnel.
#pragma once

#include "support/support.h"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quarnel::test {

// Address-space caps can't be placed on an AddressSanitizer build: its shadow memory alone
// reserves terabytes of address space at start.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool AddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool AddressSanitized = true;
#else
inline constexpr bool AddressSanitized = false;
#endif
#else
inline constexpr bool AddressSanitized = false;
#endif

// Whether runs may have their address space capped. Not under AddressSanitizer, and not where
// QUARNEL_TEST_NO_CAPS is set: a run under valgrind needs far more room than the tool itself.
inline bool CapsAllowed() {
    return !AddressSanitized && std::getenv("QUARNEL_TEST_NO_CAPS") == nullptr;
}

// Whether runs may have their file size limited with SIGXFSZ at its default action. Not where
// QUARNEL_TEST_NO_CAPS is set: valgrind writes files of its own before the tool starts, and the
// limit kills it there.
inline bool FileSizeLimitsAllowed() {
    return std::getenv("QUARNEL_TEST_NO_CAPS") == nullptr;
}

// Routines R0, R1, R2 at 100, 200, 300; records at 100, 110, 200 for lines 10, 11, 20 of main.c.
inline TSimpleMap ExampleMap() {
    TSimpleMap Map;
    Map.Routines = {{"R0", 0x100}, {"R1", 0x200}, {"R2", 0x300}};
    Map.Records = {{0, 10, 0x100}, {0, 11, 0x110}, {0, 20, 0x200}};
    Map.Files = {"main.c"};
    return Map;
}

// Five addresses, and the lines they resolve to over ExampleMap.
inline constexpr std::string_view ExampleReport = "Addr:\n180\n200\n80\n500\n105\n";
inline constexpr std::string_view ExampleResults = "R0\r\nFile: main.c, Line: 20\r\n"
                                                   "R0\r\nFile: main.c, Line: 20\r\n"
                                                   "File: main.c, Line: 10\r\n"
                                                   "R1\r\nFile: main.c, Line: 20\r\n"
                                                   "R0\r\nFile: main.c, Line: 11\r\n";

// Writes EX.MPP and EX.ERR of the example into Dir.
inline void WriteExample(const TTempDir& Dir) {
    Dir.Write("EX.MPP", ExampleMap().Bytes());
    Dir.Write("EX.ERR", ExampleReport);
}

// Sets both the soft and the hard limit of Resource in the child; ends it with status 123 if
// that fails, which no test expects.
inline void LimitOrDie(int Resource, std::uint64_t Value) {
    struct rlimit Limit = {static_cast<rlim_t>(Value), static_cast<rlim_t>(Value)};
    if (::setrlimit(Resource, &Limit) != 0) ::_exit(123);
}

// Writes Text to the file Path; false on any failure.
inline bool WriteSmallFile(const char* Path, const std::string& Text) {
    int Fd = ::open(Path, O_WRONLY);
    if (Fd < 0) return false;
    bool Written = ::write(Fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
    ::close(Fd);
    return Written;
}

// Moves the calling process (single-threaded: a child) into a mount namespace of its own, in
// which mounts are seen by nobody else: as root directly, else inside a user namespace that maps
// the caller's ids to root. False when neither can be had.
inline bool EnterPrivateMounts() {
    const uid_t User = ::getuid();
    const gid_t Group = ::getgid();
    if (::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        if (!WriteSmallFile("/proc/self/setgroups", "deny") ||
            !WriteSmallFile("/proc/self/uid_map", "0 " + std::to_string(User) + " 1") ||
            !WriteSmallFile("/proc/self/gid_map", "0 " + std::to_string(Group) + " 1"))
            return false;
    }
    // Mounts must not spread back into the namespace the tests run in.
    return ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A generous bound on the processor time of one run, so that a run that loops ends with SIGXCPU
// instead of hanging the suite.
inline void LimitProcessorTime() {
    LimitOrDie(RLIMIT_CPU, 60);
}

} // namespace quarnel::test
