// SPDX-License-Identifier: MIT
// Fuzz target: a mutated ELF program is read and shaped into a map, in every inlining mode, and
// either refused with a message or turned into a map whose tables rise and that loads as written;
// with chains, the tables are those of the innermost answers, the chains decode, and the same
// map comes of a reading on several threads.
#include "model.h"
#include "quarnel/chains.h"
#include "quarnel/ioerror.h"
#include "quarnel/mapfile.h"
#include "quarnel/mkmap.h"
#include "quarnel/source.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using namespace quarnel;

namespace {

void CheckMap(const TMapContent& Map) {
    fuzz::Require(!Map.SymbolAddresses.empty() && !Map.LineRecords.empty(), "closing entries");
    fuzz::Require(Map.SymbolNames.size() == Map.SymbolAddresses.size(), "one name an address");
    for (std::size_t I = 1; I < Map.SymbolAddresses.size(); ++I)
        fuzz::Require(Map.SymbolAddresses[I - 1] < Map.SymbolAddresses[I], "routines rise", I);
    for (std::size_t I = 1; I < Map.LineRecords.size(); ++I)
        fuzz::Require(Map.LineRecords[I - 1].Address < Map.LineRecords[I].Address, "lines rise", I);
    for (std::size_t I = 0; I < Map.LineRecords.size(); ++I)
        fuzz::Require(Map.LineRecords[I].FileIndex < Map.SourceFileNames.size(), "file index", I);

    std::string Bytes = EncodeMapFile(Map);
    TakeIoError();
    std::optional<MapTables> Tables = LoadMapFile(std::make_unique<TMemorySource>(Bytes));
    fuzz::Require(Tables.has_value() && !IoErrorPending(), "the map loads");
    fuzz::CheckTables(*Tables, fuzz::ModelLoad(Bytes, /*ClearSigns=*/true));
}

// Checks a map made with chains against the map of the innermost answers, Inner.
void CheckChains(const TMapContent& Map, const std::string& Chains, const std::string& Inner) {
    const std::string Bytes = EncodeMapFile(Map);
    fuzz::Require(Bytes == Inner, "the tables of chains are those of inner");
    if (Chains.empty()) return;
    TakeIoError();
    std::optional<MapTables> Tables = LoadMapFile(std::make_unique<TMemorySource>(Bytes));
    fuzz::Require(Tables.has_value(), "the map loads");
    TInlineChains Decoded;
    Decoded.Decode(Chains, *Tables);
    fuzz::Require(!Decoded.Empty(), "the chains written decode");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    std::string Inner; // the map of the innermost answers, once made
    for (mkmap::TInlines Inlines :
         {mkmap::TInlines::Inner, mkmap::TInlines::Outer, mkmap::TInlines::Chain}) {
        // libelf may convert data in place, so every reading gets its own copy.
        std::vector<char> Image(Data, Data + Size);
        mkmap::TReadOptions Options;
        Options.Inlines = Inlines;
        Options.Demangle = Size % 2 == 1;
        const TExpected<mkmap::TProgramCode> Code =
            mkmap::ReadProgramImage(Image.data(), Image.size(), Options);
        if (!Code) {
            fuzz::Require(!Explain(Code.Error()).empty(), "a refusal says why");
            return 0;
        }
        std::string Chains;
        const bool WithChains = Inlines == mkmap::TInlines::Chain;
        const TExpected<TMapContent> Map =
            mkmap::BuildMapContent(*Code, WithChains ? &Chains : nullptr);
        if (!Map) {
            fuzz::Require(!Explain(Map.Error()).empty(), "a refusal says why");
            continue;
        }
        CheckMap(*Map);
        if (WithChains) {
            // Read on several threads, the program gives the same map and chains.
            std::vector<char> Again(Data, Data + Size);
            Options.Jobs = 3;
            const TExpected<mkmap::TProgramCode> Parallel =
                mkmap::ReadProgramImage(Again.data(), Again.size(), Options);
            fuzz::Require(static_cast<bool>(Parallel), "read on threads as on one");
            std::string ParallelChains;
            const TExpected<TMapContent> ParallelMap =
                mkmap::BuildMapContent(*Parallel, &ParallelChains);
            fuzz::Require(ParallelMap && EncodeMapFile(*ParallelMap) == EncodeMapFile(*Map) &&
                              ParallelChains == Chains,
                          "the same map on threads");
        }
        if (Inlines == mkmap::TInlines::Inner) Inner = EncodeMapFile(*Map);
        if (WithChains && !Inner.empty()) CheckChains(*Map, Chains, Inner);
    }
    return 0;
}
