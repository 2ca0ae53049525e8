// SPDX-License-Identifier: MIT
// Fuzz target: the number parser against a plain reference of its algorithm on arbitrary text,
// plus properties of clean numbers and of the blank helpers.
#include "model.h"
#include "quarnel/numparse.h"
#include "quarnel/text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

using namespace quarnel;

namespace {

// ErrorPosition is 0 on success, otherwise the 1-based position of the character that stopped the
// parse, or one past the end when digits are missing. Value is 0 on failure.
struct TReference {
    std::int64_t Value;
    std::size_t ErrorPosition;
};

// The base conversion written straight from its rules, with 0-based indexes, and with the
// overflow test done in 128-bit arithmetic instead of the limit comparisons.
TReference ReferenceInteger(std::string_view S) {
    const std::size_t N = S.size();
    if (N == 0) return {0, 1};
    std::size_t P = 0;
    while (P < N && (S[P] == ' ' || S[P] == '\t'))
        ++P;
    bool Negative = false;
    // The increment consumes either sign, while only '-' sets Negative.
    if (P < N && (S[P] == '-' || S[P] == '+')) Negative = S[P++] == '-';
    unsigned Base = 10;
    if (P < N) {
        if (S[P] == '$' || S[P] == 'X' || S[P] == 'x') {
            Base = 16;
            ++P;
        } else if (S[P] == '%') {
            Base = 2;
            ++P;
        } else if (S[P] == '&') {
            Base = 8;
            ++P;
        } else if (S[P] == '0' && P + 1 < N && (S[P + 1] == 'x' || S[P + 1] == 'X')) {
            Base = 16;
            P += 2;
        }
    }
    // The last character is kept even when it is a zero, so "000" still has a digit to read,
    // whereas "$" alone has nothing left and fails at position 2.
    while (P + 1 < N && S[P] == '0')
        ++P;
    if (P >= N) return {0, P + 1};
    // A NUL ends the number. It counts as success only if a zero was just skipped: "0" then NUL
    // gives 0, but "$" then NUL fails at position 2.
    if (S[P] == '\0') return {0, P > 0 && S[P - 1] == '0' ? 0 : P + 1};
    using U128 = unsigned __int128;
    const U128 SignBit = U128{1} << 63;
    U128 Limit = UINT64_MAX;
    // Only decimal is held to the signed range, with one more value on the negative side. Other
    // bases may fill all 64 bits, so $FFFFFFFFFFFFFFFF reads as -1.
    if (Base == 10) Limit = Negative ? SignBit : SignBit - 1;
    U128 Acc = 0;
    for (; P < N && S[P] != '\0'; ++P) {
        char C = S[P];
        unsigned D = C >= '0' && C <= '9'   ? unsigned(C - '0')
                     : C >= 'A' && C <= 'F' ? unsigned(C - 'A' + 10)
                     : C >= 'a' && C <= 'f' ? unsigned(C - 'a' + 10)
                                            : 16;
        // Non-digits have D = 16, which no base accepts. Acc never exceeds Limit, so the 128-bit
        // product can't wrap before it is compared.
        if (D >= Base || Acc * Base + D > Limit) return {0, P + 1};
        Acc = Acc * Base + D;
    }
    std::uint64_t Bits = static_cast<std::uint64_t>(Acc);
    // Negating in unsigned arithmetic keeps the lowest value, -2^63, free of signed overflow.
    if (Negative) Bits = ~Bits + 1;
    std::int64_t Value;
    std::memcpy(&Value, &Bits, sizeof Value);
    return {Value, 0};
}

std::string Blankless(std::string_view S) {
    std::string Out;
    for (char C : S)
        if (C != ' ' && C != '\t') Out.push_back(C);
    return Out;
}

// On a failure at E, the text before E is parsed again and the character at E in the blank-free
// text may scale it. "$10 K" fails at 4, the prefix gives 16, and the K moved to position 4 makes
// 16384. E is counted in S, blanks included, so " 5K" finds no letter at 3 and stays 5.
std::int64_t ReferenceSized(std::string_view S) {
    TReference First = ReferenceInteger(S);
    if (First.ErrorPosition == 0) return First.Value;
    const std::size_t E = First.ErrorPosition;
    std::uint64_t V = static_cast<std::uint64_t>(ReferenceInteger(S.substr(0, E - 1)).Value);
    std::string T = Blankless(S);
    if (T.size() >= E) {
        switch (T[E - 1]) {
        case 'K':
        case 'k':
            // Shifting the unsigned value drops high bits silently, so an oversized result wraps
            // instead of failing.
            V <<= 10;
            break;
        case 'M':
        case 'm':
            V <<= 20;
            break;
        case 'G':
        case 'g':
            V <<= 30;
            break;
        case 'T':
        case 't':
            V <<= 40;
            break;
        }
    }
    std::int64_t Value;
    std::memcpy(&Value, &V, sizeof Value);
    return Value;
}

std::string Hex(std::uint64_t V, bool Lower) {
    const char* Digits = Lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string Out;
    // The body runs before the test so that 0 yields "0" and not an empty text.
    do {
        Out.insert(Out.begin(), Digits[V & 0xF]);
        V >>= 4;
    } while (V != 0);
    return Out;
}

std::int64_t AsSigned(std::uint64_t V) {
    std::int64_t Value;
    std::memcpy(&Value, &V, sizeof Value);
    return Value;
}

} // namespace

