// SPDX-License-Identifier: MIT
// The number text parser: signed 64-bit values from text with a sign, a base prefix and a size
// letter, recovering the readable beginning of text that is not a clean number.
#pragma once

#include "quarnel/text.h"

#include <cstddef>
#include <cstdint>

namespace quarnel {

// Blanks are the space and the tab; nothing else counts as one.
inline bool IsBlank(char Byte) {
    return Byte == ' ' || Byte == '\t';
}

struct TParseResult {
    std::int64_t Value;
    // 0 for success, else the 1-based position of the first byte not accepted (it may be one
    // past the end of the text).
    std::size_t ErrorPosition;
};

// Reads Text as an integer with optional leading blanks, sign and base prefix ($ X x 0x 0X % &).
// Never fails as such: an unacceptable byte gives value 0 and its position.
TParseResult ParseInteger(const ShortText& Text);

// Reads Text as ParseInteger does, but on an error keeps the value of the text before it, scaled by
// a size letter K, M, G or T found at the error position of Text without blanks. Always a value.
std::int64_t ParseSizedNumber(const ShortText& Text);

// The address of a report line: ParseSizedNumber of "$" followed by Line. A line of one to
// sixteen hexadecimal digits, which is what reports hold, is read directly, without the parser.
std::int64_t ParseAddress(const ShortText& Line);

// Removes every blank from Text, keeping the order of the rest.
void StripBlanks(ShortText& Text);

// Returns a copy of Text without blanks.
ShortText WithoutBlanks(const ShortText& Text);

} // namespace quarnel
