// SPDX-License-Identifier: MIT
// Reads that fail part way: a report whose source breaks between lines or inside one, a map
// whose source breaks inside a later buffer fill, and an end-to-end report that can't be read.
#include "fault.h"
#include "quarnel/ioerror.h"
#include "quarnel/mapfile.h"
#include "quarnel/report.h"
#include "quarnel/source.h"
#include "support/failing_source.h"
#include "support/lookup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace quarnel {
namespace {

class FailingReport : public test::TPendingErrorTest {};
class FailingMap : public test::TPendingErrorTest {};

MapTables LoadOrFail(std::unique_ptr<TByteSource> Source) {
    std::optional<MapTables> Tables = LoadMapFile(std::move(Source));
    EXPECT_TRUE(Tables.has_value());
    return Tables ? std::move(*Tables) : MapTables{};
}

TEST_F(FailingReport, TheAddressesBeforeTheFailureAreResolvedAndNothingAfterIt) {
    // Offsets: "Addr:\n" 0-5, "180\n" 6-9, "200\n" 10-13, "80\r\n" 14-17, "500\r" 18-21,
    // "105\n" 22-25. A line whose reading meets the failure is parsed, but its lines are not
    // written, since the failure is pending by then.
    const std::string Report = "Addr:\n180\n200\n80\r\n500\r105\n";
    const std::string R180 = "R0\r\nFile: main.c, Line: 20\r\n";
    const std::string R80 = "File: main.c, Line: 10\r\n";
    const std::string R500 = "R1\r\nFile: main.c, Line: 20\r\n";
    const std::string R105 = "R0\r\nFile: main.c, Line: 11\r\n";
    struct TCase {
        std::size_t FailAt;
        std::string Out;
        const char* Reason;
    };
    const std::vector<TCase> Cases = {
        {0, "", "the first read fails: no header"},
        {3, "", "inside the header"},
        {5, "", "the header without its line end matches; the end test finds the failure"},
        {6, "", "after the header: the end test meets the failure"},
        {8, "", "inside the first address"},
        {10, R180, "after the first line end"},
        {17, R180 + R180, "after the CR of a CR LF: the look for the LF fails"},
        {18, R180 + R180 + R80, "after a CR LF"},
        {22, R180 + R180 + R80, "after a lone CR: the look for an LF fails"},
        {25, R180 + R180 + R80 + R500, "the last line's text without its line end"},
        {26, R180 + R180 + R80 + R500 + R105, "everything read, the next read fails"},
    };
    const MapTables Tables =
        LoadOrFail(std::make_unique<TFailingSource>(test::ExampleMap().Bytes()));
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(std::to_string(Case.FailAt) + ": " + Case.Reason);
        test::TConsoleCapture Capture;
        TFailingSource Source(Report, Case.FailAt, TFailingSource::TFailure::Error);
        TReportReader Reader(Source);
        ProcessReport(Reader, test::LookupOf(Tables));
        EXPECT_EQ(Capture.Out, Case.Out);
        EXPECT_EQ(Reader.ReadError(), EIO) << "the reader tells that it was cut short";
        EXPECT_EQ(TakeIoError(), EIO) << "the failed read is left pending";
    }
}

TEST_F(FailingReport, AReportReadAsFarAsItIsNeededHasNoReadError) {
    // Its end, a byte 26, a header that differs and an address above 32 bits all end the
    // reading before the source would fail.
    using TFailure = TFailingSource::TFailure;
    struct TCase {
        std::string Report;
        std::size_t FailAt;
        TFailure How;
        const char* Reason;
    };
    const std::vector<TCase> Cases = {
        {"Addr:\n180\n", 100, TFailure::EarlyEnd, "read to its end"},
        {"Addr:\n180\n\x1A"
         "200\n",
         11, TFailure::Error, "a byte 26 ends it before the failure"},
        {"Addx:\n180\n", 4, TFailure::Error, "the header is known to differ at its fourth byte"},
        {"Addr:\n100000000\n180\n", 16, TFailure::Error, "an address above 32 bits ends it"},
    };
    const MapTables Tables =
        LoadOrFail(std::make_unique<TFailingSource>(test::ExampleMap().Bytes()));
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Reason);
        test::TConsoleCapture Capture;
        TFailingSource Source(Case.Report, Case.FailAt, Case.How);
        TReportReader Reader(Source);
        ProcessReport(Reader, test::LookupOf(Tables));
        EXPECT_EQ(Reader.ReadError(), 0);
        EXPECT_FALSE(IoErrorPending());
    }
}

// 300 routines, each named by 255 copies of one letter. The first buffer fill ends at byte
// 65,535, inside the text of name 255 (bytes 65,285 to 65,539): its first 250 bytes come from
// that fill.
std::string RoutineMap() {
    test::TMapBytes Map;
    Map.Count(300);
    for (int I = 0; I < 300; ++I)
        Map.Name(std::string(255, static_cast<char>('A' + I % 26)));
    for (int I = 0; I < 300; ++I)
        Map.U32(static_cast<std::uint32_t>(I) * 16 + 16);
    Map.Count(1).Record(0, 1, 16).Count(1).Name("r.c");
    return Map.Bytes();
}

// 20,000 line records after an empty symbol table: record I, at bytes 8 + 12 I to 19 + 12 I, is
// file I, line A0000000 + I, address 16 I. Fills end at bytes 65,535, 131,070 and 196,605.
constexpr std::uint32_t RecordCount = 20000;
std::string RecordMap() {
    test::TMapBytes Map;
    Map.Count(0).Count(RecordCount);
    for (std::uint32_t I = 0; I < RecordCount; ++I)
        Map.Record(I, 0xA0000000u | I, I * 16);
    Map.Count(1).Name("r.c");
    return Map.Bytes();
}

