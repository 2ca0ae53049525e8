// Shapes the routines and line rows read from a program into the two rising tables of a map.
#include "mkmap/mkmap.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <set>
#include <tuple>

namespace quarnel::mkmap {

namespace {

// The map's searches answer for A with the entry before the first routine address >= A and
// with the first line record whose address is >= A. So a routine entry at S covers the return
// addresses (S, next entry], whose calls lie in [S, next entry), and a line record at E covers
// (previous record, E]. Routines are therefore written at their starts, line rows at their
// ends, and every stretch without information gets an entry of its own with an absent name.

class TSections {
  public:
    explicit TSections(std::vector<TCodeSection> Sections) : Sorted(std::move(Sections)) {
        std::sort(Sorted.begin(), Sorted.end(),
                  [](const TCodeSection& A, const TCodeSection& B) { return A.Start < B.Start; });
    }
    // The section holding Address, or null when Address lies outside the code.
    const TCodeSection* Holding(std::uint64_t Address) const {
        auto After = std::upper_bound(
            Sorted.begin(), Sorted.end(), Address,
            [](std::uint64_t Value, const TCodeSection& S) { return Value < S.Start; });
        if (After == Sorted.begin()) return nullptr;
        const TCodeSection& S = *(After - 1);
        return Address < S.End ? &S : nullptr;
    }
    // Cuts [Start, End) to the section its start lies in; false when nothing of it is code.
    bool Clip(std::uint64_t Start, std::uint64_t& End) const {
        const TCodeSection* S = Holding(Start);
        if (S == nullptr) return false;
        End = std::min(End, S->End);
        return End > Start;
    }

