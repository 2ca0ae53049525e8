// The report's trailer as quarnel-mkmap reads it for the build ID: its marker, version, line
// ends, limits and values that break their form, and where a build lies in a .build-id folder.
#include "quarnel/store.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel::test {
namespace {

const std::string Id = "0123456789abcdef0123456789abcdef01234567";
const std::string Head = "Addr:\n0000000000401136\n";
const std::string Marker = "\x1a\nTrailer: 1\n";

std::string Filler(std::size_t Lines) {
    std::string Text;
    for (std::size_t I = 0; I < Lines; ++I)
        Text += "Note: " + std::to_string(I) + "\n";
    return Text;
}

// Lines of 3,000 bytes each, over the line limit.
std::string Overlong(std::size_t Lines) {
    std::string Text;
    for (std::size_t I = 0; I < Lines; ++I)
        Text += "Note: " + std::string(2993, 'x') + "\n";
    return Text;
}

struct TCase {
    const char* Name;
    std::string Report;
    std::string BuildId;
    std::string Module;
};

TEST(ReportTrailer, ReadsTheBuildAndModuleWithinTheDesignsLimits) {
    const std::string Long(1025 - std::string("Note: ").size(), 'x');
    const TCase Cases[] = {
        {"no trailer", Head, "", ""},
        {"both", Head + Marker + "Build-ID: " + Id + "\nModule: shapes\n", Id, "shapes"},
        {"any order, unknown names skipped",
         Head + Marker + "Signal: SIGSEGV (11), address 0x0\nModule: shapes\nBuild-ID: " + Id +
             "\n",
         Id, "shapes"},
        {"CR LF", Head + "\x1a\r\nTrailer: 1\r\nBuild-ID: " + Id + "\r\nModule: m\r\n", Id, "m"},
        {"another version", Head + "\x1a\nTrailer: 2\nBuild-ID: " + Id + "\n", "", ""},
        {"no version line", Head + "\x1a\nBuild-ID: " + Id + "\n", "", ""},
        {"marker inside a line", Head + "x\x1a\nTrailer: 1\nBuild-ID: " + Id + "\n", "", ""},
        {"marker followed by text", Head + "\x1a" "Trailer: 1\nBuild-ID: " + Id + "\n", "", ""},
        {"odd length", Head + Marker + "Build-ID: abc\nModule: m\n", "", "m"},
        {"upper case", Head + Marker + "Build-ID: ABCD\n", "", ""},
        {"not hex", Head + Marker + "Build-ID: 12zz\n", "", ""},
        {"128 digits", Head + Marker + "Build-ID: " + std::string(128, 'a') + "\n",
         std::string(128, 'a'), ""},
        {"130 digits", Head + Marker + "Build-ID: " + std::string(130, 'a') + "\n", "", ""},
        {"a repeat: the first counts",
         Head + Marker + "Build-ID: " + Id + "\nBuild-ID: abcd\nModule: a\nModule: b\n", Id, "a"},
        {"a broken first is as absent", Head + Marker + "Build-ID: abc\nBuild-ID: " + Id + "\n",
         Id, ""},
        {"a last line not ended", Head + Marker + "Module: m\nBuild-ID: " + Id, "", "m"},
        {"module with a slash", Head + Marker + "Module: a/b\nBuild-ID: " + Id + "\n", Id, ""},
        {"module not UTF-8", Head + Marker + "Module: a\xff\nBuild-ID: " + Id + "\n", Id, ""},
        {"module in UTF-8", Head + Marker + "Module: caf\xc3\xa9\n", "", "caf\xc3\xa9"},
        {"an overlong line skipped",
         Head + Marker + "Note: " + Long + "\nBuild-ID: " + Id + "\n", Id, ""},
        {"on the 64th line", Head + Marker + Filler(62) + "Build-ID: " + Id + "\n", Id, ""},
        {"on the 65th line", Head + Marker + Filler(63) + "Build-ID: " + Id + "\n", "", ""},
        {"within 64 KiB", Head + Marker + Overlong(20) + "Build-ID: " + Id + "\n", Id, ""},
        {"past 64 KiB", Head + Marker + Overlong(22) + "Build-ID: " + Id + "\n", "", ""},
        {"a second marker is text", Head + Marker + "\x1a\nBuild-ID: " + Id + "\n", Id, ""},
    };
    for (const TCase& Case : Cases) {
        const store::TReportTrailer Trailer = store::ReadReportTrailer(Case.Report);
        EXPECT_EQ(Trailer.BuildId, Case.BuildId) << Case.Name;
        EXPECT_EQ(Trailer.Module, Case.Module) << Case.Name;
    }
}

TEST(ReportTrailer, BuildIdPathsFollowTheBuildIdLayout) {
    EXPECT_EQ(store::BuildIdPath("st", "abcdef", ".MPP"), "st/.build-id/ab/cdef.MPP");
    EXPECT_EQ(store::BuildIdPath("/st/", "abcdef", ""), "/st/.build-id/ab/cdef");
    EXPECT_EQ(store::BuildIdPath("/usr/lib/debug", "ab01", ".debug"),
              "/usr/lib/debug/.build-id/ab/01.debug");
}

} // namespace
} // namespace quarnel::test