TEST_F(FailingMap, ATableReadAfterAFailedFillIsZerosFromThatFillOn) {
    using TFailure = TFailingSource::TFailure;
    const std::string Routines = RoutineMap();
    ASSERT_GT(Routines.size(), 70000u);
    for (auto [FailAt, How] : {std::pair{std::size_t{70000}, TFailure::Error},
                               std::pair{std::size_t{70000}, TFailure::EarlyEnd},
                               std::pair{std::size_t{65535}, TFailure::Error}}) {
        SCOPED_TRACE(std::to_string(FailAt) + (How == TFailure::Error ? ", error" : ", early end"));
        MapTables Tables = LoadOrFail(std::make_unique<TFailingSource>(Routines, FailAt, How));
        EXPECT_FALSE(IoErrorPending()) << "the loader takes the error of its own reads";
        ASSERT_EQ(Tables.SymbolNames.Count(), 300u);
        for (std::uint32_t I = 0; I < 255; ++I)
            ASSERT_EQ(Tables.SymbolNames.At(I), std::string(255, static_cast<char>('A' + I % 26)))
                << I;
        EXPECT_EQ(Tables.SymbolNames.At(255), std::string(250, 'A' + 255 % 26) + std::string(5, 0));
        for (std::uint32_t I = 256; I < 300; ++I)
            EXPECT_FALSE(Tables.SymbolNames.At(I).has_value()) << I;
        ASSERT_EQ(Tables.SymbolAddresses.Count(), 300u);
        for (std::uint32_t I = 0; I < 300; ++I)
            EXPECT_EQ(Tables.SymbolAddresses.At(I), 0u) << I;
        EXPECT_EQ(Tables.LineRecords.Count(), 0u);
        EXPECT_EQ(Tables.SourceFileNames.Count(), 0u);
    }

    // The record that a fill boundary cuts keeps the bytes before it: at 65,535 the last byte
    // of record 5,460's line number is lost, at 131,070 the upper half of record 10,921's
    // address (16 x 10,921 = 2AA90).
    struct TCase {
        std::size_t FailAt;
        std::uint32_t Cut;
        TSR CutRecord;
    };
    const std::string Records = RecordMap();
    for (TCase Case : {TCase{80000, 5460, {5460, 5460, 0}},
                       TCase{150000, 10921, {10921, 0xA0000000u | 10921, 0xAA90}}}) {
        SCOPED_TRACE("records failing at " + std::to_string(Case.FailAt));
        MapTables Tables =
            LoadOrFail(std::make_unique<TFailingSource>(Records, Case.FailAt, TFailure::Error));
        EXPECT_FALSE(IoErrorPending());
        EXPECT_EQ(Tables.SymbolNames.Count(), 0u);
        ASSERT_EQ(Tables.LineRecords.Count(), RecordCount);
        for (std::uint32_t I = 0; I < Case.Cut; ++I)
            ASSERT_EQ(Tables.LineRecords.At(I), (TSR{I, 0xA0000000u | I, I * 16})) << I;
        EXPECT_EQ(Tables.LineRecords.At(Case.Cut), Case.CutRecord);
        for (std::uint32_t I = Case.Cut + 1; I < RecordCount; ++I)
            ASSERT_EQ(Tables.LineRecords.At(I), (TSR{0, 0, 0})) << I;
        EXPECT_EQ(Tables.SourceFileNames.Count(), 0u);
    }
}

TEST_F(FailingMap, AFailureInsideTheFirstFillLosesTheWholeFill) {
    // The first read asks for the 4-byte count; its fill is cut, so not even the count arrives.
    for (std::size_t FailAt : {std::size_t{0}, std::size_t{3}, std::size_t{100}}) {
        SCOPED_TRACE(FailAt);
        MapTables Tables = LoadOrFail(std::make_unique<TFailingSource>(
            RoutineMap(), FailAt, TFailingSource::TFailure::Error));
        EXPECT_FALSE(IoErrorPending());
        EXPECT_EQ(Tables.SymbolNames.Count(), 0u);
        EXPECT_EQ(Tables.SymbolAddresses.Count(), 0u);
        EXPECT_EQ(Tables.LineRecords.Count(), 0u);
        EXPECT_EQ(Tables.SourceFileNames.Count(), 0u);
    }
}

TEST_F(FailingReport, AReportFileThatCantBeReadFailsTheRunAndSaysWhy) {
    // Reading a process's own memory at offset 0 fails with EIO: nothing is mapped there. A map
    // that names its build has the report read for its trailer first: the same failure.
    for (const std::string& Trailer : {std::string(), *EncodeMapTrailer({.BuildId = "\x01"})}) {
        SCOPED_TRACE(Trailer.empty() ? "a map without a trailer" : "a map naming its build");
        test::TTempDir Dir;
        Dir.Write("EX.MPP", test::ExampleMap().Bytes() + Trailer);
        ASSERT_EQ(::symlink("/proc/self/mem", Dir.File("EX.ERR").c_str()), 0);
        test::TRunOptions Options;
        Options.WorkDir = Dir.Path();
        Options.Arguments = {"EX"};
        test::TRunResult Result = test::Run(Options);
        EXPECT_EQ(Result.Signal, 0);
        EXPECT_EQ(Result.Status, 1);
        EXPECT_EQ(Result.Out, test::LoadedPrologue);
        EXPECT_EQ(Result.Err,
                  "quarnel: can't read EX.ERR: " + std::string(std::strerror(EIO)) + "\r\n");
    }
}

} // namespace
} // namespace quarnel
