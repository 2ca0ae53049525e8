// SPDX-License-Identifier: MIT
// Plain reference models for the fuzz targets: a map file read field by field as the loader must
// read it, the report split into lines, and the two upward walks of the address resolution.
#pragma once

#include "quarnel/mapfile.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::fuzz {

// Ends the fuzz run with a message; libFuzzer saves the input that led here.
[[noreturn]] inline void Broken(const char* What, std::uint64_t Index = 0) {
    std::fprintf(stderr, "broken property: %s (index %llu)\n", What,
                 static_cast<unsigned long long>(Index));
    std::abort();
}

inline void Require(bool Holds, const char* What, std::uint64_t Index = 0) {
    if (!Holds) Broken(What, Index);
}

// What the trailer behind a map's tables must load as.
struct TModelMapTrailer {
    bool Present = false;
    std::string BuildId, Module, Chains;
};

// Whether Text is UTF-8 as the trailers take it: each code point in its shortest form, none a
// surrogate, none past U+10FFFF.
inline bool ModelUtf8(std::string_view Text) {
    std::size_t I = 0;
    while (I < Text.size()) {
        const auto Lead = static_cast<unsigned char>(Text[I]);
        std::size_t Length = Lead < 0x80         ? 1
                             : (Lead >> 5) == 6  ? 2
                             : (Lead >> 4) == 14 ? 3
                             : (Lead >> 3) == 30 ? 4
                                                 : 0;
        if (Length == 0 || Text.size() - I < Length) return false;
        std::uint32_t Point = Length == 1 ? Lead : Lead & (0x7F >> Length);
        for (std::size_t K = 1; K < Length; ++K) {
            const auto Next = static_cast<unsigned char>(Text[I + K]);
            if ((Next & 0xC0) != 0x80) return false;
            Point = Point << 6 | (Next & 0x3F);
        }
        constexpr std::uint32_t Least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (Point < Least[Length] || Point > 0x10FFFF || (Point >= 0xD800 && Point <= 0xDFFF))
            return false;
        I += Length;
    }
    return true;
}

// Whether a chain section's payload is read at all: it begins with version 1 and holds the four
// counts at least; any other is passed over by its head and first byte.
inline bool ModelChainsRead(std::string_view Payload) {
    return Payload.size() >= 5 && Payload[0] == 1;
}

// Decodes the bytes after a map's tables (Rest) as the trailer's reader must: the magic and
// version 1, then sections until the end section, the end of the bytes or one running past
// them; the first section of each known tag counts, if it keeps its limits.
inline TModelMapTrailer ModelMapTrailer(std::string_view Rest) {
    TModelMapTrailer Trailer;
    if (Rest.size() < 9 || Rest.substr(0, 8) != std::string_view("QRNLTRL\x1A", 8) || Rest[8] != 1)
        return Trailer;
    Trailer.Present = true;
    std::size_t At = 9;
    bool Seen[4] = {};
    while (Rest.size() - At >= 6) {
        auto Byte = [&](std::size_t K) {
            return std::uint32_t{static_cast<unsigned char>(Rest[At + K])};
        };
        const std::uint32_t Tag = Byte(0) | Byte(1) << 8;
        const std::uint32_t Length = Byte(2) | Byte(3) << 8 | Byte(4) << 16 | Byte(5) << 24;
        At += 6;
        if (Tag == 0 || Length > Rest.size() - At) break;
        const std::string_view Payload = Rest.substr(At, Length);
        At += Length;
        if (Tag > 3) continue;
        if (Seen[Tag]) continue;
        Seen[Tag] = true;
        if (Tag == 1 && Length >= 1 && Length <= 64) Trailer.BuildId = Payload;
        if (Tag == 2 && Length >= 1 && Length <= 255 && ModelUtf8(Payload) &&
            Payload.find('\0') == std::string_view::npos &&
            Payload.find('/') == std::string_view::npos)
            Trailer.Module = Payload;
        if (Tag == 3 && ModelChainsRead(Payload)) Trailer.Chains = Payload;
    }
    return Trailer;
}

