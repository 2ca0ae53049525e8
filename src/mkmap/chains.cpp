// SPDX-License-Identifier: MIT
// Shapes the inlined calls read from a program into the inline chains of its map's trailer.
#include "chains.h"

#include <string_view>
#include <unordered_map>

namespace quarnel::mkmap {

namespace {

// A call as it prints: its holder, file and line, and the call outwards of it.
struct TCallKey {
    std::uint32_t Holder, File, Line, Parent;
    friend bool operator==(const TCallKey&, const TCallKey&) = default;
};

struct TCallKeyHash {
    std::size_t operator()(const TCallKey& Key) const {
        std::uint64_t H = Key.Holder;
        for (std::uint32_t Part : {Key.File, Key.Line, Key.Parent})
            H = (H ^ Part) * 0x100000001B3ULL;
        return static_cast<std::size_t>(H ^ (H >> 29));
    }
};

// Chains with every call written once however often it is read: a call that names the same
// holder, file and line as an earlier one, under the same caller, is that earlier one. Since a
// parent comes first, the calls keep their order; pieces that now name one call and touch
// become one.
void MergeAlikeCalls(TInlineChainsContent& Chains) {
    std::unordered_map<TCallKey, std::uint32_t, TCallKeyHash> Known;
    std::vector<std::uint32_t> Same(Chains.Calls.size());
    std::vector<TInlineCall> Calls;
    for (std::size_t I = 0; I < Chains.Calls.size(); ++I) {
        TInlineCall Call = Chains.Calls[I];
        if (Call.Parent != NoInlineCall) Call.Parent = Same[Call.Parent];
        auto [Entry, Added] =
            Known.try_emplace(TCallKey{Call.Holder, Call.File, Call.Line, Call.Parent},
                              static_cast<std::uint32_t>(Calls.size()));
        if (Added) Calls.push_back(Call);
        Same[I] = Entry->second;
    }
    Chains.Calls = std::move(Calls);
    std::size_t Kept = 0;
    for (TInlinePiece Piece : Chains.Pieces) {
        Piece.Call = Same[Piece.Call];
        if (Kept != 0 && Chains.Pieces[Kept - 1].End == Piece.Start &&
            Chains.Pieces[Kept - 1].Call == Piece.Call)
            Chains.Pieces[Kept - 1].End = Piece.End;
        else
            Chains.Pieces[Kept++] = Piece;
    }
    Chains.Pieces.resize(Kept);
}

} // namespace

std::string EncodeChains(const TProgramCode& Code, std::vector<TInlinePiece> Pieces,
                         const std::vector<std::uint32_t>& FileIndex, const TMapContent& Map,
                         TMapShape Shape) {
    if (Pieces.empty()) return {};
    // The calls the pieces reach, and all those outside them: each is marked once, since a walk
    // outwards stops at the first call marked already.
    const std::size_t Count = Code.InlineCalls.size();
    std::vector<std::uint32_t> NewIndex(Count, NoInlineCall);
    constexpr std::uint32_t Reached = 0;
    for (const TInlinePiece& Piece : Pieces)
        for (std::uint32_t C = Piece.Call; C != NoCallRead && NewIndex[C] == NoInlineCall;
             C = Code.InlineCalls[C].Parent)
            NewIndex[C] = Reached;

    // A holder whose name the map's routine table holds is that entry; the others are written
    // in the chains' own list, after the table's entries.
    const auto MapRoutines = static_cast<std::uint32_t>(Map.SymbolNames.size());
    std::unordered_map<std::string_view, std::uint32_t> InMap;
    std::uint32_t AbsentInMap = NoInlineCall;
    for (std::uint32_t I = 0; I < MapRoutines; ++I) {
        if (Map.SymbolNames[I])
            InMap.try_emplace(*Map.SymbolNames[I], I);
        else if (AbsentInMap == NoInlineCall)
            AbsentInMap = I;
    }

    // Calls keep their order, so a parent still comes before its calls; names and extra files
    // are numbered in order of first use.
    TInlineChainsContent Chains;
    std::vector<std::uint32_t> NameIndex(Code.HolderNames.size(), NoInlineCall);
    std::unordered_map<std::uint32_t, std::uint32_t> ExtraIndex;
    const auto MapFiles = static_cast<std::uint32_t>(Map.SourceFileNames.size());
    for (std::size_t I = 0; I < Count; ++I) {
        if (NewIndex[I] == NoInlineCall) continue;
        const TInlineCallRead& Read = Code.InlineCalls[I];
        NewIndex[I] = static_cast<std::uint32_t>(Chains.Calls.size());
        TInlineCall Call;
        std::uint32_t& Name = NameIndex[Read.Holder];
        if (Name == NoInlineCall) {
            const std::string& Text = Code.HolderNames[Read.Holder];
            auto Known = InMap.find(Text);
            if (Text.empty() && AbsentInMap != NoInlineCall) {
                Name = AbsentInMap;
            } else if (!Text.empty() && Known != InMap.end()) {
                Name = Known->second;
            } else {
                Name = MapRoutines + static_cast<std::uint32_t>(Chains.Names.size());
                Chains.Names.push_back(Text.empty() ? std::nullopt
                                                    : std::optional<std::string>(Text));
            }
        }
        Call.Holder = Name;
        // A call file that no line record names is written in the chains' own list, after the
        // map's files; an unknown one is the map's absent name, its first.
        if (Code.Files[Read.File].empty()) {
            Call.File = 0;
        } else if (FileIndex[Read.File] != UnusedFile) {
            Call.File = FileIndex[Read.File];
        } else {
            auto [Entry, Added] = ExtraIndex.try_emplace(
                Read.File, MapFiles + static_cast<std::uint32_t>(Chains.ExtraFiles.size()));
            if (Added) Chains.ExtraFiles.push_back(FileNameOrAbsent(Code.Files[Read.File]));
            Call.File = Entry->second;
        }
        Call.Line = Read.Line;
        Call.Parent = Read.Parent == NoCallRead ? NoInlineCall : NewIndex[Read.Parent];
        Chains.Calls.push_back(Call);
    }
    for (TInlinePiece& Piece : Pieces)
        Piece.Call = NewIndex[Piece.Call];
    Chains.Pieces = std::move(Pieces);
    if (Shape == TMapShape::Pruned) MergeAlikeCalls(Chains);
    return EncodeInlineChains(Chains);
}

} // namespace quarnel::mkmap
