// SPDX-License-Identifier: MIT
// The report trailer's reader: the lines behind the report's first byte 26, fed as they come.
#include "quarnel/reporttrailer.h"

#include "quarnel/mapfile.h"

#include <cstring>

namespace quarnel {

namespace {

// The value of the hexadecimal digit C (either case), or -1.
int HexDigit(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

} // namespace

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
            const std::string_view Digits = Text.substr(Name.size());
            bool Valid = Digits.size() >= 2 && Digits.size() <= 2 * MaxBuildIdBytes &&
                         Digits.size() % 2 == 0;
            for (std::size_t I = 0; Valid && I < Digits.size(); I += 2) {
                const int High = HexDigit(Digits[I]), Low = HexDigit(Digits[I + 1]);
                Valid = High >= 0 && Low >= 0;
                if (Valid) Id[I / 2] = static_cast<unsigned char>(High << 4 | Low);
            }
            IdSize = Valid ? Digits.size() / 2 : 0;
        }
        constexpr std::string_view ModuleKey = "Module: ";
        if (Text.substr(0, ModuleKey.size()) == ModuleKey && !ModuleSeen) {
            ModuleSeen = true;
            const std::string_view Value = Text.substr(ModuleKey.size());
            if (!Value.empty() && Value.size() <= sizeof ModuleName && IsValidUtf8(Value) &&
                Value.find_first_of(std::string_view("\0/", 2)) == std::string_view::npos) {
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

} // namespace quarnel
