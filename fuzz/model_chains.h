// SPDX-License-Identifier: MIT
// Plain reference models of the inline chains in a map's trailer: where the trailer lies, the
// chains' payload read field by field with every check of its layout, and the callers an
// address must show.
#pragma once

#include "model.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::fuzz {

// Where the tables of the map Bytes end, when the file holds them whole; npos otherwise.
inline std::size_t ModelTablesEnd(std::string_view Bytes, const TModelMap& Model) {
    // A failed read leaves at least one table shorter than its count. One case slips past this
    // test: a last file name whose text is cut short is still held, as zeros of its claimed
    // length. The size check at the end catches it, because End then passes the end of Bytes.
    if (Model.SymbolNames.size() != Model.SymbolCount ||
        Model.SymbolAddresses.size() != Model.SymbolCount ||
        Model.LineRecords.size() != Model.LineCount ||
        Model.SourceFileNames.size() != Model.FileCount)
        return std::string_view::npos;
    // The 12 is the three four-byte counts. One symbol "ab", one line record and one file "c" give
    // 12 + 4 + 12, then 3 + 2 for the names: 33.
    std::uint64_t End =
        12 + std::uint64_t{4} * Model.SymbolCount + 12 * std::uint64_t{Model.LineCount};
    for (const auto* Names : {&Model.SymbolNames, &Model.SourceFileNames})
        for (const std::optional<std::string>& Name : *Names)
            End += 1 + (Name ? Name->size() : 0);
    return End <= Bytes.size() ? static_cast<std::size_t>(End) : std::string_view::npos;
}

// The payload of the first section of tag 3 in the trailer after the tables, if there is one.
inline std::string_view ModelChainPayload(std::string_view Bytes, const TModelMap& Model) {
    std::size_t At = ModelTablesEnd(Bytes, Model);
    if (At == std::string_view::npos || Bytes.size() - At < 9 ||
        Bytes.substr(At, 9) != std::string_view("QRNLTRL\x1a\x01", 9))
        return {};
    At += 9;
    // At never passes the size, so the subtraction can't wrap.
    while (Bytes.size() - At >= 6) {
        auto Byte = [&](std::size_t I) {
            return std::uint32_t{static_cast<unsigned char>(Bytes[At + I])};
        };
        const std::uint32_t Tag = Byte(0) | Byte(1) << 8;
        const std::uint64_t Length = Byte(2) | Byte(3) << 8 | Byte(4) << 16 | Byte(5) << 24;
        At += 6;
        if (Tag == 0 || Length > Bytes.size() - At) return {};
        // The payload is returned whatever its version or length; ModelDecodeChains turns down an
        // empty one or another version.
        if (Tag == 3) return Bytes.substr(At, static_cast<std::size_t>(Length));
        At += static_cast<std::size_t>(Length);
    }
    return {};
}

// The chains as a payload must be read; Valid is false where it is damaged in any way.
struct TModelChains {
    // Holder and File count through the map's own table first and then on into Names or
    // ExtraFiles.
    struct TCall {
        std::uint64_t Holder, File, Line;
        std::int64_t Parent; // -1: none
    };
    // Covers Start up to but not including End; Call indexes Calls.
    struct TPiece {
        std::uint64_t Start, End, Call;
    };
    bool Valid = false;
    std::vector<std::optional<std::string>> Names, ExtraFiles;
    std::vector<TCall> Calls;
    std::vector<TPiece> Pieces;
};