// The whole input serves as arbitrary text first, then its first twelve bytes shape the clean
// numbers. Shorter inputs fall back to defaults, so each check runs at any size.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string_view Input(reinterpret_cast<const char*>(Data), Size);
    const ShortText S(Input);

    // Arbitrary text: the same value and error position as the reference.
    const TParseResult Got = ParseInteger(S);
    // The reference reads S.View() rather than Input, so both parsers see exactly the text that
    // ShortText holds.
    const TReference Want = ReferenceInteger(S.View());
    fuzz::Require(Got.ErrorPosition == Want.ErrorPosition, "ParseInteger error position",
                  Want.ErrorPosition);
    fuzz::Require(Got.Value == Want.Value, "ParseInteger value");
    fuzz::Require(Got.ErrorPosition <= S.Length() + 1, "error position beyond the end");
    fuzz::Require(Got.ErrorPosition == 0 || Got.Value == 0, "a failure gives 0");
    const std::int64_t Sized = ParseSizedNumber(S);
    fuzz::Require(Sized == ReferenceSized(S.View()), "ParseSizedNumber value");
    if (Got.ErrorPosition == 0) fuzz::Require(Sized == Got.Value, "a clean parse is kept");

    // The blank helpers: order kept, no blank left, the copy equal to the in-place form.
    const ShortText T = WithoutBlanks(S);
    fuzz::Require(T.View() == Blankless(S.View()), "WithoutBlanks");
    ShortText InPlace = S;
    StripBlanks(InPlace);
    fuzz::Require(InPlace == T, "StripBlanks and WithoutBlanks agree");
    ShortText Again = T;
    StripBlanks(Again);
    fuzz::Require(Again == T, "StripBlanks twice");

    // Clean numbers made from the first eight bytes read back as their values.
    std::uint64_t V = 0;
    // Bytes missing from a short input stay zero in V.
    std::memcpy(&V, Data, Size < 8 ? Size : 8);
    const bool Lower = Size > 8 && (Data[8] & 1);
    const std::size_t Zeros = Size > 9 ? Data[9] % 64 : 0;
    const std::string Digits = std::string(Zeros, '0') + Hex(V, Lower);
    fuzz::Require(ParseSizedNumber(ShortText("$" + Digits)) == AsSigned(V), "clean hex");
    fuzz::Require(ParseSizedNumber(ShortText(std::to_string(AsSigned(V)))) == AsSigned(V),
                  "clean decimal");
    const char* Letters = "KMGTkmgt";
    const int Shifts[] = {10, 20, 30, 40};
    const std::size_t Pick = Size > 10 ? Data[10] % 8 : 0;
    // The low two bits give 0 to 3 blanks and the next bit picks tabs: 6 means two tabs. They must
    // not keep the size letter from being found.
    const std::string Blanks =
        Size > 11 ? std::string(Data[11] % 4, Data[11] & 4 ? '\t' : ' ') : "";
    // Letters repeats its order in lower case, so Pick % 4 finds the shift: Pick 5 is 'm', shift
    // 20.
    fuzz::Require(ParseSizedNumber(ShortText("$" + Digits + Blanks + Letters[Pick])) ==
                      AsSigned(V << Shifts[Pick % 4]),
                  "clean hex with a size letter");
    return 0;
}
