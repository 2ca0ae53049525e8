// SPDX-License-Identifier: MIT
// The report's trailer as quarnel-mkmap reads it for the build: the build ID as a store names it
// and the module's name, values that break their form, and where a build lies in a .build-id
// folder.
#include "quarnel/reporttrailer.h"
#include "quarnel/store.h"
#include "quarnel/support.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel::test {
namespace {

// Feeds hand-built report texts to ReadReportTrailer and compares the build ID, turned into
// lower-case hex, and the module with what each case expects. Every case starts with Head, so the
// trailer has to be found behind ordinary report text, and an expected empty string means the
// value is absent or turned down. A second test checks the folder layout by BuildIdPath alone,
// with no report involved.
const std::string Id = "0123456789abcdef0123456789abcdef01234567";
const std::string Head = "Addr:\n0000000000401136\n";
// The cases for CR LF and for another version spell this opening out themselves, since they change
// its bytes.
const std::string Marker = "\x1a\nTrailer: 1\n";

struct TCase {
    const char* Name;
    std::string Report;
    std::string BuildId;
    std::string Module;
};

TEST(ReportTrailer, GivesTheBuildIdInLowerCaseHexAndTheModule) {
    // Each value stands or falls by itself: "abc" has an odd digit too many for whole bytes, yet
    // the module m beside it is still expected.
    const TCase Cases[] = {
        {"no trailer", Head, "", ""},
        {"both", Head + Marker + "Build-ID: " + Id + "\nModule: shapes\n", Id, "shapes"},
        {"any order, unknown names skipped",
         Head + Marker + "Signal: SIGSEGV (11), address 0x0\nModule: shapes\nBuild-ID: " + Id +
             "\n",
         Id, "shapes"},
        {"CR LF", Head + "\x1a\r\nTrailer: 1\r\nBuild-ID: " + Id + "\r\nModule: m\r\n", Id, "m"},
        {"another version", Head + "\x1a\nTrailer: 2\nBuild-ID: " + Id + "\nModule: m\n", "", ""},
        {"capitals", Head + Marker + "Build-ID: 0A1B\n", "0a1b", ""},
        {"odd length", Head + Marker + "Build-ID: abc\nModule: m\n", "", "m"},
        {"a repeat: the first counts",
         Head + Marker + "Build-ID: " + Id + "\nBuild-ID: abcd\nModule: a\nModule: b\n", Id, "a"},
        {"module with a slash", Head + Marker + "Module: a/b\nBuild-ID: " + Id + "\n", Id, ""},
        {"module not UTF-8", Head + Marker + "Module: a\xff\nBuild-ID: " + Id + "\n", Id, ""},
        {"module in UTF-8", Head + Marker + "Module: caf\xc3\xa9\n", "", "caf\xc3\xa9"},
        {"module of 255 bytes", Head + Marker + "Module: " + std::string(255, 'm') + "\n", "",
         std::string(255, 'm')},
        {"module of 256 bytes", Head + Marker + "Module: " + std::string(256, 'm') + "\n", "", ""},
    };
    for (const TCase& Case : Cases) {
        const TReportTrailer Trailer = ReadReportTrailer(Case.Report);
        // These are raw bytes, unlike the outer Id of hex digits that this name hides: "0A1B"
        // comes back as the two bytes 0x0a 0x1b, which LowerHex prints as "0a1b".
        const std::string_view Id = Trailer.BuildId();
        EXPECT_EQ(support::LowerHex(Id.data(), Id.size()), Case.BuildId) << Case.Name;
        EXPECT_EQ(Trailer.Module(), Case.Module) << Case.Name;
    }
}

// The first two digits name the folder and the rest, with the suffix, the file. A slash at the end
// of the root is not doubled.
TEST(ReportTrailer, BuildIdPathsFollowTheBuildIdLayout) {
    EXPECT_EQ(store::BuildIdPath("st", "abcdef", ".MPP"), "st/.build-id/ab/cdef.MPP");
    EXPECT_EQ(store::BuildIdPath("/st/", "abcdef", ""), "/st/.build-id/ab/cdef");
    EXPECT_EQ(store::BuildIdPath("/usr/lib/debug", "ab01", ".debug"),
              "/usr/lib/debug/.build-id/ab/01.debug");
}

} // namespace
} // namespace quarnel::test
