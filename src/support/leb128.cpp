// SPDX-License-Identifier: MIT
// LEB128 numbers: the writer and the one bounded reader of the chains and the DWARF walk.
#include "quarnel/support.h"

namespace quarnel::support {

void AppendUleb128(std::string& Out, std::uint64_t Value) {
    do {
        const auto Low = static_cast<unsigned char>(Value & 0x7F);
        Value >>= 7;
        Out.push_back(static_cast<char>(Value != 0 ? Low | 0x80 : Low));
    } while (Value != 0);
}

bool ReadUleb128(const unsigned char*& At, const unsigned char* End, unsigned Bits,
                 std::uint64_t& Value) noexcept {
    // The bytes Bits need, and the bits the last of them may hold.
    const unsigned MaxBytes = (Bits + 6) / 7;
    const unsigned LastBits = Bits - 7 * (MaxBytes - 1);
    std::uint64_t Sum = 0;
    const unsigned char* Next = At;
    for (unsigned Index = 0; Index < MaxBytes; ++Index) {
        if (Next == End) return false;
        const unsigned char Byte = *Next++;
        const bool Last = (Byte & 0x80) == 0;
        if (Index + 1 == MaxBytes && (!Last || (Byte >> LastBits) != 0)) return false;
        Sum |= static_cast<std::uint64_t>(Byte & 0x7F) << (7 * Index);
        if (Last) {
            At = Next;
            Value = Sum;
            return true;
        }
    }
    return false;
}

bool SkipLeb128(const unsigned char*& At, const unsigned char* End) noexcept {
    const unsigned char* Next = At;
    for (unsigned Index = 0; Index < 10 && Next != End; ++Index)
        if ((*Next++ & 0x80) == 0) {
            At = Next;
            return true;
        }
    return false;
}

} // namespace quarnel::support
