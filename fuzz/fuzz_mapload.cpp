// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes loaded as a map file must give exactly the tables of a plain
// field-by-field reading of the same bytes.
#include "model.h"
#include "model_chains.h"
#include "quarnel/chains.h"
#include "quarnel/ioerror.h"
#include "quarnel/mapfile.h"
#include "quarnel/source.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

using namespace quarnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    // The pending error is process-wide; one left by an earlier input must not leak into this.
    TakeIoError();
    std::string Bytes(reinterpret_cast<const char*>(Data), Size);
    const fuzz::TModelMap Model = fuzz::ModelLoad(Bytes, /*ClearSigns=*/true);

    std::optional<MapTables> Tables = LoadMapFile(std::make_unique<TMemorySource>(Bytes));
    fuzz::Require(Tables.has_value(), "a source of known size always opens");
    fuzz::Require(!IoErrorPending(), "the loader takes every error of its own reads");
    fuzz::CheckTables(*Tables, Model);

    // The chains of the trailer decode as the plain reading of their payload says, or, damaged,
    // not at all.
    const fuzz::TModelChains Chains = fuzz::ModelDecodeChains(fuzz::ModelChainPayload(Bytes, Model),
                                                              Model.SymbolCount, Model.FileCount);
    TInlineChains Decoded;
    Decoded.Decode(Tables->Trailer.InlineChains(), *Tables);
    fuzz::Require(Decoded.Empty() == !Chains.Valid, "chains decode exactly when they are valid");
    if (Chains.Valid) {
        const TInlineChainsContent Got = Decoded.Content();
        fuzz::Require(Got.Names == Chains.Names && Got.ExtraFiles == Chains.ExtraFiles,
                      "chain names");
        fuzz::Require(Got.Calls.size() == Chains.Calls.size(), "chain calls");
        for (std::size_t I = 0; I < Got.Calls.size(); ++I) {
            const auto& Want = Chains.Calls[I];
            const std::uint32_t Parent =
                Want.Parent < 0 ? NoInlineCall : static_cast<std::uint32_t>(Want.Parent);
            fuzz::Require(Got.Calls[I] == TInlineCall{static_cast<std::uint32_t>(Want.Holder),
                                                      static_cast<std::uint32_t>(Want.File),
                                                      static_cast<std::uint32_t>(Want.Line),
                                                      Parent},
                          "chain call", I);
        }
        fuzz::Require(Got.Pieces.size() == Chains.Pieces.size(), "chain pieces");
        for (std::size_t I = 0; I < Got.Pieces.size(); ++I)
            fuzz::Require(Got.Pieces[I].Start == Chains.Pieces[I].Start &&
                              Got.Pieces[I].End == Chains.Pieces[I].End &&
                              Got.Pieces[I].Call == Chains.Pieces[I].Call,
                          "chain piece", I);
    }
    return 0;
}
