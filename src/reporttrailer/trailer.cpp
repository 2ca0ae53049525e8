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
        break;
    }
    case TState::Ended:
        return;
    }
    if (++Lines == MaxLines) State = TState::Ended;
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
    const TTrailerField Refusal = DroppedField(Fields.BuildId, Fields.Module, IsReportModuleName);
    if (Refused != nullptr) *Refused = Refusal;
    if (Refusal != TTrailerField::None) return std::nullopt;
    std::string Out = "\x1A\nTrailer: 1\n";
    if (!Fields.BuildId.empty())
        Out +=
            "Build-ID: " + support::LowerHex(Fields.BuildId.data(), Fields.BuildId.size()) + "\n";
    if (!Fields.Module.empty()) Out += "Module: " + std::string(Fields.Module) + "\n";
    return Out;
}

} // namespace quarnel
