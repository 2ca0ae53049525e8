// SPDX-License-Identifier: MIT
// Tests of the inline chains: what is written decodes as it was, the search finds the innermost
// call of the byte before a return address, and damaged payloads give no chains at all.
#include "quarnel/chains.h"
#include "quarnel/support.h"

#include <gtest/gtest.h>

#include <functional>

using namespace std::string_literals;

namespace quarnel {
namespace {

// The source files of a map: the absent name, "a.c" and "b.h".
MapTables MapWithFiles() {
    TMapContent Map;
    Map.SourceFileNames = {std::nullopt, "a.c", "b.h"};
    std::optional<MapTables> Tables =
        LoadMapFile(std::make_unique<TMemorySource>(EncodeMapFile(Map)));
    EXPECT_TRUE(Tables.has_value());
    return std::move(*Tables);
}

// Leaf inlined into Middle (b.h:13), Middle into main (a.c:40); code of unknown origin inlined
// into a routine without a name at x.h:7, a file only the chains name.
TInlineChainsContent Sample() {
    TInlineChainsContent C;
    C.Names = {"main", "Middle", std::nullopt};
    C.ExtraFiles = {"x.h"};
    C.Calls = {{0, 1, 40, NoInlineCall}, {1, 2, 13, 0}, {2, 3, 7, NoInlineCall}};
    C.Pieces = {{0x100, 0x110, 1}, {0x110, 0x120, 0}, {0x130, 0x140, 2}};
    return C;
}

TEST(InlineChains, DecodeGivesWhatWasWritten) {
    const MapTables Tables = MapWithFiles();
    const TInlineChainsContent Content = Sample();
    const std::string Payload = EncodeInlineChains(Content);
    TInlineChains Chains;
    Chains.Decode(Payload, Tables);
    ASSERT_FALSE(Chains.Empty());
    const TInlineChainsContent Decoded = Chains.Content();
    EXPECT_EQ(Decoded.Names, Content.Names);
    EXPECT_EQ(Decoded.ExtraFiles, Content.ExtraFiles);
    EXPECT_EQ(Decoded.Calls, Content.Calls);
    EXPECT_EQ(Decoded.Pieces, Content.Pieces);
}

// A return address A stands for the byte A - 1, as the map's tables answer it.
TEST(InlineChains, TheSearchTakesTheByteBeforeTheAddress) {
    const MapTables Tables = MapWithFiles();
    const std::string Payload = EncodeInlineChains(Sample());
    TInlineChains Chains;
    Chains.Decode(Payload, Tables);
    const struct {
        std::int64_t Address;
        std::uint32_t Call;
    } Cases[] = {
        {0x100, NoInlineCall},
        {0x101, 1},
        {0x110, 1},
        {0x111, 0},
        {0x120, 0},
        {0x121, NoInlineCall},
        {0x130, NoInlineCall},
        {0x131, 2},
        {0x140, 2},
        {0x141, NoInlineCall},
        {0, NoInlineCall},
        {-5, NoInlineCall},
        {0xFFFFFFFF, NoInlineCall},
        {std::int64_t{0x100000101}, NoInlineCall},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(Chains.CallAt(Case.Address), Case.Call) << std::hex << Case.Address;
}

TEST(InlineChains, CallersLeadOutwardsWithTheirNamesAndFiles) {
    const MapTables Tables = MapWithFiles();
    const std::string Payload = EncodeInlineChains(Sample());
    TInlineChains Chains;
    Chains.Decode(Payload, Tables);
    TInlineChains::TCaller First = Chains.Caller(1);
    EXPECT_EQ(First.Routine, "Middle");
    EXPECT_EQ(First.File, "b.h");
    EXPECT_EQ(First.Line, 13u);
    ASSERT_EQ(First.Next, 0u);
    TInlineChains::TCaller Second = Chains.Caller(First.Next);
    EXPECT_EQ(Second.Routine, "main");
    EXPECT_EQ(Second.File, "a.c");
    EXPECT_EQ(Second.Line, 40u);
    EXPECT_EQ(Second.Next, NoInlineCall);
    TInlineChains::TCaller Unknown = Chains.Caller(2);
    EXPECT_EQ(Unknown.Routine, std::nullopt);
    EXPECT_EQ(Unknown.File, "x.h");
}

// A holder the map's routine table names is that entry; the chains' own names come after the
// table's; past both, the section is damaged.
TEST(InlineChains, HoldersAreTheMapsRoutinesThenTheChainsOwnNames) {
    TMapContent Map;
    Map.SymbolNames = {"Table", std::nullopt};
    Map.SymbolAddresses = {0x10, 0x20};
    Map.SourceFileNames = {"a.c"};
    std::optional<MapTables> Tables =
        LoadMapFile(std::make_unique<TMemorySource>(EncodeMapFile(Map)));
    ASSERT_TRUE(Tables.has_value());
    TInlineChainsContent Content;
    Content.Names = {"Own"};
    Content.Calls = {{0, 0, 1, NoInlineCall}, {1, 0, 2, NoInlineCall}, {2, 0, 3, NoInlineCall}};
    Content.Pieces = {{0x10, 0x11, 0}, {0x11, 0x12, 1}, {0x12, 0x13, 2}};
    std::string Payload = EncodeInlineChains(Content);
    TInlineChains Chains;
    Chains.Decode(Payload, *Tables);
    ASSERT_FALSE(Chains.Empty());
    EXPECT_EQ(Chains.Caller(0).Routine, "Table");
    EXPECT_EQ(Chains.Caller(1).Routine, std::nullopt);
    EXPECT_EQ(Chains.Caller(2).Routine, "Own");
    Content.Calls[2].Holder = 3;
    Payload = EncodeInlineChains(Content);
    Chains.Decode(Payload, *Tables);
    EXPECT_TRUE(Chains.Empty());
}

// A chain as deep as a map's may be, and one call deeper.
TInlineChainsContent Chain(std::uint32_t Depth) {
    TInlineChainsContent C;
    C.Names = {"f"};
    for (std::uint32_t I = 0; I < Depth; ++I)
        C.Calls.push_back({0, 1, I, I == 0 ? NoInlineCall : I - 1});
    C.Pieces = {{0x10, 0x20, Depth - 1}};
    return C;
}

TEST(InlineChains, ChainsAsDeepAsTheLimitDecode) {
    const MapTables Tables = MapWithFiles();
    const std::string Payload = EncodeInlineChains(Chain(MaxInlineDepth));
    TInlineChains Chains;
    Chains.Decode(Payload, Tables);
    ASSERT_FALSE(Chains.Empty());
    std::uint32_t Depth = 0;
    for (std::uint32_t Call = Chains.CallAt(0x11); Call != NoInlineCall;
         Call = Chains.Caller(Call).Next)
        ++Depth;
    EXPECT_EQ(Depth, MaxInlineDepth);
}

// Every kind of damage drops the whole section: no chain is ever half believed.
TEST(InlineChains, DamagedPayloadsGiveNoChains) {
    const MapTables Tables = MapWithFiles();
    using TChange = std::function<void(TInlineChainsContent&)>;
    const std::string Good = EncodeInlineChains(Sample());
    struct TCase {
        const char* Name;
        std::string Payload;
    };
    auto Changed = [](const TChange& Change) {
        TInlineChainsContent C = Sample();
        Change(C);
        return EncodeInlineChains(C);
    };
    std::string Huge = "\x01";
    support::AppendUleb128(Huge, 0xFFFFFFF); // names, claimed
    std::string Wide = "\x01";
    support::AppendUleb128(Wide, std::uint64_t{1} << 32);     // a name count of 33 bits
    const std::string Long = "\x01\x80\x80\x80\x80\x80\x00"s; // a number of six bytes
    // One name, one call, and a piece from 0xFFFFFFF0 of Length bytes.
    auto Top = [](std::uint32_t Length) {
        std::string Payload = "\x01\x01\x01g\x00\x01\x00\x01\x00\x00\x01"s;
        support::AppendUleb128(Payload, 0xFFFFFFF0);
        support::AppendUleb128(Payload, Length);
        Payload.push_back('\0');
        return Payload;
    };
    {
        // The last byte a map's code may have (0xFFFFFFFE) is the last a piece may hold.
        TInlineChains Chains;
        Chains.Decode(Top(0x0F), Tables);
        EXPECT_EQ(Chains.CallAt(0xFFFFFFFF), 0u);
    }
    const TCase Cases[] = {
        {"empty", ""},
        {"another version", "\x02" + Good.substr(1)},
        {"a holder past the names", Changed([](auto& C) { C.Calls[0].Holder = 3; })},
        {"a file past the map's and the extra ones", Changed([](auto& C) { C.Calls[1].File = 4; })},
        {"a parent after its call (a loop)", Changed([](auto& C) { C.Calls[0].Parent = 1; })},
        {"a piece of no call", Changed([](auto& C) { C.Pieces[2].Call = 3; })},
        {"an empty piece", Changed([](auto& C) { C.Pieces[2].End = 0x130; })},
        {"overlapping pieces", Changed([](auto& C) { C.Pieces[1].Start = 0x108; })},
        {"pieces out of order", Changed([](auto& C) { std::swap(C.Pieces[0], C.Pieces[2]); })},
        {"a chain deeper than the limit", EncodeInlineChains(Chain(MaxInlineDepth + 1))},
        {"a count that runs past the payload", Huge},
        {"a number of more than 32 bits", Wide},
        {"a number of more than five bytes", Long},
        {"a piece past the last address", Top(0x10)},
        {"bytes after the last piece", Good + '\0'},
    };
    for (const TCase& Case : Cases) {
        TInlineChains Chains;
        Chains.Decode(Case.Payload, Tables);
        EXPECT_TRUE(Chains.Empty()) << Case.Name;
        EXPECT_EQ(Chains.CallAt(0x101), NoInlineCall) << Case.Name;
    }
    // Cut anywhere, the payload is damaged too: every count and name then runs past it.
    for (std::size_t Size = 0; Size < Good.size(); ++Size) {
        TInlineChains Chains;
        Chains.Decode(std::string_view(Good).substr(0, Size), Tables);
        EXPECT_TRUE(Chains.Empty()) << "cut to " << Size << " bytes";
    }
}

// Chains decoded again replace the ones before them, damaged ones leave none.
TEST(InlineChains, DecodingAgainForgetsTheChainsBefore) {
    const MapTables Tables = MapWithFiles();
    const std::string Good = EncodeInlineChains(Sample());
    TInlineChains Chains;
    Chains.Decode(Good, Tables);
    ASSERT_FALSE(Chains.Empty());
    Chains.Decode(Good.substr(0, 5), Tables);
    EXPECT_TRUE(Chains.Empty());
    EXPECT_EQ(Chains.CallAt(0x101), NoInlineCall);
}

} // namespace
} // namespace quarnel