// The tables a map file must load as. Counts are what the file claims; the vectors hold the
// entries that were read before the first failed read, every later entry being zero or absent.
struct TModelMap {
    std::uint32_t SymbolCount = 0;
    std::uint32_t LineCount = 0;
    std::uint32_t FileCount = 0;
    std::vector<std::optional<std::string>> SymbolNames;
    std::vector<std::uint32_t> SymbolAddresses;
    std::vector<TSR> LineRecords;
    std::vector<std::optional<std::string>> SourceFileNames;
    // Whether the held addresses of each table rise (or stay), which lets the searches bisect.
    bool SymbolsRise = false;
    bool LinesRise = false;
    // Whether the tables end inside the file, and what the trailer after them says.
    bool TablesWhole = false;
    TModelMapTrailer Trailer;

    std::optional<std::string> SymbolName(std::uint32_t I) const {
        return I < SymbolNames.size() ? SymbolNames[I] : std::nullopt;
    }
    std::uint32_t SymbolAddress(std::uint32_t I) const {
        return I < SymbolAddresses.size() ? SymbolAddresses[I] : 0;
    }
    TSR LineRecord(std::uint32_t I) const {
        return I < LineRecords.size() ? LineRecords[I] : TSR{0, 0, 0};
    }
    std::optional<std::string> FileName(std::uint32_t I) const {
        return I < SourceFileNames.size() ? SourceFileNames[I] : std::nullopt;
    }
};

// Reads a byte string the way the map reader must: a read that would pass the end fails whole,
// and from then on every read gives zeros.
class TFieldReader {
  public:
    explicit TFieldReader(std::string_view Bytes) : Bytes(Bytes) {}

    bool Failed() const { return Failure; }
    std::size_t Position() const { return At; }

    // Returns the Size bytes at the position, or an empty view (and the failure) when they are
    // not all there.
    std::optional<std::string_view> Take(std::size_t Size) {
        if (Failure || Size > Bytes.size() - At) {
            Failure = true;
            return std::nullopt;
        }
        std::string_view Field = Bytes.substr(At, Size);
        At += Size;
        return Field;
    }

    std::uint32_t U32() {
        std::optional<std::string_view> Field = Take(4);
        if (!Field) return 0;
        std::uint32_t V = 0;
        for (int I = 3; I >= 0; --I)
            V = V << 8 | static_cast<unsigned char>((*Field)[static_cast<std::size_t>(I)]);
        return V;
    }

    std::optional<std::string> Name() {
        std::optional<std::string_view> Length = Take(1);
        if (!Length) return std::nullopt;
        std::size_t L = static_cast<unsigned char>((*Length)[0]);
        if (L == 0) return std::nullopt;
        std::optional<std::string_view> Text = Take(L);
        // A length byte inside the file with its text cut short: L zero bytes.
        return Text ? std::string(*Text) : std::string(L, '\0');
    }

  private:
    std::string_view Bytes;
    std::size_t At = 0;
    bool Failure = false;
};

