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

// The image of Content's chains as the map's trailer keeps it for answers in place, given back
// from one byte past Room's start, an odd place as in a module's map; Room must outlive the
// chains taken from it.
std::string_view ImageOf(const std::string& Payload, std::uint32_t Routines, std::uint32_t Files,
                         std::string& Room) {
    TInlineChains Decoded;
    Decoded.Decode(Payload, Routines, Files);
    Room = " " + Decoded.InPlaceImage();
    return std::string_view(Room).substr(1);
}

// Chains searched in place answer every address and every caller as the decoded ones do.
TEST(InlineChains, ChainsInPlaceAnswerAsTheDecodedOnes) {
    const MapTables Tables = MapWithFiles();
    for (const TInlineChainsContent& Content : {Sample(), Chain(MaxInlineDepth)}) {
        const std::string Payload = EncodeInlineChains(Content);
        TInlineChains Decoded;
        Decoded.Decode(Payload, Tables);
        std::string Room;
        TInlineChains Taken;
        ASSERT_TRUE(Taken.Adopt(ImageOf(Payload, 0, 3, Room), Payload, Tables));
        ASSERT_TRUE(Taken.InPlace());
        EXPECT_EQ(Taken.Content().Calls, Content.Calls);
        EXPECT_EQ(Taken.Content().Pieces, Content.Pieces);
        EXPECT_EQ(Taken.Content().Names, Content.Names);
        for (std::int64_t A = -1; A < 0x150; ++A) {
            std::uint32_t Call = Taken.CallAt(A);
            ASSERT_EQ(Call, Decoded.CallAt(A)) << std::hex << A;
            for (std::uint32_t Depth = 0; Call != NoInlineCall; ++Depth) {
                ASSERT_LT(Depth, MaxInlineDepth);
                const TInlineChains::TCaller Got = Taken.Caller(Call);
                const TInlineChains::TCaller Expected = Decoded.Caller(Call);
                ASSERT_EQ(Got.Routine, Expected.Routine);
                ASSERT_EQ(Got.File, Expected.File);
                ASSERT_EQ(Got.Line, Expected.Line);
                ASSERT_EQ(Got.Next, Expected.Next);
                Call = Got.Next;
            }
        }
    }
}

// An image that disagrees with its payload is refused whole; one whose entries a lookup reads
// disagree with each other gives that lookup no chain, and nothing is read outside the image
// or the payload (the sanitizer build watches that).
TEST(InlineChains, DamagedImagesAreRefusedOrGiveTheLookupNoChain) {
    const MapTables Tables = MapWithFiles();
    const std::string Payload = EncodeInlineChains(Sample());
    std::string Room;
    const std::string Good(ImageOf(Payload, 0, 3, Room));
    // Sample(): 3 pieces, 3 calls, 3 names, 1 extra file; each array from a 64-byte line.
    const std::size_t Starts = 64, Ends = 128, PieceCalls = 192, Calls = 256, Names = 320,
                      Extras = 384;
    auto Put = [](std::string Image, std::size_t At, std::uint32_t Value) {
        for (int I = 0; I < 4; ++I)
            Image[At + static_cast<std::size_t>(I)] = static_cast<char>(Value >> (8 * I));
        return Image;
    };
    auto Word = [](const std::string& Image, std::size_t At) {
        std::uint32_t Value = 0;
        for (int I = 3; I >= 0; --I)
            Value =
                Value << 8 | static_cast<unsigned char>(Image[At + static_cast<std::size_t>(I)]);
        return Value;
    };
    const struct {
        const char* Name;
        std::string Image;
        std::string Payload;
    } Refused[] = {
        {"an image a line short", Good.substr(0, Good.size() - 64), Payload},
        {"an image a line long", Good + std::string(64, '\0'), Payload},
        {"a piece count that is not the payload's", Put(Good, 0, 2), Payload},
        {"a call count that is not the payload's", Put(Good, 4, 4), Payload},
        {"a name count that is not the payload's", Put(Good, 8, 2), Payload},
        {"an extra count that is not the payload's", Put(Good, 12, 0), Payload},
        {"a payload of another size", Good, Payload + '\0'},
        {"a payload of another version", Good, "\x02" + Payload.substr(1)},
        {"the extra count's place elsewhere", Put(Good, 20, 2), Payload},
        {"the piece count's place at the extra count's", Put(Good, 28, Word(Good, 20)), Payload},
        {"names not beginning after their count", Put(Good, Names, 3), Payload},
        {"names not ending at the next count", Put(Good, Names + 12, 3), Payload},
        {"extra files not ending at the call count", Put(Good, Extras + 4, 1), Payload},
        {"no image", "", Payload},
    };
    for (const auto& Case : Refused) {
        TInlineChains Chains;
        EXPECT_FALSE(Chains.Adopt(Case.Image, Case.Payload, Tables)) << Case.Name;
        EXPECT_TRUE(Chains.Empty()) << Case.Name;
    }
    // Address 0x101 lies in piece 0 (call 1, whose parent is call 0); 0x131 in piece 2 (call 2,
    // held by the chains' own absent name, of the extra file).
    const struct {
        const char* Name;
        std::string Image;
        std::int64_t Address;
    } Unanswered[] = {
        {"a piece that starts after the byte", Put(Good, Starts, 0x101), 0x101},
        {"a piece that ends before the byte", Put(Good, Ends + 8, 0x130), 0x131},
        {"a piece of no call", Put(Good, PieceCalls, 3), 0x101},
        {"a holder past the names", Put(Good, Calls + 16, 3), 0x101},
        {"a parent's holder past the names", Put(Good, Calls, 7), 0x101},
        {"a file past the extra files", Put(Good, Calls + 32 + 4, 4), 0x131},
        {"a call its own parent", Put(Good, Calls + 16 + 12, 1), 0x101},
        {"a parent after its call", Put(Good, Calls + 12, 2), 0x111},
        {"a name whose place is not where the one before it ends", Put(Good, Names + 4, 4), 0x101},
        {"a name running past the payload", Put(Good, Names + 8, 200), 0x131},
    };
    for (const auto& Case : Unanswered) {
        TInlineChains Chains;
        ASSERT_TRUE(Chains.Adopt(Case.Image, Payload, Tables)) << Case.Name;
        EXPECT_EQ(Chains.CallAt(Case.Address), NoInlineCall) << Case.Name;
    }
    // A chain one call deeper than the limit, made by an image whose outermost call gained a
    // parent: the call at the limit is still answered.
    TInlineChainsContent Deep = Chain(MaxInlineDepth);
    Deep.Calls.push_back({0, 1, 9, NoInlineCall});
    Deep.Pieces.push_back({0x20, 0x30, MaxInlineDepth});
    Deep.Pieces[0].Call = MaxInlineDepth - 1;
    const std::string DeepPayload = EncodeInlineChains(Deep);
    std::string DeepRoom;
    std::string DeepImage(ImageOf(DeepPayload, 0, 3, DeepRoom));
    const std::size_t DeepCalls = 64 + 3 * 64;
    DeepImage =
        Put(DeepImage, DeepCalls + std::size_t{16} * MaxInlineDepth + 12, MaxInlineDepth - 1);
    TInlineChains Chains;
    ASSERT_TRUE(Chains.Adopt(DeepImage, DeepPayload, Tables));
    EXPECT_EQ(Chains.CallAt(0x11), MaxInlineDepth - 1);
    EXPECT_EQ(Chains.CallAt(0x21), NoInlineCall);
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
