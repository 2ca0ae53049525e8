// SPDX-License-Identifier: MIT
// Names shown on a terminal. Names from a map are written byte for byte to files and pipes; on a
// terminal, control bytes and bytes outside valid UTF-8 would be taken as commands, so there they
// are written as \xHH.
#pragma once

#include <cstddef>
#include <string_view>

namespace quarnel {

// Turns escaping of names on or off (off at start).
void SetNameEscaping(bool On);
// Whether names are escaped.
bool NameEscaping();
// The longest text EscapeName makes of a name of Length bytes.
constexpr std::size_t EscapedLength(std::size_t Length) {
    return 4 * Length;
}
// Writes Name to Out with every byte 0x00-0x1F, 0x7F, not part of a valid UTF-8 sequence, or
// part of one for a C1 control (U+0080-U+009F) as \xHH (upper-case digits), everything else as
// it is, as far as Room bytes hold it: an escape or a sequence that would pass them ends the name
// there, so none is cut in the middle. Returns the bytes written (at most
// EscapedLength(Name.size())).
std::size_t EscapeName(std::string_view Name, char* Out, std::size_t Room);

} // namespace quarnel