// Decodes Bytes into the tables the loader must produce. With ClearSigns the top bit of every
// count met on the way is cleared in Bytes first, so that the loader never stops the fuzzer with
// run-time error 201 (which ends the process).
inline TModelMap ModelLoad(std::string& Bytes, bool ClearSigns) {
    TModelMap Model;
    TFieldReader Reader(Bytes);
    auto Count = [&]() {
        if (ClearSigns && Reader.Position() + 4 <= Bytes.size() && !Reader.Failed())
            Bytes[Reader.Position() + 3] = static_cast<char>(Bytes[Reader.Position() + 3] & 0x7F);
        return Reader.U32();
    };
    Model.SymbolCount = Count();
    for (std::uint32_t I = 0; I < Model.SymbolCount && !Reader.Failed(); ++I) {
        std::optional<std::string> Name = Reader.Name();
        if (!Reader.Failed() || Name) Model.SymbolNames.push_back(std::move(Name));
    }
    for (std::uint32_t I = 0; I < Model.SymbolCount && !Reader.Failed(); ++I) {
        std::uint32_t Address = Reader.U32();
        if (!Reader.Failed()) Model.SymbolAddresses.push_back(Address);
    }
    Model.LineCount = Count();
    for (std::uint32_t I = 0; I < Model.LineCount && !Reader.Failed(); ++I) {
        // A record is one 12-byte read: it comes whole or not at all.
        std::optional<std::string_view> Raw = Reader.Take(12);
        if (!Raw) break;
        TFieldReader Fields(*Raw);
        std::uint32_t FileIndex = Fields.U32();
        std::uint32_t LineNumber = Fields.U32();
        Model.LineRecords.push_back({FileIndex, LineNumber, Fields.U32()});
    }
    Model.FileCount = Count();
    for (std::uint32_t I = 0; I < Model.FileCount && !Reader.Failed(); ++I) {
        std::optional<std::string> Name = Reader.Name();
        if (!Reader.Failed() || Name) Model.SourceFileNames.push_back(std::move(Name));
    }
    Model.TablesWhole = !Reader.Failed();
    if (Model.TablesWhole)
        Model.Trailer = ModelMapTrailer(std::string_view(Bytes).substr(Reader.Position()));
    Model.SymbolsRise = std::is_sorted(Model.SymbolAddresses.begin(), Model.SymbolAddresses.end());
    Model.LinesRise =
        std::is_sorted(Model.LineRecords.begin(), Model.LineRecords.end(),
                       [](const TSR& L, const TSR& R) { return L.Address < R.Address; });
    return Model;
}

inline void CheckName(const TNameTable& Table, std::uint32_t I,
                      const std::optional<std::string>& Want, const char* What) {
    std::optional<std::string_view> Got = Table.At(I);
    Require(Got.has_value() == Want.has_value(), What, I);
    if (Got) Require(*Got == *Want, What, I);
}

// Checks every entry the model holds and a few of the zero or absent ones after them, up to the
// claimed count (which may be far too large to walk).
inline void CheckTables(const MapTables& Tables, const TModelMap& Model) {
    Require(Tables.SymbolNames.Count() == Model.SymbolCount, "symbol count");
    Require(Tables.SymbolAddresses.Count() == Model.SymbolCount, "symbol address count");
    Require(Tables.LineRecords.Count() == Model.LineCount, "line count");
    Require(Tables.SourceFileNames.Count() == Model.FileCount, "file count");

    auto Indexes = [](std::size_t Held, std::uint32_t Count, auto&& Check) {
        std::uint64_t Last = std::min<std::uint64_t>(Count, Held + 64);
        for (std::uint64_t I = 0; I < Last; ++I)
            Check(static_cast<std::uint32_t>(I));
        if (Count != 0) Check(Count - 1);
    };
    Indexes(Model.SymbolNames.size(), Model.SymbolCount, [&](std::uint32_t I) {
        CheckName(Tables.SymbolNames, I, Model.SymbolName(I), "symbol name");
    });
    Indexes(Model.SymbolAddresses.size(), Model.SymbolCount, [&](std::uint32_t I) {
        Require(Tables.SymbolAddresses.At(I) == Model.SymbolAddress(I), "symbol address", I);
    });
    Indexes(Model.LineRecords.size(), Model.LineCount, [&](std::uint32_t I) {
        Require(Tables.LineRecords.At(I) == Model.LineRecord(I), "line record", I);
    });
    Indexes(Model.SourceFileNames.size(), Model.FileCount, [&](std::uint32_t I) {
        CheckName(Tables.SourceFileNames, I, Model.FileName(I), "file name");
    });
    Require(Tables.TablesWhole == Model.TablesWhole, "whether the tables are whole");
    Require(Tables.Trailer.Present() == Model.Trailer.Present, "whether there is a trailer");
    Require(Tables.Trailer.BuildId() == Model.Trailer.BuildId, "the trailer's build ID");
    Require(Tables.Trailer.Module() == Model.Trailer.Module, "the trailer's module");
    Require(Tables.Trailer.InlineChains() == Model.Trailer.Chains, "the trailer's chains");
}

