// SPDX-License-Identifier: MIT
// Hexadecimal, build-ID text and UTF-8: the text rules every format and tool shares.
#include "quarnel/support.h"

namespace quarnel::support {

// Turns bytes and numbers into hexadecimal, reads build-ID digits back into bytes, and checks
// UTF-8. The Put functions write into the caller's buffer without a terminating null and return
// the position after the last digit; the string versions size their text first and let them fill
// it. Checking and decoding a build ID share one length rule, and the UTF-8 walk measures each
// non-ASCII sequence by its lead byte.
char* PutLowerHex(const void* Bytes, std::size_t Count, char* Out) noexcept {
    static constexpr char Digits[] = "0123456789abcdef";
    for (std::size_t I = 0; I < Count; ++I) {
        const unsigned Byte = static_cast<const unsigned char*>(Bytes)[I];
        *Out++ = Digits[Byte >> 4];
        *Out++ = Digits[Byte & 15];
    }
    return Out;
}

std::string LowerHex(const void* Bytes, std::size_t Count) {
    std::string Text(2 * Count, '\0');
    PutLowerHex(Bytes, Count, Text.data());
    return Text;
}

char* PutUpperHex(std::uint64_t Value, unsigned Digits, char* Out) noexcept {
    // The highest digit comes first: Value 0x1AB with Digits 2 shifts by 4, then 0, and gives
    // "AB", dropping what doesn't fit. Digits may be at most 16, as a shift by 64 is undefined.
    for (unsigned Shift = 4 * Digits; Shift != 0; Shift -= 4)
        *Out++ = "0123456789ABCDEF"[(Value >> (Shift - 4)) & 15];
    return Out;
}

std::string UpperHex8(std::uint32_t Value) {
    std::string Text(8, '\0');
    PutUpperHex(Value, 8, Text.data());
    return Text;
}

namespace {

// Whether Digits have the length of a build ID's text: even, 2 to 128.
bool HasBuildIdLength(std::string_view Digits) {
    return Digits.size() >= 2 && Digits.size() <= 2 * MaxBuildIdBytes && Digits.size() % 2 == 0;
}

} // namespace

bool IsBuildIdText(std::string_view Text) noexcept {
    if (!HasBuildIdLength(Text)) return false;
    for (const char C : Text)
        if (!((C >= '0' && C <= '9') || (C >= 'a' && C <= 'f'))) return false;
    return true;
}

// A result of 0 means refused, since the shortest accepted text gives one byte; Out may then
// already be partly overwritten.
std::size_t DecodeBuildId(std::string_view Digits, unsigned char (&Out)[MaxBuildIdBytes]) noexcept {
    if (!HasBuildIdLength(Digits)) return 0;
    for (std::size_t I = 0; I < Digits.size(); I += 2) {
        const unsigned High = HexDigitValue(Digits[I]), Low = HexDigitValue(Digits[I + 1]);
        if (High > 15 || Low > 15) return 0;
        Out[I / 2] = static_cast<unsigned char>(High << 4 | Low);
    }
    return Digits.size() / 2;
}

// Left must be at least 1, because the lead byte is read before any check. An ASCII lead gives 0
// too, so callers handle those bytes themselves.
std::size_t Utf8SequenceLength(const unsigned char* Bytes, std::size_t Left) noexcept {
    const unsigned char Lead = Bytes[0];
    std::size_t Length = 0;
    unsigned char Low = 0x80, High = 0xBF; // the range of the second byte
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII.
    if (Lead >= 0xC2 && Lead <= 0xDF) {
        Length = 2;
    } else if (Lead >= 0xE0 && Lead <= 0xEF) {
        Length = 3;
        if (Lead == 0xE0) Low = 0xA0;  // no overlong forms
        if (Lead == 0xED) High = 0x9F; // no surrogates
    } else if (Lead >= 0xF0 && Lead <= 0xF4) {
        Length = 4;
        if (Lead == 0xF0) Low = 0x90;  // no overlong forms
        if (Lead == 0xF4) High = 0x8F; // nothing past U+10FFFF
    } else {
        return 0;
    }
    // Left is tested first, so 0xE2 0x82 at the end of a text is refused without reading a third
    // byte.
    if (Left < Length || Bytes[1] < Low || Bytes[1] > High) return 0;
    for (std::size_t I = 2; I < Length; ++I)
        if (Bytes[I] < 0x80 || Bytes[I] > 0xBF) return 0;
    return Length;
}

bool IsValidUtf8(std::string_view Text) noexcept {
    const auto* Bytes = reinterpret_cast<const unsigned char*>(Text.data());
    std::size_t I = 0;
    while (I < Text.size()) {
        const std::size_t Length =
            Bytes[I] < 0x80 ? 1 : Utf8SequenceLength(Bytes + I, Text.size() - I);
        // Going on with a length of 0 would loop forever.
        if (Length == 0) return false;
        I += Length;
    }
    return true;
}

} // namespace quarnel::support
