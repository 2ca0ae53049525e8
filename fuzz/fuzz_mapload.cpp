// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes loaded as a map file must give exactly the tables of a plain
// field-by-field reading of the same bytes; loaded in place through their trailer's structures,
// they must be answered within their own bytes.
#include "model.h"
#include "model_chains.h"
#include "quarnel/chains.h"
#include "quarnel/index.h"
#include "quarnel/ioerror.h"
#include "quarnel/mapfile.h"
#include "quarnel/source.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace quarnel;

namespace {

// Whether Name, if any, lies inside Bytes.
bool Inside(const std::optional<std::string_view>& Name, const std::string& Bytes) {
    return !Name || (Name->data() >= Bytes.data() &&
                     Name->data() + Name->size() <= Bytes.data() + Bytes.size());
}

// The bytes loaded in place, where their structures let them be, answer every address with
// entries of their tables and names within their bytes, and chains that end; where they are
// not taken, the tables are those of the whole read.
void CheckInPlace(const std::string& Bytes, const MapTables& Whole) {
    TIndexBuilder Indexes;
    std::optional<MapTables> Placed =
        LoadMapFile(std::make_unique<TMemorySource>(Bytes, true), &Indexes, TMapReading::InPlace);
    fuzz::Require(Placed.has_value(), "a source of known size always opens");
    fuzz::Require(!IoErrorPending(), "the loader takes every error of its own reads");
    if (!Placed->InPlace) {
        fuzz::Require(Placed->SymbolNames.Count() == Whole.SymbolNames.Count() &&
                          Placed->LineRecords.Count() == Whole.LineRecords.Count(),
                      "a map not placed is read whole");
        return;
    }
    const TLookup Lookup(*Placed, std::move(Indexes));
    std::vector<std::int64_t> Probes = {-1, 0, 1, 0xFFFFFFFF, 0x100000000};
    for (std::uint32_t I = 0; I < Placed->SymbolAddresses.Count() && I < 64; ++I)
        for (const std::int64_t Step : {-1, 0, 1})
            Probes.push_back(std::int64_t{Placed->SymbolAddresses.At(I)} + Step);
    for (std::uint32_t I = 0; I < Placed->LineRecords.Count() && I < 64; ++I)
        Probes.push_back(std::int64_t{Placed->LineRecords.At(I).Address} + 1);
    for (const std::int64_t A : Probes) {
        if (Placed->SymbolAddresses.Count() != 0) {
            const std::uint32_t J = Lookup.Symbols.FirstAtOrAbove(A);
            fuzz::Require(J < Placed->SymbolAddresses.Count(), "a routine of the table");
            if (J > 0)
                fuzz::Require(Inside(Placed->SymbolNames.At(J - 1), Bytes), "a routine's name");
        }
        if (Placed->LineRecords.Count() != 0) {
            const std::uint32_t R = Lookup.Records.FirstAtOrAbove(A);
            fuzz::Require(R < Placed->LineRecords.Count(), "a record of the table");
            fuzz::Require(
                Inside(Placed->SourceFileNames.At(Placed->LineRecords.At(R).FileIndex), Bytes),
                "a record's file");
        }
        std::uint32_t Depth = 0;
        for (std::uint32_t Call = Lookup.ChainCallAt(A); Call != NoInlineCall; ++Depth) {
            fuzz::Require(Depth < MaxInlineDepth, "a chain ends");
            const TInlineChains::TCaller Caller = Lookup.Chains.Caller(Call);
            fuzz::Require(Inside(Caller.Routine, Bytes) && Inside(Caller.File, Bytes),
                          "a caller's names");
            Call = Caller.Next;
        }
    }
}

} // namespace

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
    CheckInPlace(Bytes, *Tables);
    return 0;
}