  private:
    std::vector<TCodeSection> Sorted;
};

std::optional<std::string> NameOrAbsent(const std::string& Name) {
    if (Name.empty()) return std::nullopt;
    return Name;
}

// A file name keeps its last 255 bytes, where the file's own name is.
std::optional<std::string> FileNameOrAbsent(const std::string& Name) {
    if (Name.empty()) return std::nullopt;
    if (Name.size() <= ShortText::MaxLength) return Name;
    return Name.substr(Name.size() - ShortText::MaxLength);
}

struct TPiece {
    std::uint64_t Start, End;
    std::uint8_t Rank;
    std::uint32_t Index; // into the program's routines, for names and for ties
};

void BuildRoutines(const TProgramCode& Code, const TSections& Sections, TMapContent& Map) {
    std::vector<TPiece> Pieces;
    Pieces.reserve(Code.Routines.size());
    for (std::uint32_t I = 0; I < Code.Routines.size(); ++I) {
        const TRoutineRange& R = Code.Routines[I];
        std::uint64_t End = R.Source == TRoutineSource::SizelessSymbol ? R.Start + 1 : R.End;
        if (!Sections.Clip(R.Start, End)) continue;
        Pieces.push_back({R.Start, End, static_cast<std::uint8_t>(R.Source), I});
    }

    // A symbol without a size reaches to the next routine's start or its section's end.
    std::vector<std::uint64_t> Starts;
    Starts.reserve(Pieces.size());
    for (const TPiece& P : Pieces) Starts.push_back(P.Start);
    std::sort(Starts.begin(), Starts.end());
    for (TPiece& P : Pieces) {
        if (P.Rank != static_cast<std::uint8_t>(TRoutineSource::SizelessSymbol)) continue;
        const TCodeSection* S = Sections.Holding(P.Start);
        P.End = S->End;
        auto Next = std::upper_bound(Starts.begin(), Starts.end(), P.Start);
        if (Next != Starts.end()) P.End = std::min(P.End, *Next);
    }

    // Every stretch between two neighbouring boundaries goes to the best range covering it:
    // the debug information before symbols, then the innermost range, then the first one read.
    std::vector<std::uint64_t> Boundaries{0};
    for (const TPiece& P : Pieces) {
        Boundaries.push_back(P.Start);
        Boundaries.push_back(P.End);
    }
    std::sort(Boundaries.begin(), Boundaries.end());
    Boundaries.erase(std::unique(Boundaries.begin(), Boundaries.end()), Boundaries.end());

    std::vector<std::uint32_t> ByStart(Pieces.size()), ByEnd(Pieces.size());
    for (std::uint32_t I = 0; I < Pieces.size(); ++I) ByStart[I] = ByEnd[I] = I;
    std::sort(ByStart.begin(), ByStart.end(),
              [&](std::uint32_t A, std::uint32_t B) { return Pieces[A].Start < Pieces[B].Start; });
    std::sort(ByEnd.begin(), ByEnd.end(),
              [&](std::uint32_t A, std::uint32_t B) { return Pieces[A].End < Pieces[B].End; });

    using TKey = std::tuple<std::uint8_t, std::uint64_t, std::uint32_t>;
    auto KeyOf = [&](std::uint32_t I) {
        const TPiece& P = Pieces[I];
        return TKey{P.Rank, P.End - P.Start, P.Index};
    };
    std::set<TKey> Active;
    std::size_t NextStart = 0, NextEnd = 0;
    const std::optional<std::string>* Previous = nullptr;
    std::optional<std::string> Absent;
    std::vector<std::optional<std::string>> Names(Code.Routines.size());
    for (std::uint32_t I = 0; I < Code.Routines.size(); ++I)
        Names[I] = NameOrAbsent(Code.Routines[I].Name);

    for (std::uint64_t B : Boundaries) {
        if (B >= LastMapAddress) break;
        while (NextEnd < ByEnd.size() && Pieces[ByEnd[NextEnd]].End <= B)
            Active.erase(KeyOf(ByEnd[NextEnd++]));
        while (NextStart < ByStart.size() && Pieces[ByStart[NextStart]].Start <= B)
            Active.insert(KeyOf(ByStart[NextStart++]));
        const std::optional<std::string>& Owner =
            Active.empty() ? Absent : Names[std::get<2>(*Active.begin())];
        // Neighbours with the same name answer alike; the first of them covers them all.
        if (Previous != nullptr && *Previous == Owner) continue;
        Map.SymbolNames.push_back(Owner);
        Map.SymbolAddresses.push_back(static_cast<std::uint32_t>(B));
        Previous = &Owner;
    }
    // The closing entry bounds the last stretch; its own name is never shown, since addresses
    // above it end the report.
    Map.SymbolNames.push_back(std::nullopt);
    Map.SymbolAddresses.push_back(static_cast<std::uint32_t>(LastMapAddress));
}

void BuildLines(const TProgramCode& Code, const TSections& Sections, TMapContent& Map) {
    std::vector<TLineRow> Rows;
    Rows.reserve(Code.Rows.size());
    for (const TLineRow& Row : Code.Rows) {
        TLineRow Kept = Row;
        if (Sections.Clip(Kept.Start, Kept.End)) Rows.push_back(Kept);
    }
    std::stable_sort(Rows.begin(), Rows.end(),
                     [](const TLineRow& A, const TLineRow& B) { return A.Start < B.Start; });

    // File index 0 is the absent name of the stretches without line information; the others
    // are numbered in order of first use, so that unused names are not written.
    constexpr std::uint32_t Unused = 0xFFFFFFFF;
    std::vector<std::uint32_t> FileIndex(Code.Files.size(), Unused);
    Map.SourceFileNames.push_back(std::nullopt);

    std::vector<TSR> Records;
    Records.reserve(2 * Rows.size() + 2);
    Records.push_back({0, 0, 0});
    std::uint64_t Covered = 0;
    for (TLineRow& Row : Rows) {
        // Where rows overlap, the one that starts first keeps the bytes they share.
        if (Row.Start < Covered) Row.Start = Covered;
        if (Row.Start >= Row.End) continue;
        if (Row.Start > Covered) Records.push_back({0, 0, static_cast<std::uint32_t>(Row.Start)});
        std::uint32_t& Index = FileIndex[Row.File];
        if (Index == Unused) {
            Index = static_cast<std::uint32_t>(Map.SourceFileNames.size());
            Map.SourceFileNames.push_back(FileNameOrAbsent(Code.Files[Row.File]));
        }
        Records.push_back({Index, Row.Line, static_cast<std::uint32_t>(Row.End)});
        Covered = Row.End;
    }
    if (Covered < LastMapAddress)
        Records.push_back({0, 0, static_cast<std::uint32_t>(LastMapAddress)});

    // Neighbours that print alike merge into the last of them, which covers them all.
    Map.LineRecords.reserve(Records.size());
    for (std::size_t I = 0; I < Records.size(); ++I) {
        if (I + 1 < Records.size() && Records[I].FileIndex == Records[I + 1].FileIndex &&
            Records[I].LineNumber == Records[I + 1].LineNumber)
            continue;
        Map.LineRecords.push_back(Records[I]);
    }
}

} // namespace

bool BuildMapContent(const TProgramCode& Code, TMapContent& Map, std::string& Error) {
    for (const TCodeSection& S : Code.CodeSections) {
        if (S.End > LastMapAddress) {
            char Text[160];
            std::snprintf(Text, sizeof Text,
                          "its code reaches address 0x%" PRIX64
                          ", but a map file only holds addresses up to 0xFFFFFFFF",
                          S.End - 1);
            Error = Text;
            return false;
        }
    }
    for (const TLineRow& Row : Code.Rows) {
        if (Row.File >= Code.Files.size()) {
            Error = "a line row names a file that was not read";
            return false;
        }
    }
    Map = {};
    const TSections Sections(Code.CodeSections);
    BuildRoutines(Code, Sections, Map);
    BuildLines(Code, Sections, Map);
    return true;
}

} // namespace quarnel::mkmap