// The smallest index whose address is at or above A, walking upward, or Count - 1 when there is
// none. Entries the model does not hold are zero, so past them only A <= 0 can still qualify,
// and that one already stops the walk at index 0. Where the held addresses rise, a binary
// search finds the same entry, which keeps large tables quick to model.
template <class TAddressOf>
std::uint32_t FirstAtOrAbove(std::int64_t A, std::size_t Held, std::uint32_t Count, bool Rising,
                             TAddressOf&& AddressOf) {
    if (Rising) {
        std::size_t Low = 0, High = Held;
        while (Low < High) {
            std::size_t Middle = (Low + High) / 2;
            if (std::int64_t{AddressOf(static_cast<std::uint32_t>(Middle))} < A)
                Low = Middle + 1;
            else
                High = Middle;
        }
        if (Low < Held) return static_cast<std::uint32_t>(Low);
    } else {
        for (std::uint32_t I = 0; I < Count && I < Held; ++I)
            if (std::int64_t{AddressOf(I)} >= A) return I;
    }
    if (A <= 0) return 0;
    return Count - 1;
}

// The lines ResolveAddress must write for A, one string per line. Absent names, a file index
// past the file table and an empty line table are shown as "??" (and line 0) by this tool.
inline std::vector<std::string> ModelResolve(std::int64_t A, const TModelMap& Model) {
    std::vector<std::string> Lines;
    if (Model.SymbolCount != 0) {
        std::uint32_t J =
            FirstAtOrAbove(A, Model.SymbolAddresses.size(), Model.SymbolCount, Model.SymbolsRise,
                           [&](std::uint32_t I) { return Model.SymbolAddress(I); });
        if (J > 0) Lines.push_back(Model.SymbolName(J - 1).value_or("??") + "\r\n");
    }
    TSR Record{0, 0, 0};
    std::string File = "??";
    if (Model.LineCount != 0) {
        Record = Model.LineRecord(
            FirstAtOrAbove(A, Model.LineRecords.size(), Model.LineCount, Model.LinesRise,
                           [&](std::uint32_t I) { return Model.LineRecord(I).Address; }));
        if (Record.FileIndex < Model.FileCount)
            File = Model.FileName(Record.FileIndex).value_or("??");
    }
    Lines.push_back("File: " + File + ", Line: " + std::to_string(Record.LineNumber) + "\r\n");
    return Lines;
}

// One report line as the reader must deliver it; Whole is false for the line whose reading met
// a failed read, for which nothing may be written.
struct TModelLine {
    std::string Text;
    bool Whole = true;
};

// Splits a report into its lines as the reader must: LF, CR or CR LF end a line, byte 26 or the
// end of the bytes end the report, and only the first 255 bytes of a line are kept. A look at
// the byte at BreakAt fails, and with it the rest of the report.
struct TModelReport {
    std::vector<TModelLine> Lines;
    bool Broken = false; // reading all the lines met the failure
};

inline TModelReport ModelReportLines(std::string_view Bytes,
                                     std::size_t BreakAt = std::string_view::npos) {
    TModelReport Report;
    std::size_t P = 0;
    bool Broken = false;
    auto Peek = [&]() -> int {
        if (Broken) return -1;
        if (P == BreakAt) {
            Broken = true;
            return -1;
        }
        return P < Bytes.size() ? static_cast<unsigned char>(Bytes[P]) : -1;
    };
    for (int C = Peek(); C >= 0 && C != '\x1a'; C = Peek()) {
        TModelLine Line;
        for (C = Peek(); C >= 0 && C != '\x1a'; C = Peek()) {
            ++P;
            if (C == '\n') break;
            if (C == '\r') {
                if (Peek() == '\n') ++P;
                break;
            }
            if (Line.Text.size() < 255) Line.Text.push_back(static_cast<char>(C));
        }
        Line.Whole = !Broken;
        Report.Lines.push_back(std::move(Line));
    }
    Report.Broken = Broken;
    return Report;
}

