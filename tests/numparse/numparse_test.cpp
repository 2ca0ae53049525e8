// SPDX-License-Identifier: MIT
// Table-driven tests of the number text parser and its blank helpers.
#include "quarnel/numparse.h"
#include "quarnel/support.h"
#include "quarnel/text.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace quarnel {
namespace {

using namespace std::string_literals;

// These two are the ends of the signed 64-bit range. They are expected for texts on both sides of
// the limit: $8000000000000000 has no error yet reads back as Min64, while the base 10 value Max64
// + 1 is refused unless a minus precedes it.
constexpr std::int64_t Min64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t Max64 = std::numeric_limits<std::int64_t>::max();
// Bits has to stay below 63 for a positive result; the rows go up to 61, and 2^63 is written as
// Min64 instead.
constexpr std::int64_t Pow2(unsigned Bits) {
    return std::int64_t{1} << Bits;
}

// One text with what both entry points must make of it. Value and ErrorPosition are
// ParseInteger's answer; Sized is ParseSizedNumber's.
struct TRow {
    // Held as a std::string because some rows contain NUL bytes, which a plain C string would end
    // at.
    std::string Text;
    // Is 0 in every row that has an error position, even when good digits came first; those digits
    // show up only in Sized.
    std::int64_t Value;
    // Counts from 1 in the text as given, with blanks, sign, prefix and skipped zeros included; 0
    // means success. It can be one past the end: "$" alone gives 2.
    std::size_t ErrorPosition;
    // On an error this is the value of the digits read so far, scaled by the size letter found at
    // the error position, if there is one. That position is looked up in T, the text with its
    // blanks removed, so blanks can make it point at another character or past the end.
    std::int64_t Sized;
    const char* Reason;
};

// Shows control bytes and NULs of a failing text so that the row can be told apart.
std::string Visible(std::string_view Text) {
    std::string Out;
    for (char C : Text) {
        // Without the cast a byte such as 0xEB could be negative as a char and would be widened to
        // FFFFFFEB when printed.
        auto Byte = static_cast<unsigned char>(C);
        if (Byte >= 32 && Byte < 127) {
            Out += C;
        } else {
            // Needs five bytes: the backslash, the x, two hex digits and the closing NUL.
            char Hex[8];
            std::snprintf(Hex, sizeof Hex, "\\x%02X", Byte);
            Out += Hex;
        }
    }
    return Out;
}

// Feeds each text to both entry points, so a row ties the error position of the one to the scaled
// value of the other.
void CheckRows(const std::vector<TRow>& Rows) {
    for (const TRow& Row : Rows) {
        // All rows fail on the same source lines below, so only this trace tells which row it was.
        SCOPED_TRACE(testing::Message() << Row.Reason << " | text '" << Visible(Row.Text) << "'");
        // ShortText cuts what is too long, and the row would then check a different text than the
        // one written. The assertion leaves CheckRows, so later rows of that table are not run.
        ASSERT_LE(Row.Text.size(), ShortText::MaxLength) << "row text would be cut";
        const ShortText S(Row.Text);
        const TParseResult Result = ParseInteger(S);
        EXPECT_EQ(Result.Value, Row.Value);
        EXPECT_EQ(Result.ErrorPosition, Row.ErrorPosition);
        EXPECT_EQ(ParseSizedNumber(S), Row.Sized);
    }
}

// The prefix counts in the error position: in "%12" the % is 1, the 1 is 2 and the bad 2 is 3,
// while the sized value keeps the 1 read before it.
TEST(NumParse, BasePrefixes) {
    CheckRows({
        {"10", 10, 0, 10, "no prefix reads base 10"},
        {"$10", 16, 0, 16, "$ is base 16"},
        {"X10", 16, 0, 16, "X is base 16"},
        {"x10", 16, 0, 16, "x is base 16"},
        {"0x10", 16, 0, 16, "0x is base 16"},
        {"0X10", 16, 0, 16, "0X is base 16"},
        {"%10", 2, 0, 2, "% is base 2"},
        {"&10", 8, 0, 8, "& is base 8"},
        {"$aBcD", 0xABCD, 0, 0xABCD, "hex digits in either case"},
        {"1A", 0, 2, 1, "A is no base 10 digit"},
        {"%12", 0, 3, 1, "2 is no binary digit"},
        {"&78", 0, 3, 7, "8 is no octal digit"},
        {"$G", 0, 2, 0, "G is no hex digit; as a size letter it scales 0"},
        {"$", 0, 2, 0, "a prefix alone runs past the end"},
        {"0x", 0, 3, 0, "0x alone runs past the end; T is too short for position 3"},
        {"$$1", 0, 2, 0, "only one prefix"},
        {"$0x10", 0, 3, 0, "0x after $ is a skipped zero and a bad x"},
        {"00x10", 0, 3, 0, "0x counts as a prefix only right after the sign"},
    });
}

// The order is sign, prefix, digits, with at most one sign. Negation works modulo 2^64, which is
// why a minus before sixteen F digits gives 1 and not an error.
TEST(NumParse, Sign) {
    CheckRows({
        {"-12", -12, 0, -12, "minus"},
        {"+12", 12, 0, 12, "plus"},
        {"-$10", -16, 0, -16, "sign before the prefix"},
        {"+$10", 16, 0, 16, "plus before the prefix"},
        {"-0X1F", -31, 0, -31, "sign before 0X"},
        {"-%1", -1, 0, -1, "sign before %"},
        {"-0", 0, 0, 0, "minus zero"},
        {"-$FFFFFFFFFFFFFFFF", 1, 0, 1, "negating 2^64 - 1 wraps to 1"},
        {"-$8000000000000000", Min64, 0, Min64, "negating 2^63 gives the smallest value"},
        {"- $10", 0, 2, 0, "a blank after the sign is an error"},
        {"$-1", 0, 2, 0, "a sign after the prefix is an error"},
        {"--1", 0, 2, 0, "only one sign"},
        {"+-1", 0, 2, 0, "only one sign, mixed"},
        {"-", 0, 2, 0, "a sign alone runs past the end"},
        {"1-", 0, 2, 1, "a sign after the digits ends the number"},
    });
}

// A zero is skipped only while another character follows it. In "$00Z" both zeros are skipped and
// the Z is reported at 4; in "0" the zero is the last character and is read as a digit.
TEST(NumParse, LeadingZeros) {
    CheckRows({
        {"0", 0, 0, 0, "the last character is never skipped, so a lone 0 is a digit"},
        {"000", 0, 0, 0, "zeros up to the last one are skipped"},
        {"$0", 0, 0, 0, "a lone 0 after the prefix is a digit"},
        {"$000", 0, 0, 0, "zeros after the prefix"},
        {"007", 7, 0, 7, "leading zeros in base 10"},
        {"$00A1", 161, 0, 161, "leading zeros in base 16"},
        {"%0001", 1, 0, 1, "leading zeros in base 2"},
        {"0000000000000000000000000009223372036854775807", Max64, 0, Max64,
         "skipped zeros are not counted against the limit"},
        {"$00000000FFFFFFFFFFFFFFFF", -1, 0, -1, "16 hex digits behind skipped zeros"},
        {"$00Z", 0, 4, 0, "the error position counts the skipped zeros"},
        {"0 ", 0, 2, 0, "a zero skipped before a trailing blank"},
    });
}

// The letters shift by 10, 20, 30 and 40 bits. "$10 K" stops at the blank, position 4; T is "$10K"
// and T[4] is the K, so 16 becomes 16384. With two blanks in front, "  $10K" stops at 6, T has
// only four characters, and the value stays 16.
TEST(NumParse, SizeLetters) {
    CheckRows({
        {"$1K", 0, 3, Pow2(10), "K"},
        {"$1k", 0, 3, Pow2(10), "k"},
        {"$1M", 0, 3, Pow2(20), "M"},
        {"$1m", 0, 3, Pow2(20), "m"},
        {"$1G", 0, 3, Pow2(30), "G"},
        {"$1g", 0, 3, Pow2(30), "g"},
        {"$1T", 0, 3, Pow2(40), "T"},
        {"$1t", 0, 3, Pow2(40), "t"},
        {"3M", 0, 2, 3 * Pow2(20), "base 10 takes letters too"},
        {"K", 0, 1, 0, "a letter without digits scales 0"},
        {"$12Z", 0, 4, 0x12, "no size letter keeps the value"},
        {"$1\xEB", 0, 3, 1, "bytes above 127 are no letters"},
        {"$10 K", 0, 4, 16 * Pow2(10), "blank between digits and letter"},
        {"$10   M", 0, 4, 16 * Pow2(20), "several blanks between digits and letter"},
        {"$10\tG", 0, 4, 16 * Pow2(30), "tab between digits and letter"},
        {"$10\rK", 0, 4, 16, "CR is no blank, so T[4] is the CR"},
        {"$1 2K", 0, 3, 1, "blanks do not join digits; T[3] is the 2"},
        {"  $10K", 0, 6, 16, "two blanks before: T = '$10K' is shorter than 6"},
        {"  $1 23K", 0, 5, Pow2(10), "two blanks before: T[5] of '$123K' is the K"},
        {" 1 KM", 0, 3, Pow2(20), "one blank before: T[3] of '1KM' is the M, not the K"},
        {" $1KK", 0, 4, Pow2(10), "one blank before: T[4] is the second K"},
        {"$1KB", 0, 3, Pow2(10), "only the character at position e matters"},
        {"1BK", 0, 2, 1, "a letter after the first bad character is not looked at"},
        {"$1ZK", 0, 3, 1, "a letter after a bad hex character is not looked at"},
        {"-1K", 0, 3, -Pow2(10), "a negative value is scaled as two's complement"},
        {"-$1K", 0, 4, -Pow2(10), "a negative hex value is scaled"},
        {"$FFFFFFFFK", 0, 10, (Pow2(32) - 1) * Pow2(10), "32 bits scaled by 2^10"},
        {"$FFFFFFFFFFFFFFFFK", 0, 18, -Pow2(10), "top bits shifted out, the rest is signed"},
        {"$7FFFFFFFFFFFFFFFT", 0, 18, -Pow2(40), "2^63 - 1 shifted by 40 reads as -2^40"},
        {"$1000000T", 0, 9, 0, "2^24 shifted by 40 loses every bit"},
    });
}

// A digit that would overflow is not taken in, so Sized keeps the value before it:
// 9223372036854775808 fails at its 19th digit and leaves the first 18. The row ending in 8080
// needs the limit checked against the value before multiplying, since the wrapped product 0 looks
// harmless.
TEST(NumParse, OverflowLimits) {
    CheckRows({
        // Base 10 is limited to the signed range, one further for a minus.
        {"9223372036854775807", Max64, 0, Max64, "largest base 10 value"},
        {"9223372036854775808", 0, 19, 922337203685477580, "one above the largest"},
        {"9999999999999999999", 0, 19, 999999999999999999, "19 nines"},
        {"18446744073709551615", 0, 20, 1844674407370955161, "2^64 - 1 is beyond base 10"},
        {"-9223372036854775808", Min64, 0, Min64, "smallest value with a minus"},
        {"-9223372036854775809", 0, 20, -922337203685477580, "one below the smallest"},
        {"-92233720368547758080", 0, 21, Min64, "2^63 * 10 wraps to 0; the previous-value limit"},
        // Base 16 takes 16 significant digits.
        {"$7FFFFFFFFFFFFFFF", Max64, 0, Max64, "largest positive in hex"},
        {"$8000000000000000", Min64, 0, Min64, "2^63 comes back negative"},
        {"$FFFFFFFFFFFFFFFF", -1, 0, -1, "16 hex digits"},
        {"$FFFFFFFFFFFFFFFFF", 0, 18, -1, "17th hex digit is an error"},
        {"$10000000000000000", 0, 18, Pow2(60), "17 digits keep the first 16"},
        {"$123456789ABCDEF01", 0, 18, 0x123456789ABCDEF0, "17 mixed digits keep the first 16"},
        // Base 2: 64 digits.
        {"%" + std::string(64, '1'), -1, 0, -1, "64 binary ones"},
        {"%" + std::string(65, '1'), 0, 66, -1, "65th binary digit is an error"},
        {"%1" + std::string(63, '0'), Min64, 0, Min64, "2^63 in binary"},
        {"%1" + std::string(64, '0'), 0, 66, Min64, "2^64 in binary"},
        // Base 8: 64 bits are 22 digits with a leading 1.
        {"&1" + std::string(21, '7'), -1, 0, -1, "64 bits in octal"},
        {"&1" + std::string(21, '0'), Min64, 0, Min64, "2^63 in octal"},
        {"&2" + std::string(21, '0'), 0, 23, Pow2(61), "2^64 in octal keeps 2^61"},
    });
}

// A NUL ends the number with success after a digit or a skipped zero, and is an error where
// neither has been read. The literals need the s suffix to keep their NULs, and "\0" stands apart
// from the digits after it because "\012" would be a single line feed.
TEST(NumParse, NulByte) {
    CheckRows({
        {"\0"s, 0, 1, 0, "a NUL alone is an error at 1"},
        {"\0"s
         "12",
         0, 1, 0, "a NUL before the digits"},
        {"0\0"s, 0, 0, 0, "a NUL after a skipped zero is success"},
        {"00\0"s, 0, 0, 0, "a NUL after skipped zeros"},
        {"$0\0"s, 0, 0, 0, "a NUL after a zero behind the prefix"},
        {"-0\0"s, 0, 0, 0, "a NUL after a signed zero"},
        {"$\0"s, 0, 2, 0, "a NUL right after the prefix"},
        {"x\0"s, 0, 2, 0, "the byte before the NUL is the prefix, not a zero"},
        {"0x\0"s, 0, 3, 0, "a NUL right after 0x"},
        {"-\0"s, 0, 2, 0, "a NUL right after the sign"},
        {" \0"s, 0, 2, 0, "a NUL after a blank"},
        {"1\0"s, 1, 0, 1, "a NUL after a digit ends the number"},
        {"12\0"s
         "34",
         12, 0, 12, "digits after the NUL are not read"},
        {"-5\0"s
         "9",
         -5, 0, -5, "a NUL ends a negative number"},
        {"$1F\0K"s, 31, 0, 31, "success, so the letter is not looked at"},
    });
}

// Only spaces and tabs are skipped, and only before the sign or prefix. "12 " therefore fails at
// 3, yet its sized value is 12, because T is "12" and has no third character.
TEST(NumParse, Blanks) {
    CheckRows({
        {"  12", 12, 0, 12, "spaces before the number"},
        {"\t-12", -12, 0, -12, "tab before the sign"},
        {" \t $10", 16, 0, 16, "mixed blanks before the prefix"},
        {"\r12", 0, 1, 0, "CR is no blank"},
        {"\n12", 0, 1, 0, "LF is no blank"},
        {"\v12", 0, 1, 0, "vertical tab is no blank"},
        {"\f12", 0, 1, 0, "form feed is no blank"},
        {"12 ", 0, 3, 12, "a trailing space is an error"},
        {"12\t", 0, 3, 12, "a trailing tab is an error"},
        {"1 2", 0, 2, 1, "a blank between digits"},
        {"$  401000", 0, 2, 0, "blanks after the prefix are not skipped"},
        {"   ", 0, 4, 0, "only blanks run past the end"},
    });
}

// Texts of up to 255 bytes can fail one past their end, so error positions reach 256, which does
// not fit in a byte. In the last row the blank is at 254 but T is just "$1K", so the K is not
// found and 1 stays unscaled.
TEST(NumParse, TextLength) {
    CheckRows({
        {"", 0, 1, 0, "the empty text"},
        {std::string(255, ' '), 0, 256, 0, "255 blanks give error position 256"},
        {std::string(254, ' ') + "$", 0, 256, 0, "a prefix as byte 255"},
        {std::string(253, ' ') + "0x", 0, 256, 0, "0x as bytes 254 and 255"},
        {std::string(254, ' ') + "Z", 0, 255, 0, "a bad byte 255"},
        {std::string(254, ' ') + "7", 7, 0, 7, "a digit as byte 255"},
        {"$" + std::string(254, '0'), 0, 0, 0, "zero as byte 255 is never skipped"},
        {"$" + std::string(238, '0') + std::string(16, 'F'), -1, 0, -1,
         "16 hex digits at the end of 255 bytes"},
        {std::string(251, ' ') + "$1 K", 0, 254, 1, "blanks before push the letter out of T"},
    });

    // A longer text is cut to 255 bytes before parsing, so the K is gone.
    const ShortText Cut(std::string(252, ' ') + "$10K");
    // 252 blanks and four characters make 256 bytes, one more than fits.
    EXPECT_EQ(Cut.Length(), 255u);
    EXPECT_EQ(ParseInteger(Cut).Value, 16);
    // Had the K been kept, it would be a bad digit at position 256; success shows that the text
    // ends with "$10".
    EXPECT_EQ(ParseInteger(Cut).ErrorPosition, 0u);
    EXPECT_EQ(ParseSizedNumber(Cut), 16);
}

// Checks both forms against one table: WithoutBlanks returns a stripped copy, StripBlanks changes
// the text it is given.
TEST(NumParse, StripBlanksAndWithoutBlanks) {
    struct TStripRow {
        std::string Text;
        std::string Expected;
        const char* Reason;
    };
    const std::vector<TStripRow> Rows = {
        {"", "", "empty stays empty"},
        {"   ", "", "only blanks"},
        {"abc", "abc", "nothing to remove"},
        {" a b\tc ", "abc", "blanks at both ends and inside"},
        {"\t\t$10\t K", "$10K", "tabs and spaces together"},
        {"\r\n\v\f", "\r\n\v\f", "only space and tab are blanks"},
        {"a\0 b"s, "a\0b"s, "a NUL is kept and does not end the text"},
        {[] {
             std::string S;
             // 127 pairs are 254 bytes, and the blank added after the loop makes 255, the longest
             // text that is not cut. A longer one would fail the comparison of Original with
             // Row.Text.
             for (int I = 0; I < 127; ++I)
                 S += " x";
             return S + " ";
         }(),
         std::string(127, 'x'), "255 bytes, every other one a blank"},
    };
    for (const TStripRow& Row : Rows) {
        SCOPED_TRACE(testing::Message() << Row.Reason << " | text '" << Visible(Row.Text) << "'");
        // Kept in a variable so that it can be compared with the row again after the call.
        const ShortText Original(Row.Text);
        const ShortText Copy = WithoutBlanks(Original);
        EXPECT_EQ(Copy.View(), Row.Expected);
        EXPECT_EQ(Original.View(), Row.Text) << "WithoutBlanks changed its argument";

        // Starts from the row's text again, not from Copy, which has no blanks left to remove.
        ShortText InPlace(Row.Text);
        StripBlanks(InPlace);
        EXPECT_EQ(InPlace.View(), Row.Expected);
    }
}

// The expected value is computed by the parser, so this shows only that the two agree; the tables
// above pin down the parser itself. A line such as 1K must come out as "$1K" does, as 1024.
TEST(ParseAddress, AgreesWithTheParserOnReportLinesOfEveryKind) {
    // Report lines are read directly where they are one to sixteen hexadecimal digits; the
    // value must be the parser's own value of "$" and the line, for those and for every other.
    for (const std::string& Line : test::ReportLinesOfEveryKind())
        ASSERT_EQ(ParseAddress(ShortText(Line)), ParseSizedNumber(Join(ShortText("$"), Line)))
            << "line '" << Line << "'";
}

TEST(DigitValue, DigitsOfEveryBaseUpToSixteenAndNothingElse) {
    // The counter is wider than a char, which could not reach 256 to end the loop. The cast then
    // yields all 256 bytes, those from 128 up being negative where char is signed.
    for (unsigned C = 0; C < 256; ++C) {
        const char Byte = static_cast<char>(C);
        // 16 stands for "no digit": it is above any digit's value, so comparing with a base of up
        // to 16 also rejects such bytes. The three ranges do not overlap, so at most one line
        // below replaces it; 'c' gives 2 + 10 = 12.
        unsigned Expected = 16;
        if (C >= '0' && C <= '9') Expected = C - '0';
        if (C >= 'A' && C <= 'F') Expected = C - 'A' + 10;
        if (C >= 'a' && C <= 'f') Expected = C - 'a' + 10;
        // Prints the byte's number on failure, as many of these bytes are not printable.
        EXPECT_EQ(support::HexDigitValue(Byte), Expected) << C;
    }
}

} // namespace
} // namespace quarnel
