// SPDX-License-Identifier: MIT
// The report trailer's reader, the lines behind the report's first byte 26 fed as they come, and
// its writer.
#include "quarnel/reporttrailer.h"

#include "quarnel/support.h"

#include <cstring>

namespace quarnel {

std::size_t TReportTrailer::Feed(std::string_view Piece) {
    std::size_t Used = 0;
    while (Used < Piece.size() && State != TState::Ended) {
        if (Bytes == MaxBytes) {
            // What lies past the limit is not read; a line cut by it does not count.
            State = TState::Ended;
            break;
        }
        const char C = Piece[Used++];
        ++Bytes;
        if (C == '\n') {
            // A CR before the LF belongs to the line end.
            std::size_t Size = LineSize;
            if (Size != 0 && Line[Size - 1] == '\r') --Size;
            TakeLine(std::string_view(Line, Size));
            LineSize = 0;
        } else if (LineSize == MaxLine + 1) {
            State = TState::Ended; // longer than a line may be, even with a CR
        } else {
            Line[LineSize++] = C;
        }
    }
    return Used;
}

void TReportTrailer::Finish() {
    if (State != TState::Ended && LineSize != 0) {
        std::size_t Size = LineSize;
        if (Line[Size - 1] == '\r') --Size;
        TakeLine(std::string_view(Line, Size));
    }
    State = TState::Ended;
}

void TReportTrailer::TakeLine(std::string_view Text) {
    if (Text.size() > MaxLine) {
        State = TState::Ended;
        return;
    }
    switch (State) {
    case TState::LineEnd:
        // The byte 26 stands on a line of its own.
        State = Text.empty() ? TState::Version : TState::Ended;
        return;
    case TState::Version:
        State = Text == "Trailer: 1" ? TState::Fields : TState::Ended;
        break;
    case TState::Fields: {
        constexpr std::string_view Name = "Build-ID: ";
        if (Text.substr(0, Name.size()) == Name && !IdSeen) {
            IdSeen = true;
            IdSize = support::DecodeBuildId(Text.substr(Name.size()), Id);
        }
        constexpr std::string_view ModuleKey = "Module: ";
        if (Text.substr(0, ModuleKey.size()) == ModuleKey && !ModuleSeen) {
            ModuleSeen = true;
            const std::string_view Value = Text.substr(ModuleKey.size());
            if (IsModuleName(Value)) {
                std::memcpy(ModuleName, Value.data(), Value.size());
                ModuleSize = Value.size();
            }
        }
        constexpr std::string_view LeftOutKey = "Left-Out: ";
        if (Text.substr(0, LeftOutKey.size()) == LeftOutKey && !LeftOutSeen) {
            LeftOutSeen = true;
            LeftOutValue = ParseLeftOut(Text.substr(LeftOutKey.size()));
        }
        break;
    }
    case TState::Ended:
        return;
    }
    if (++Lines == MaxLines) State = TState::Ended;
}

namespace {

// The decimal number that Text is whole, of at most 32 bits; nothing for any other text.
std::optional<std::uint32_t> ParseDecimal32(std::string_view Text) {
    if (Text.empty()) return std::nullopt;
    std::uint64_t Value = 0;
    for (const char C : Text) {
        if (C < '0' || C > '9') return std::nullopt;
        Value = Value * 10 + static_cast<unsigned>(C - '0');
        if (Value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(Value);
}

} // namespace

std::optional<TLeftOut> ParseLeftOut(std::string_view Value) {
    constexpr std::string_view Between = " after ";
    const std::size_t At = Value.find(Between);
    if (At == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint32_t> Count = ParseDecimal32(Value.substr(0, At));
    const std::optional<std::uint32_t> After = ParseDecimal32(Value.substr(At + Between.size()));
    if (!Count || !After || *After == 0) return std::nullopt;
    return TLeftOut{*Count, *After};
}

TReportTrailer ReadReportTrailer(std::string_view Report) {
    TReportTrailer Trailer;
    const std::size_t Marker = Report.find('\x1a');
    if (Marker != std::string_view::npos) Trailer.Feed(Report.substr(Marker + 1));
    Trailer.Finish();
    return Trailer;
}

bool IsReportModuleName(std::string_view Name) {
    for (const char C : Name)
        if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) return false;
    return IsModuleName(Name);
}

std::optional<std::string> EncodeReportTrailer(const TReportTrailerFields& Fields,
                                               TTrailerField* Refused) {
    TTrailerField Refusal = DroppedField(Fields.BuildId, Fields.Module, IsReportModuleName);
    if (Refusal == TTrailerField::None && Fields.LeftOut.Count != 0 && Fields.LeftOut.After == 0)
        Refusal = TTrailerField::LeftOut;
    if (Refused != nullptr) *Refused = Refusal;
    if (Refusal != TTrailerField::None) return std::nullopt;
    std::string Out = "\x1A\nTrailer: 1\n";
    if (!Fields.BuildId.empty())
        Out +=
            "Build-ID: " + support::LowerHex(Fields.BuildId.data(), Fields.BuildId.size()) + "\n";
    if (!Fields.Module.empty()) Out += "Module: " + std::string(Fields.Module) + "\n";
    if (Fields.LeftOut.Count != 0)
        Out += "Left-Out: " + std::to_string(Fields.LeftOut.Count) + " after " +
               std::to_string(Fields.LeftOut.After) + "\n";
    return Out;
}

} // namespace quarnel