// Whether a report line is a plain offset, which the run does not tell of: nothing, or
// hexadecimal digits and then perhaps blanks whose value fits in 32 bits.
inline bool ModelPlainOffset(std::string_view Line) {
    const std::size_t Digits = Line.find_first_not_of("0123456789abcdefABCDEF");
    const std::string_view After = Digits == std::string_view::npos ? "" : Line.substr(Digits);
    if (After.find_first_not_of(" \t") != std::string_view::npos) return false;
    if (Line.empty()) return true;
    if (Digits == 0) return false;
    std::uint64_t Value = 0;
    for (const char C : Line.substr(0, Digits)) {
        const char Lower = static_cast<char>(C | 0x20);
        Value = Value * 16 + static_cast<std::uint64_t>(Lower <= '9' ? C - '0' : Lower - 'a' + 10);
        if (Value > 0xFFFFFFFF) return false;
    }
    return true;
}

// What the reader must find behind a report's first byte 26, and the last position of the report
// it looks at on the way (the report's size when it reads to the end).
struct TModelReportTrailer {
    std::string BuildId; // raw bytes
    std::size_t LastLook = 0;
};

// Reads the trailer of Report as the reader must: the byte 26's line end, "Trailer: 1", then
// "Name: value" lines (LF or CR LF) of at most 1,024 bytes, at most 64 after the byte 26's own,
// at most 64 KiB after the byte; the first Build-ID line counts if its digits are a build ID.
inline TModelReportTrailer ModelReportTrailer(std::string_view Report) {
    TModelReportTrailer Trailer;
    const std::size_t Z = Report.find('\x1a');
    if (Z == std::string_view::npos) {
        Trailer.LastLook = Report.size();
        return Trailer;
    }
    int State = 0; // 0: the byte 26's line, 1: the version, 2: the fields
    std::size_t Lines = 0;
    bool IdSeen = false;
    // Takes one line; true when the trailer ends with it.
    auto Take = [&](std::string Text) {
        if (!Text.empty() && Text.back() == '\r') Text.pop_back();
        if (Text.size() > 1024) return true;
        if (State == 0) {
            State = 1;
            return !Text.empty();
        }
        if (State == 1) {
            if (Text != "Trailer: 1") return true;
            State = 2;
        } else if (Text.rfind("Build-ID: ", 0) == 0 && !IdSeen) {
            IdSeen = true;
            const std::string Digits = Text.substr(10);
            std::string Id;
            bool Valid = Digits.size() >= 2 && Digits.size() <= 128 && Digits.size() % 2 == 0;
            for (std::size_t I = 0; Valid && I < Digits.size(); I += 2) {
                char* End = nullptr;
                const std::string Pair = Digits.substr(I, 2);
                const unsigned long Value = std::strtoul(Pair.c_str(), &End, 16);
                Valid =
                    End == Pair.c_str() + 2 && std::isxdigit(static_cast<unsigned char>(Pair[0]));
                Id.push_back(static_cast<char>(Value));
            }
            if (Valid) Trailer.BuildId = Id;
        }
        return ++Lines == 64;
    };
    std::string Line;
    std::size_t P = Z + 1;
    for (; P < Report.size(); ++P) {
        if (P - (Z + 1) == 65536) break;
        const char C = Report[P];
        if (C == '\n') {
            if (Take(Line)) break;
            Line.clear();
        } else if (Line.size() == 1025) {
            break;
        } else {
            Line.push_back(C);
        }
    }
    if (P == Report.size() && !Line.empty()) Take(Line);
    Trailer.LastLook = P;
    return Trailer;
}

} // namespace quarnel::fuzz
