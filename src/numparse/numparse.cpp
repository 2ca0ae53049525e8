// SPDX-License-Identifier: MIT
// The number text parser. Positions are 1-based throughout, as the error positions it reports.
#include "quarnel/numparse.h"

#include "quarnel/support.h"
#include "quarnel/text.h"


namespace quarnel {

namespace {

constexpr std::uint64_t AllOnes = ~std::uint64_t{0};
constexpr std::uint64_t SignBit = std::uint64_t{1} << 63;

// Two's-complement reading of an unsigned value, without relying on a narrowing conversion.
std::int64_t AsSigned(std::uint64_t V) {
    if (V < SignBit) return static_cast<std::int64_t>(V);
    return -static_cast<std::int64_t>(AllOnes - V) - 1;
}

} // namespace

TParseResult ParseInteger(const ShortText& S) {
    const std::size_t N = S.Length();
    std::size_t P = 1;
    if (N == 0) return {0, 1};
    while (P <= N && IsBlank(S.At(P)))
        ++P;

    bool Negative = false;
    if (P <= N) {
        if (S.At(P) == '-') {
            Negative = true;
            ++P;
        } else if (S.At(P) == '+') {
            ++P;
        }
    }

    unsigned Base = 10;
    if (P <= N) {
        char C = S.At(P);
        if (C == '$' || C == 'X' || C == 'x') {
            Base = 16;
            ++P;
        } else if (C == '%') {
            Base = 2;
            ++P;
        } else if (C == '&') {
            Base = 8;
            ++P;
        } else if (C == '0' && P < N && (S.At(P + 1) == 'x' || S.At(P + 1) == 'X')) {
            Base = 16;
            P += 2;
        }
    }

    // The last byte is never skipped as a leading zero, so "0" alone still reads as a digit.
    while (P < N && S.At(P) == '0')
        ++P;

    if (P > N) return {0, static_cast<std::size_t>(P)};
    if (S.At(P) == '\0') {
        if (P > 1 && S.At(P - 1) == '0') return {0, 0};
        return {0, P};
    }

    const std::uint64_t LimitPrev = AllOnes / Base;
    std::uint64_t LimitNew = AllOnes;
    if (Base == 10) LimitNew = Negative ? SignBit : SignBit - 1;

    std::uint64_t Acc = 0;
    while (P <= N) {
        char C = S.At(P);
        if (C == '\0') break;
        std::uint64_t D = support::HexDigitValue(C);
        std::uint64_t Prev = Acc;
        Acc *= Base;
        if (D >= Base || LimitNew - D < Acc || Prev > LimitPrev) return {0, P};
        Acc += D;
        ++P;
    }

    if (Negative) Acc = 0 - Acc;
    return {AsSigned(Acc), 0};
}

std::int64_t ParseSizedNumber(const ShortText& S) {
    TParseResult First = ParseInteger(S);
    if (First.ErrorPosition == 0) return First.Value;
    const std::size_t E = First.ErrorPosition;

    ShortText Head(S.View().substr(0, E - 1));
    std::uint64_t V = static_cast<std::uint64_t>(ParseInteger(Head).Value);

    ShortText T = WithoutBlanks(S);
    if (T.Length() >= E) {
        char Letter = T.At(E);
        if (Letter >= 'a' && Letter <= 'z') Letter = static_cast<char>(Letter - 'a' + 'A');
        switch (Letter) {
        case 'K':
            V <<= 10;
            break;
        case 'M':
            V <<= 20;
            break;
        case 'G':
            V <<= 30;
            break;
        case 'T':
            V <<= 40;
            break;
        default:
            break;
        }
    }
    return AsSigned(V);
}

std::int64_t ParseAddress(const ShortText& Line) {
    // Of one to sixteen hexadecimal digits the parser accepts every one, and its value read as
    // signed is the result; every other line goes to the parser.
    if (!Line.Empty() && Line.Length() <= 16) {
        std::uint64_t Value = 0;
        bool Digits = true;
        for (char C : Line.View()) {
            unsigned Digit = support::HexDigitValue(C);
            Digits = Digits && Digit < 16;
            Value = Value << 4 | (Digit & 15);
        }
        if (Digits) return static_cast<std::int64_t>(Value);
    }
    return ParseSizedNumber(Join(ShortText("$"), Line.View()));
}

void StripBlanks(ShortText& S) {
    char* Bytes = S.Bytes();
    std::size_t Kept = 0;
    for (std::size_t I = 0; I < S.Length(); ++I)
        if (!IsBlank(Bytes[I])) Bytes[Kept++] = Bytes[I];
    S.Resize(Kept);
}

ShortText WithoutBlanks(const ShortText& S) {
    ShortText Copy = S;
    StripBlanks(Copy);
    return Copy;
}

} // namespace quarnel
