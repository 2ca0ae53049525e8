// SPDX-License-Identifier: MIT
// Fuzz target: a map written by EncodeMapFile from random tables, and EncodeMapTrailerSections from
// random sections, loads as those tables and that trailer, every
// prefix of it loads as the tables up to the cut with zeros and absent names after it, and a
// source that breaks part way loses exactly the fill it broke in and everything after it.
#include "failing_source.h"
#include "model.h"
#include "quarnel/ioerror.h"
#include "quarnel/mapfile.h"
#include "quarnel/source.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace quarnel;

namespace {

// Names are made from a length and a seed byte rather than taken byte by byte from the input,
// so that short inputs still give maps that cross the reader's 65,535-byte buffer.
std::optional<std::string> RandomName(FuzzedDataProvider& In) {
    switch (In.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        return std::nullopt;
    case 1:
        return std::string(); // written as absent as well
    case 2:
        return In.ConsumeRandomLengthString(300);
    default: {
        std::size_t Length = In.ConsumeIntegralInRange<std::size_t>(1, 300);
        auto Seed = In.ConsumeIntegral<unsigned char>();
        std::string Name(Length, '\0');
        for (std::size_t I = 0; I < Length; ++I)
            Name[I] = static_cast<char>(Seed + I * 7);
        return Name;
    }
    }
}

// A run of Count values from a start and a step, with a few taken from the input.
std::vector<std::uint32_t> RandomWords(FuzzedDataProvider& In, std::size_t Count) {
    std::vector<std::uint32_t> Words(Count);
    auto Start = In.ConsumeIntegral<std::uint32_t>();
    auto Step = In.ConsumeIntegral<std::uint32_t>();
    for (std::size_t I = 0; I < Count; ++I)
        Words[I] = In.remaining_bytes() >= 4 && In.ConsumeBool()
                       ? In.ConsumeIntegral<std::uint32_t>()
                       : Start + Step * I;
    return Words;
}

TMapContent RandomContent(FuzzedDataProvider& In) {
    TMapContent Content;
    Content.SymbolNames.resize(In.ConsumeIntegralInRange<std::size_t>(0, 400));
    for (auto& Name : Content.SymbolNames)
        Name = RandomName(In);
    Content.SymbolAddresses = RandomWords(In, Content.SymbolNames.size());
    std::size_t Records = In.ConsumeIntegralInRange<std::size_t>(0, 12000);
    std::vector<std::uint32_t> Fields = RandomWords(In, 3 * Records);
    for (std::size_t I = 0; I < Records; ++I)
        Content.LineRecords.push_back({Fields[3 * I], Fields[3 * I + 1], Fields[3 * I + 2]});
    Content.SourceFileNames.resize(In.ConsumeIntegralInRange<std::size_t>(0, 300));
    for (auto& Name : Content.SourceFileNames)
        Name = RandomName(In);
    return Content;
}

// Random trailer sections: known and unknown tags, payloads in and out of their limits.
std::vector<std::pair<std::uint16_t, std::string>> RandomSections(FuzzedDataProvider& In) {
    std::vector<std::pair<std::uint16_t, std::string>> Sections(
        In.ConsumeIntegralInRange<std::size_t>(0, 6));
    for (auto& [Tag, Payload] : Sections) {
        Tag = In.ConsumeIntegralInRange<std::uint16_t>(1, 5);
        Payload = In.ConsumeBool()
                      ? std::string(In.ConsumeIntegralInRange<std::size_t>(0, 300), 'p')
                      : In.ConsumeRandomLengthString(80);
    }
    return Sections;
}

// What the sections must load as, said from the design rather than from the bytes: the first
// section of each known tag counts when it keeps its limits.
fuzz::TModelMapTrailer ExpectedTrailer(const std::vector<TTrailerSection>& Sections) {
    fuzz::TModelMapTrailer Trailer;
    Trailer.Present = true;
    bool Seen[4] = {};
    for (const TTrailerSection& S : Sections) {
        if (S.Tag > 3 || Seen[S.Tag]) continue;
        Seen[S.Tag] = true;
        const std::size_t L = S.Payload.size();
        if (S.Tag == 1 && L >= 1 && L <= 64) Trailer.BuildId = S.Payload;
        if (S.Tag == 2 && L >= 1 && L <= 255 && fuzz::ModelUtf8(S.Payload) &&
            S.Payload.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos)
            Trailer.Module = S.Payload;
        if (S.Tag == 3 && fuzz::ModelChainsRead(S.Payload)) Trailer.Chains = S.Payload;
    }
    return Trailer;
}

// What a name of Content is in the file: cut to 255 bytes, and absent when empty.
std::optional<std::string> Stored(const std::optional<std::string>& Name) {
    if (!Name || Name->empty()) return std::nullopt;
    return Name->substr(0, 255);
}

// The tables the first Cut bytes of Content's file must load as, walked over Content itself:
// a field is there when it ends at or before the cut and no earlier field was cut.
fuzz::TModelMap Expected(const TMapContent& Content, std::size_t Cut) {
    fuzz::TModelMap Model;
    std::size_t At = 0;
    bool Failed = false;
    auto Fits = [&](std::size_t Size) {
        Failed = Failed || At + Size > Cut;
        At += Size;
        return !Failed;
    };
    auto Names = [&](const std::vector<std::optional<std::string>>& From,
                     std::vector<std::optional<std::string>>& To) {
        for (const auto& Name : From) {
            if (!Fits(1)) return;
            std::optional<std::string> Kept = Stored(Name);
            if (Kept && !Fits(Kept->size())) Kept = std::string(Kept->size(), '\0');
            To.push_back(Kept);
            if (Failed) return;
        }
    };
    if (Fits(4)) Model.SymbolCount = static_cast<std::uint32_t>(Content.SymbolNames.size());
    if (Model.SymbolCount != 0) Names(Content.SymbolNames, Model.SymbolNames);
    for (std::uint32_t I = 0; I < Model.SymbolCount && Fits(4); ++I)
        Model.SymbolAddresses.push_back(Content.SymbolAddresses[I]);
    if (Fits(4)) Model.LineCount = static_cast<std::uint32_t>(Content.LineRecords.size());
    for (std::uint32_t I = 0; I < Model.LineCount && Fits(12); ++I)
        Model.LineRecords.push_back(Content.LineRecords[I]);
    if (Fits(4)) Model.FileCount = static_cast<std::uint32_t>(Content.SourceFileNames.size());
    if (Model.FileCount != 0) Names(Content.SourceFileNames, Model.SourceFileNames);
    Model.TablesWhole = !Failed;
    return Model;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    TakeIoError();
    FuzzedDataProvider In(Data, Size);
    // Where to cut and where the source breaks are taken first: the tables use up the input.
    const auto CutPoint = In.ConsumeIntegral<std::uint32_t>();
    const auto FailPoint = In.ConsumeIntegral<std::uint32_t>();
    const auto How =
        In.ConsumeBool() ? TFailingSource::TFailure::Error : TFailingSource::TFailure::EarlyEnd;
    const TMapContent Content = RandomContent(In);
    // The trailer is taken last, so that the inputs made before it still give the same tables.
    const bool WithTrailer = In.ConsumeBool();
    const std::vector<std::pair<std::uint16_t, std::string>> Random = RandomSections(In);
    std::vector<TTrailerSection> Sections;
    for (const auto& [Tag, Payload] : Random)
        Sections.push_back({Tag, Payload});
    const std::string Tables = EncodeMapFile(Content);
    const std::string Bytes =
        Tables + (WithTrailer ? EncodeMapTrailerSections(Sections) : std::string());
    const std::size_t Cut = CutPoint % (Bytes.size() + 1);
    // The trailer of the first Size bytes, which the tables must fit in.
    auto TrailerOf = [&](std::size_t Size) {
        return Size < Tables.size() ? fuzz::TModelMapTrailer{}
                                    : fuzz::ModelMapTrailer(std::string_view(Bytes).substr(
                                          Tables.size(), Size - Tables.size()));
    };

    std::optional<MapTables> Whole = LoadMapFile(std::make_unique<TMemorySource>(Bytes));
    fuzz::Require(Whole.has_value(), "the whole map opens");
    fuzz::TModelMap All = Expected(Content, Bytes.size());
    All.Trailer = WithTrailer ? ExpectedTrailer(Sections) : fuzz::TModelMapTrailer{};
    fuzz::CheckTables(*Whole, All);

    const std::string Prefix = Bytes.substr(0, Cut);
    std::optional<MapTables> Cutted = LoadMapFile(std::make_unique<TMemorySource>(Prefix));
    fuzz::Require(Cutted.has_value(), "a prefix opens");
    fuzz::TModelMap Part = Expected(Content, Cut);
    Part.Trailer = TrailerOf(Cut);
    fuzz::CheckTables(*Cutted, Part);

    // The reader fetches the file in fills of 65,535 bytes; one that comes short or fails is
    // not delivered at all, so the tables read as though every byte from its start were zero.
    const std::size_t FailAt = FailPoint % (Bytes.size() + 1);
    const std::size_t Delivered = FailAt == Bytes.size() ? FailAt : FailAt / 65535 * 65535;
    std::string Zeroed = Bytes.substr(0, Delivered) + std::string(Bytes.size() - Delivered, '\0');
    fuzz::TModelMap Broken = fuzz::ModelLoad(Zeroed, /*ClearSigns=*/false);
    // The fill that fails leaves the reader failed: tables that reach into it are not whole,
    // and a trailer is read only up to it.
    Broken.TablesWhole = Tables.size() <= Delivered;
    Broken.Trailer = TrailerOf(Delivered);
    std::optional<MapTables> Failed =
        LoadMapFile(std::make_unique<TFailingSource>(Bytes, FailAt, How));
    fuzz::Require(Failed.has_value(), "a failing source opens");
    fuzz::Require(!IoErrorPending(), "the loader takes the error of its own reads");
    fuzz::CheckTables(*Failed, Broken);
    return 0;
}
