// SPDX-License-Identifier: MIT
// Tests of the address index against the plain upward walk it replaces.
#include "quarnel/index.h"
#include "support/lookup.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quarnel {
namespace {

// The walk the index must agree with: the first entry at or above A, else the last one.
std::uint32_t WalkUp(const std::vector<std::uint32_t>& Keys, std::uint32_t Count, std::int64_t A) {
    for (std::uint32_t I = 0; I < Count; ++I) {
        std::int64_t Key = I < Keys.size() ? std::int64_t{Keys[I]} : 0;
        if (Key >= A) return I;
    }
    return Count - 1;
}

// A search begun for A, taken Steps steps by hand (as far as it goes), then finished.
std::uint32_t FinishAfterSteps(const TAddressIndex& Index, std::int64_t A, std::uint32_t Steps) {
    TAddressIndex::TCursor Search = Index.Begin(A);
    for (std::uint32_t I = 0; I < Steps && !Search.Done; ++I)
        Index.Step(Search);
    return Index.Finish(Search);
}

TEST(TAddressIndex, AgreesWithTheUpwardWalkOnEveryKindOfTable) {
    std::mt19937 Random(20261221);
    auto Uniform = [&](std::uint32_t Low, std::uint32_t High) {
        return std::uniform_int_distribution<std::uint32_t>(Low, High)(Random);
    };
    struct TShape {
        const char* Name;
        std::function<std::vector<std::uint32_t>(std::uint32_t)> Make;
        std::uint32_t Tail; // claimed entries past the stored ones
    };
    const std::vector<TShape> Shapes = {
        {"rising",
         [&](std::uint32_t N) {
             std::vector<std::uint32_t> K(N);
             std::uint32_t A = Uniform(0, 50);
             for (auto& Key : K)
                 Key = A += Uniform(1, 40);
             return K;
         },
         0},
        {"unsorted",
         [&](std::uint32_t N) {
             std::vector<std::uint32_t> K(N);
             for (auto& Key : K)
                 Key = Uniform(0, 4000);
             return K;
         },
         0},
        {"duplicates and plateaus",
         [&](std::uint32_t N) {
             std::vector<std::uint32_t> K(N);
             std::uint32_t A = 0;
             for (auto& Key : K)
                 Key = A += Uniform(0, 1) * Uniform(0, 30);
             return K;
         },
         0},
        {"falling",
         [&](std::uint32_t N) {
             std::vector<std::uint32_t> K(N);
             std::uint32_t A = 5000;
             for (auto& Key : K)
                 Key = A -= Uniform(0, 3);
             return K;
         },
         0},
        {"extremes",
         [&](std::uint32_t N) {
             std::vector<std::uint32_t> K(N);
             for (auto& Key : K)
                 Key = Uniform(0, 1) ? 0xFFFFFFFFu : 0u;
             return K;
         },
         0},
        {"rising with a zero tail",
         [&](std::uint32_t N) {
             std::vector<std::uint32_t> K(N);
             std::uint32_t A = 0;
             for (auto& Key : K)
                 Key = A += Uniform(1, 40);
             return K;
         },
         7},
        {"only a zero tail", [&](std::uint32_t) { return std::vector<std::uint32_t>(); }, 3},
    };
    for (const TShape& Shape : Shapes)
        for (std::uint32_t N : {0u, 1u, 2u, 15u, 16u, 17u, 33u, 255u, 256u, 257u, 1000u, 4099u}) {
            std::vector<std::uint32_t> Keys = Shape.Make(N);
            const auto Stored = static_cast<std::uint32_t>(Keys.size());
            const std::uint32_t Count = Stored + Shape.Tail;
            if (Count == 0) continue;
            SCOPED_TRACE(std::string(Shape.Name) + ", " + std::to_string(Stored) + " entries");
            TAddressIndex Index(Keys.data(), sizeof(std::uint32_t), Stored, Count);
            // The same index taken from its image, at an odd place as in a module's map.
            const std::string Room = " " + Index.Image();
            TAddressIndex Taken;
            ASSERT_TRUE(Taken.Adopt(Keys.data(), sizeof(std::uint32_t), Stored, Count,
                                    std::string_view(Room).substr(1)));
            std::vector<std::int64_t> Probes = {INT64_MIN,  -1,         0,           1,
                                                0xFFFFFFFE, 0xFFFFFFFF, 0x100000000, INT64_MAX};
            for (std::uint32_t Key : Keys) {
                Probes.push_back(Key);
                Probes.push_back(std::int64_t{Key} - 1);
                Probes.push_back(std::int64_t{Key} + 1);
            }
            for (int I = 0; I < 200; ++I)
                Probes.push_back(Uniform(0, 6000));
            for (std::int64_t A : Probes) {
                const std::uint32_t Expected = WalkUp(Keys, Count, A);
                ASSERT_EQ(Index.FirstAtOrAbove(A), Expected) << "A = " << A;
                ASSERT_EQ(FinishAfterSteps(Index, A, Random() % 3), Expected) << "A = " << A;
                ASSERT_EQ(Taken.FirstAtOrAbove(A), Expected) << "taken, A = " << A;
                ASSERT_EQ(FinishAfterSteps(Taken, A, Random() % 3), Expected) << "taken, A = " << A;
            }
        }
}

// An image is only a claim of the map: one of the wrong size is refused, and one whose words
// are changed never leads a search outside the table or to an entry below the address: the
// answer is the first entry at or above it, a later one at or above it, or the last entry.
TEST(TAddressIndex, ChangedImagesNeverLeadOutsideTheTable) {
    std::mt19937 Random(33);
    std::vector<std::uint32_t> Keys(5000); // three levels: 2, 20 and 313 keys
    std::uint32_t A = 0;
    for (auto& Key : Keys)
        Key = A += 1 + Random() % 20;
    const auto N = static_cast<std::uint32_t>(Keys.size());
    const std::string Good = TAddressIndex(Keys.data(), sizeof(std::uint32_t), N, N).Image();
    ASSERT_EQ(Good.size() % 64, 0u);
    TAddressIndex Refused;
    for (const std::string& Image :
         {Good.substr(0, Good.size() - 4), Good + std::string(4, '\0'), std::string()})
        EXPECT_FALSE(Refused.Adopt(Keys.data(), sizeof(std::uint32_t), N, N, Image));
    auto Put = [](std::string Image, std::size_t Word, std::uint32_t Value) {
        std::memcpy(Image.data() + 4 * Word, &Value, sizeof Value);
        return Image;
    };
    const std::size_t Top = 0, Middle = 16, Bottom = 16 + 32; // the levels' first words
    const struct {
        const char* Name;
        std::string Image;
    } Cases[] = {
        {"a top key of zero", Put(Good, Top, 0)},
        {"every top key at the most", Put(Put(Good, Top, ~0u), Top + 1, ~0u)},
        {"the top's padding below every address", Put(Good, Top + 2, 0)},
        {"a middle key of zero", Put(Good, Middle + 3, 0)},
        {"a middle key past every address", Put(Good, Middle + 3, ~0u)},
        {"the middle's padding below every address", Put(Good, Middle + 20, 0)},
        {"a bottom key past its block", Put(Good, Bottom + 100, ~0u)},
        {"a bottom key below its block", Put(Good, Bottom + 100, 1)},
        {"the bottom's padding below every address", Put(Good, Bottom + 313, 0)},
        {"every word zero", std::string(Good.size(), '\0')},
        {"every word at the most", std::string(Good.size(), '\xff')},
    };
    for (const auto& Case : Cases) {
        TAddressIndex Taken;
        ASSERT_TRUE(Taken.Adopt(Keys.data(), sizeof(std::uint32_t), N, N, Case.Image)) << Case.Name;
        for (int I = 0; I < 3000; ++I) {
            const auto Probe = static_cast<std::int64_t>(Random() % (std::uint64_t{A} + 40));
            const std::uint32_t Got = Taken.FirstAtOrAbove(Probe);
            const std::uint32_t First = WalkUp(Keys, N, Probe);
            ASSERT_LT(Got, N) << Case.Name;
            ASSERT_TRUE(Got >= First && (Keys[Got] >= Probe || Got == N - 1))
                << Case.Name << ", A = " << Probe << ": " << Got << " for " << First;
        }
    }
}

TEST(TAddressIndex, AgreesOnTablesDeepEnoughForSeveralLevels) {
    // Past 16 * 16 * 16 entries the tree has levels above its lowest; the reference here is the
    // running maximum searched by bisection, checked against the walk on the small tables above.
    std::mt19937 Random(7);
    for (std::uint32_t N : {4097u, 65537u, 1200000u}) {
        for (bool Rising : {true, false}) {
            std::vector<std::uint32_t> Keys(N);
            std::uint32_t A = 0;
            for (auto& Key : Keys)
                Key = Rising ? A += Random() % 8 : static_cast<std::uint32_t>(Random() % 50000000);
            SCOPED_TRACE(std::to_string(N) + (Rising ? " rising" : " unsorted") + " entries");
            std::vector<std::uint32_t> Running(N);
            std::uint32_t Max = 0;
            for (std::uint32_t I = 0; I < N; ++I)
                Running[I] = Max = std::max(Max, Keys[I]);
            TAddressIndex Index(Keys.data(), sizeof(std::uint32_t), N, N);
            for (int I = 0; I < 20000; ++I) {
                auto Probe = static_cast<std::int64_t>(Random() % (std::uint64_t{Max} + 2));
                auto Found =
                    std::lower_bound(Running.begin(), Running.end(), Probe,
                                     [](std::uint32_t K, std::int64_t P) { return K < P; });
                auto Expected = static_cast<std::uint32_t>(
                    Found == Running.end() ? N - 1 : Found - Running.begin());
                ASSERT_EQ(Index.FirstAtOrAbove(Probe), Expected) << "A = " << Probe;
                ASSERT_EQ(FinishAfterSteps(Index, Probe, Random() % (Index.Steps() + 2)), Expected)
                    << "A = " << Probe;
            }
        }
    }
}

TEST(TAddressIndex, ReadsKeysInsideWiderRecords) {
    std::vector<TSR> Records = {{9, 9, 100}, {9, 9, 50}, {9, 9, 300}, {9, 9, 200}};
    TAddressIndex Index(reinterpret_cast<const unsigned char*>(Records.data()) +
                            offsetof(TSR, Address),
                        sizeof(TSR), 4, 4);
    EXPECT_EQ(Index.FirstAtOrAbove(60), 0u);
    EXPECT_EQ(Index.FirstAtOrAbove(101), 2u);
    EXPECT_EQ(Index.FirstAtOrAbove(301), 3u);
}

TEST(TIndexBuilder, BuildsWhileLoadingTheIndexesThatTheLoadedTablesGive) {
    // Unsorted addresses over several 65,535-byte reads, the file delivered in small pieces or
    // cut anywhere (the rest then reads as zeros); every answer must be the walked index's.
    std::mt19937 Random(17);
    TMapContent Content;
    for (std::uint32_t I = 0; I < 30000; ++I) {
        Content.SymbolNames.push_back("r");
        Content.SymbolAddresses.push_back(Random() % 2000000);
        Content.LineRecords.push_back({I % 3, I, static_cast<std::uint32_t>(Random() % 2000000)});
    }
    Content.SourceFileNames = {"a.c", "b.c", "c.c"};
    const std::string Bytes = EncodeMapFile(Content);
    std::vector<std::pair<std::string, std::size_t>> Inputs = {{Bytes, 1 << 20}, {Bytes, 4093}};
    for (std::size_t Cut : {std::size_t{3}, std::size_t{70000}, std::size_t{150000},
                            std::size_t{300000}, Bytes.size() - 5})
        Inputs.push_back({Bytes.substr(0, Cut), 1 << 20});
    for (const auto& [Map, Step] : Inputs) {
        SCOPED_TRACE(std::to_string(Map.size()) + " bytes in pieces of " + std::to_string(Step));
        TIndexBuilder Built;
        std::optional<MapTables> Tables =
            LoadMapFile(std::make_unique<test::TPieceSource>(Map, Step), &Built);
        ASSERT_TRUE(Tables.has_value());
        const TLookup During(*Tables, std::move(Built));
        const TLookup After = test::LookupOf(*Tables);
        for (int I = 0; I < 20000; ++I) {
            const std::int64_t A = static_cast<std::int64_t>(Random() % 2000100) - 50;
            if (Tables->SymbolAddresses.Count() != 0) {
                ASSERT_EQ(During.Symbols.FirstAtOrAbove(A), After.Symbols.FirstAtOrAbove(A))
                    << "A = " << A;
            }
            if (Tables->LineRecords.Count() != 0) {
                ASSERT_EQ(During.Records.FirstAtOrAbove(A), After.Records.FirstAtOrAbove(A))
                    << "A = " << A;
            }
        }
    }
}

// The chains' search through the index of the pieces' ends finds what the chains' own search
// finds, at the ends and starts of pieces, in the gaps between them and beyond them all, for
// piece counts around the index's blocks.
TEST(ChainIndex, FindsTheCallOfTheChainsOwnSearch) {
    TMapContent Map;
    Map.SourceFileNames = {"a.c"};
    std::optional<MapTables> Tables =
        LoadMapFile(std::make_unique<TMemorySource>(EncodeMapFile(Map)));
    ASSERT_TRUE(Tables.has_value());
    std::mt19937 Random(24);
    for (std::uint32_t Count : {1u, 15u, 16u, 17u, 300u, 5000u}) {
        SCOPED_TRACE(Count);
        TInlineChainsContent Content;
        Content.Names = {"f"};
        Content.Calls = {{0, 0, 1, NoInlineCall}, {0, 0, 2, 0}};
        std::uint32_t At = 0x1000;
        for (std::uint32_t I = 0; I < Count; ++I) {
            At += Random() % 3 == 0 ? 0 : 1 + Random() % 40; // some pieces meet, some don't
            const std::uint32_t End = At + 1 + Random() % 30;
            Content.Pieces.push_back({At, End, I % 2});
            At = End;
        }
        // The tables answer as the map holds them; the chains come through its trailer.
        std::string Bytes =
            EncodeMapFile(Map) + *EncodeMapTrailer({.InlineChains = EncodeInlineChains(Content)});
        std::optional<MapTables> WithChains =
            LoadMapFile(std::make_unique<TMemorySource>(std::move(Bytes)));
        ASSERT_TRUE(WithChains.has_value());
        const TLookup Lookup = test::LookupOf(*WithChains);
        ASSERT_FALSE(Lookup.Chains.Empty());
        for (std::int64_t A = -1; A <= At + 2; ++A)
            ASSERT_EQ(Lookup.ChainCallAt(A), Lookup.Chains.CallAt(A)) << std::hex << A;
        EXPECT_EQ(Lookup.ChainCallAt(0xFFFFFFFF), NoInlineCall);
        EXPECT_EQ(Lookup.ChainCallAt(std::int64_t{0x100001001}), NoInlineCall);
    }
}

} // namespace
} // namespace quarnel