// MapRoutines and MapFiles must be the counts of the map the chains are later shown with, since
// ModelCallers subtracts those counts to index Names and ExtraFiles. The vectors may be partly
// filled when Valid is false.
inline TModelChains ModelDecodeChains(std::string_view Payload, std::uint64_t MapRoutines,
                                      std::uint64_t MapFiles) {
    TModelChains Chains;
    std::size_t At = 0;
    bool Bad = false;
    // Seven bits a byte, lowest first: AC 02 is 0x2C + (2 << 7) = 300. Five bytes can carry 35
    // bits, hence the separate check against 32.
    auto Number = [&]() -> std::uint64_t {
        std::uint64_t Value = 0;
        for (int I = 0; I < 5; ++I) {
            if (At >= Payload.size()) break;
            const auto Byte = static_cast<unsigned char>(Payload[At++]);
            Value |= std::uint64_t{Byte & 0x7Fu} << (7 * I);
            if ((Byte & 0x80) == 0) {
                if (Value > 0xFFFFFFFF) break;
                return Value;
            }
        }
        Bad = true;
        return 0;
    };
    auto Names = [&](std::vector<std::optional<std::string>>& Into) {
        const std::uint64_t Count = Number();
        for (std::uint64_t I = 0; I < Count && !Bad; ++I) {
            if (At >= Payload.size()) {
                Bad = true;
                break;
            }
            const std::size_t Length = static_cast<unsigned char>(Payload[At++]);
            if (Length > Payload.size() - At) {
                Bad = true;
                break;
            }
            // An absent name still takes a place, so that later indexes hold.
            if (Length == 0)
                Into.emplace_back();
            else
                Into.emplace_back(std::string(Payload.substr(At, Length)));
            At += Length;
        }
    };
    if (Payload.empty() || Payload[At++] != 1) return Chains;
    Names(Chains.Names);
    Names(Chains.ExtraFiles);
    const std::uint64_t Calls = Bad ? 0 : Number();
    for (std::uint64_t I = 0; I < Calls && !Bad; ++I) {
        // Braces evaluate left to right, which keeps the reads in payload order.
        TModelChains::TCall Call{Number(), Number(), Number(), 0};
        const std::uint64_t Up = Number();
        Call.Parent = Up == 0 ? -1 : static_cast<std::int64_t>(I) - static_cast<std::int64_t>(Up);
        // The depth, walked link by link: each link must lead to an earlier call.
        std::uint64_t Depth = 1;
        for (std::int64_t P = Call.Parent; P >= 0 && Depth <= 1024; P = Chains.Calls[P].Parent)
            ++Depth;
        if (Call.Holder >= MapRoutines + Chains.Names.size() ||
            Call.File >= MapFiles + Chains.ExtraFiles.size() || Up > I || Depth > 1024)
            Bad = true;
        Chains.Calls.push_back(Call);
    }
    const std::uint64_t Pieces = Bad ? 0 : Number();
    std::uint64_t Covered = 0;
    for (std::uint64_t I = 0; I < Pieces && !Bad; ++I) {
        // Starts are stored as gaps from the previous end: 16, 4 and then 0, 8 give 16 to 20 and
        // 20 to 28.
        const std::uint64_t Start = Covered + Number();
        const std::uint64_t End = Start + Number();
        const std::uint64_t Call = Number();
        if (End <= Start || End > 0xFFFFFFFF || Call >= Chains.Calls.size()) Bad = true;
        Chains.Pieces.push_back({Start, End, Call});
        Covered = End;
    }
    Chains.Valid = !Bad && At == Payload.size() && !Chains.Pieces.empty();
    return Chains;
}

// The lines of the inlined callers quarnel must write after the answer for A.
inline std::vector<std::string> ModelCallers(std::int64_t A, const TModelChains& Chains,
                                             const TModelMap& Model) {
    std::vector<std::string> Lines;
    if (!Chains.Valid || A < 1 || A > 0xFFFFFFFF) return Lines;
    // A return address follows its call, so the byte before it decides. For a piece from 16 to 20,
    // A = 20 matches and A = 16 doesn't.
    const auto Byte = static_cast<std::uint64_t>(A - 1);
    for (const TModelChains::TPiece& Piece : Chains.Pieces) {
        if (Piece.Start > Byte || Byte >= Piece.End) continue;
        // Goes from the innermost call outwards, two lines for each.
        for (auto C = static_cast<std::int64_t>(Piece.Call); C >= 0; C = Chains.Calls[C].Parent) {
            const TModelChains::TCall& Call = Chains.Calls[C];
            // With three map files, File 4 is ExtraFiles[1].
            std::optional<std::string> File =
                Call.File < Model.FileCount ? Model.FileName(static_cast<std::uint32_t>(Call.File))
                                            : Chains.ExtraFiles[Call.File - Model.FileCount];
            std::optional<std::string> Routine =
                Call.Holder < Model.SymbolCount
                    ? Model.SymbolName(static_cast<std::uint32_t>(Call.Holder))
                    : Chains.Names[Call.Holder - Model.SymbolCount];
            Lines.push_back(Routine.value_or("??") + "\r\n");
            Lines.push_back("File: " + File.value_or("??") +
                            ", Line: " + std::to_string(Call.Line) + "\r\n");
        }
        break;
    }
    return Lines;
}

} // namespace quarnel::fuzz
