// SPDX-License-Identifier: MIT
// Escaping of names for a terminal: the switch and the escaping itself.
#include "quarnel/escape.h"

#include "quarnel/support.h"

#include <cstring>

namespace quarnel {

namespace {
bool EscapeNames = false;
} // namespace

void SetNameEscaping(bool On) {
    EscapeNames = On;
}

bool NameEscaping() {
    return EscapeNames;
}

std::size_t EscapeName(std::string_view Name, char* Out, std::size_t Room) {
    const auto* Bytes = reinterpret_cast<const unsigned char*>(Name.data());
    const std::size_t Size = Name.size();
    std::size_t Made = 0;
    for (std::size_t I = 0; I < Size;) {
        const unsigned char Byte = Bytes[I];
        std::size_t Length =
            Byte >= 0x20 && Byte < 0x7F ? 1 : support::Utf8SequenceLength(Bytes + I, Size - I);
        // U+0080 to U+009F are the C1 controls, which terminals that read UTF-8 may obey as
        // they obey their 8-bit forms (U+009B is a CSI): both bytes are shown escaped.
        if (Length == 2 && Byte == 0xC2 && Bytes[I + 1] <= 0x9F) Length = 0;
        if (Length == 0) {
            if (Room - Made < 4) break;
            Out[Made++] = '\\';
            Out[Made++] = 'x';
            support::PutUpperHex(Byte, 2, Out + Made);
            Made += 2;
            Length = 1;
        } else {
            if (Room - Made < Length) break;
            std::memcpy(Out + Made, Bytes + I, Length);
            Made += Length;
        }
        I += Length;
    }
    return Made;
}

} // namespace quarnel
