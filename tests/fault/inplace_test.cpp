// SPDX-License-Identifier: MIT
// End-to-end runs on maps with the lookup's structures: answered in place, they give what the
// same maps read whole give, also where the tables were changed into a loader's error.
#include "fault.h"
#include "quarnel/chains.h"
#include "quarnel/index.h"
#include "quarnel/mapfile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace quarnel::test {
namespace {

// A map of a few routines and lines, with inline chains over two of its routines, written with
// every structure quarnel-mkmap writes.
std::string MapWithStructures() {
    TMapContent Map;
    for (std::uint32_t I = 0; I < 3000; ++I) {
        Map.SymbolNames.emplace_back(I % 7 == 0 ? std::optional<std::string>()
                                                : "Routine" + std::to_string(I));
        Map.SymbolAddresses.push_back(0x1000 + 16 * I);
        Map.LineRecords.push_back({1 + I % 2, I, 0x1000 + 16 * I + 8});
    }
    Map.SourceFileNames = {std::nullopt, "a.c", "b.h"};
    TInlineChainsContent Content;
    Content.Names = {"Outer"};
    Content.Calls = {{3000, 1, 40, NoInlineCall}, {5, 2, 13, 0}};
    Content.Pieces = {{0x1010, 0x1018, 1}, {0x1020, 0x1030, 0}};
    const std::string Chains = EncodeInlineChains(Content);
    TInlineChains Decoded;
    Decoded.Decode(Chains, 3000, 3);
    const std::string ChainsInPlace = Decoded.InPlaceImage();
    using TTable = TTableWatcher::TTable;
    const std::string Symbols =
        AddressIndexImage(TTable::SymbolAddresses, Map.SymbolAddresses.data(), 3000);
    const std::string Records =
        AddressIndexImage(TTable::LineRecords, Map.LineRecords.data(), 3000);
    TMapTrailerFields Fields{.Module = "EX", .InlineChains = Chains};
    Fields.Tables = &Map;
    Fields.SymbolIndex = Symbols;
    Fields.RecordIndex = Records;
    Fields.ChainsInPlace = ChainsInPlace;
    return EncodeMapFile(Map) + *EncodeMapTrailer(Fields);
}

// A report of the addresses around a few routines and the inlined pieces, or of Repeat times
// as many lines, to be read whole.
std::string ReportOf(int Repeat) {
    std::string Report = "Addr:\n";
    for (int Round = 0; Round < Repeat; ++Round)
        for (const char* Line : {"0", "1", "1011", "1018", "1019", "1021", "1031", "FFFF", "2EE00",
                                 "FFFFFFFF", "100000000"}) {
            Report += Line;
            Report += '\n';
        }
    return Report;
}

// Quarnel run on EX in Dir with the map mapped (and so answered in place where it can be) or read.
TRunResult RunOn(const TTempDir& Dir, bool Mapped) {
    TRunOptions Options;
    Options.WorkDir = Dir.Path();
    Options.Arguments = {"EX"};
    if (!Mapped) Options.BeforeExec = [] { ::setenv("QUARNEL_NO_MAPPING", "1", 1); };
    return quarnel::test::Run(Options);
}

TEST(InPlace, RunsGiveWhatTheWholeReadGivesAlsoForTheLoadersErrors) {
    const std::string Good = MapWithStructures();
    auto Changed = [&](std::size_t At, std::uint32_t Value) {
        std::string Bytes = Good;
        for (int I = 0; I < 4; ++I)
            Bytes[At + static_cast<std::size_t>(I)] = static_cast<char>(Value >> (8 * I));
        return Bytes;
    };
    std::size_t RecordCount = 4 + 4 * 3000;
    for (std::uint32_t I = 0; I < 3000; ++I)
        RecordCount += 1 + (I % 7 == 0 ? 0 : ("Routine" + std::to_string(I)).size());
    const struct {
        const char* Name;
        std::string Map;
        std::string Report;
        int Status;
        const char* Shows; // in standard output or standard error
    } Cases[] = {
        {"a few addresses", Good, ReportOf(1), 0, "Outer\r\nFile: a.c, Line: 40\r\n"},
        {"a report read with the whole map", Good, ReportOf(8000), 0, "Routine1\r\n"},
        {"a negative routine count", Changed(0, 0x80000000u), ReportOf(1), 201,
         "Runtime error 201"},
        {"a negative record count", Changed(RecordCount, 0xFFFFFFFFu), ReportOf(1), 201,
         "Runtime error 201"},
        {"a map cut short", Good.substr(0, Good.size() - 20), ReportOf(1), 0, "Routine1\r\n"},
        {"a map cut in its tables", Good.substr(0, RecordCount + 100), ReportOf(1), 0,
         "File: ??, Line: 0"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TTempDir Dir;
        Dir.Write("EX.MPP", Case.Map);
        Dir.Write("EX.ERR", Case.Report);
        const TRunResult InPlace = RunOn(Dir, true);
        const TRunResult Whole = RunOn(Dir, false);
        EXPECT_EQ(InPlace.Signal, 0);
        EXPECT_EQ(InPlace.Status, Case.Status) << InPlace.Err;
        EXPECT_NE((InPlace.Out + InPlace.Err).find(Case.Shows), std::string::npos)
            << InPlace.Out.substr(0, 400) << InPlace.Err;
        EXPECT_EQ(InPlace.Status, Whole.Status);
        EXPECT_EQ(InPlace.Signal, Whole.Signal);
        EXPECT_TRUE(InPlace.Out == Whole.Out);
        EXPECT_EQ(InPlace.Err, Whole.Err);
    }
}

} // namespace
} // namespace quarnel::test
