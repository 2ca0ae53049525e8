// SPDX-License-Identifier: MIT
// Report processing: the header test, each line's address, the stop above 32 bits, the
// lookahead that brings the searches' memory into the cache ahead of the resolution, and the
// check of the report's build.
#include "quarnel/report.h"

#include "quarnel/ioerror.h"
#include "quarnel/numparse.h"
#include "quarnel/printer.h"
#include "quarnel/resolution.h"
#include "quarnel/support.h"
#include "quarnel/text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quarnel {

namespace {

// The searches of the next few addresses in the report, taken one step further for every address
// resolved: each step reads a node that the step before requested and requests the next one, down
// to the blocks and, for the routine, its name. What the searches need thus arrives while earlier
// addresses have their lines written, and the resolution of an address finds it in the cache.
// Only lines already in the report's buffer are looked at; nothing is read, and nothing here
// changes what is resolved.
class TLookahead {
  public:
    // The routine's search takes its steps, then one for the name; the line record's search
    // takes its steps. One address more is looked at than the longest of them needs.
    explicit TLookahead(const TLookup& Lookup)
        : Lookup(Lookup),
          Depth(std::min(MaxDepth,
                         std::max(Lookup.Symbols.Steps() + 1, Lookup.Records.Steps()) + 1)) {}

    // Called after each line read: forgets the lines taken, admits the next ones that the
    // buffer holds, and takes one step of every search under way.
    void Advance(const TReportReader& Report) {
        const std::uint64_t Taken = Report.Taken();
        while (Used != 0 && Entries[First].LineStart < Taken) {
            First = (First + 1) % Depth;
            --Used;
        }
        if (Frontier < Taken) Frontier = Taken;
        ShortText Line;
        while (Used < Depth) {
            std::size_t Next = Report.PeekLine(static_cast<std::size_t>(Frontier - Taken), Line);
            if (Next == 0) break;
            std::int64_t A = ParseAddress(Line);
            Entries[(First + Used++) % Depth] = {Frontier, A, Lookup.Symbols.Begin(A),
                                                 Lookup.Records.Begin(A), TStage::Searching};
            Frontier = Taken + Next;
        }
        for (std::size_t I = 0; I < Used; ++I)
            Step(Entries[(First + I) % Depth]);
    }

    // The entry of the line that begins LineStart bytes into the report, if the line was
    // admitted already: its address was parsed then, from the same bytes that reading it gives,
    // and its searches are under way. Valid until the next Advance.
    struct TEntry;
    TEntry* Knows(std::uint64_t LineStart) {
        if (Used == 0 || Entries[First].LineStart != LineStart) return nullptr;
        return &Entries[First];
    }

    // Where the routine's part of an entry stands.
    enum class TStage : std::uint8_t { Searching, Naming, Finished };
    struct TEntry {
        std::uint64_t LineStart;
        std::int64_t Address;
        TAddressIndex::TCursor Symbol;
        TAddressIndex::TCursor Record;
        TStage Routine;
    };

  private:
    // Enough for the largest tables: eight levels, the name and one more.
    static constexpr std::uint32_t MaxDepth = 10;

    void Step(TEntry& E) const {
        const MapTables& Tables = Lookup.Tables;
        if (E.Routine == TStage::Searching) {
            std::uint32_t First = Lookup.Symbols.Step(E.Symbol);
            if (First < Tables.SymbolAddresses.Count() && First > 0) {
                // The routine shown is the entry before the first at or above A: one of the
                // block's entries or the one before them, whose walks begin at two anchors.
                Tables.SymbolNames.PrefetchAnchor(First - 1);
                Tables.SymbolNames.PrefetchAnchor(First + TAddressIndex::BlockSize - 2);
                E.Routine = TStage::Naming;
            } else if (E.Symbol.Done) {
                E.Routine = TStage::Finished;
            }
        } else if (E.Routine == TStage::Naming) {
            // The block and the anchors have arrived.
            std::uint32_t J = Lookup.Symbols.Finish(E.Symbol);
            if (J > 0) Tables.SymbolNames.PrefetchName(J - 1);
            E.Routine = TStage::Finished;
        }
        Lookup.Records.Step(E.Record);
    }

    const TLookup& Lookup;
    std::uint32_t Depth;
    TEntry Entries[MaxDepth] = {};
    std::uint32_t First = 0;
    std::uint32_t Used = 0;
    std::uint64_t Frontier = 0; // where the next line to admit begins in the report
};

// Whether Line is a plain offset: hexadecimal digits, perhaps followed by blanks, of a value up
// to FFFFFFFF; or empty, which is no address that could be taken for one.
bool IsPlainOffset(const ShortText& Line) {
    std::string_view Text = Line.View();
    while (!Text.empty() && IsBlank(Text.back()))
        Text.remove_suffix(1);
    // Leading zeros don't count towards the eight digits that FFFFFFFF takes.
    std::size_t Zeros = 0;
    while (Zeros + 1 < Text.size() && Text[Zeros] == '0')
        ++Zeros;
    if (Text.size() - Zeros > 8) return false;
    for (const char C : Text)
        if (support::HexDigitValue(C) >= 16) return false;
    return Text.size() == Line.Length() || !Text.empty();
}

// Counts Line, the report's line Number, in Odd when it is not a plain offset.
void Gather(TOddLines& Odd, const ShortText& Line, std::uint64_t Number) {
    if (IsPlainOffset(Line)) return;
    if (Odd.Count++ != 0) return;
    Odd.FirstNumber = Number;
    Odd.First = Line;
}

} // namespace

void ResolveAddress(std::int64_t Address, const TLookup& Lookup, TPrinter& Printer) {
    Printer.Print(Resolve(Address, Lookup));
}

bool ProcessReport(TReportReader& Report, const TLookup& Lookup, TOddLines* Odd,
                   TPrinter& Printer) {
    if (!Report.TakeHeader("Addr:")) return false;
    const bool Ahead = Lookup.WorthPrefetching();
    TLookahead Lookahead(Lookup);
    std::uint64_t Number = 1; // the header's
    while (!Report.AtEnd()) {
        if (Printer.Satisfied()) return false;
        const std::uint64_t LineStart = Report.Taken();
        const ShortText Line = Report.ReadLine();
        ++Number;
        if (Odd != nullptr) Gather(*Odd, Line, Number);
        if (Ahead) {
            if (TLookahead::TEntry* Known = Lookahead.Knows(LineStart)) {
                // The searches are taken over before Advance lets the entry go.
                if (Known->Address > std::int64_t{0xFFFFFFFF}) return false;
                TAddressIndex::TCursor Symbol = Known->Symbol;
                TAddressIndex::TCursor Record = Known->Record;
                const std::int64_t Address = Known->Address;
                Lookahead.Advance(Report);
                Printer.Print(Resolve(Address, Symbol, Record, Lookup));
                continue;
            }
        }
        const std::int64_t A = ParseAddress(Line);
        if (A > std::int64_t{0xFFFFFFFF}) return false;
        if (Ahead) Lookahead.Advance(Report);
        Printer.Print(Resolve(A, Lookup));
    }
    return true;
}

TFrame ResolveFrame(const TReportTrailer& Trailer, std::size_t Index, const TMapAnswers& Map) {
    const TReportFrame Kept = Trailer.FrameAt(Index);
    TFrame Frame;
    Frame.Index = Index;
    Frame.Module = Kept.Module;
    Frame.Offset = Kept.Offset;
    Frame.ExactPc = Kept.ExactPc;
    if (Kept.Module == TReportFrame::NoModule) {
        Frame.Answer = TFrameAnswer::Outside;
        return Frame;
    }
    const TReportModule Module = Trailer.ModuleAt(Kept.Module);
    Frame.ModuleName = Module.Name;
    Frame.OwnModule = Kept.Module == Trailer.OwnModule();
    const TLookup* Lookup = nullptr;
    if (Frame.OwnModule) {
        // The report's Build-ID line is checked for the whole run; a module table that gives the
        // own module a build other than the map's (a report without that line) gets no answer
        // from the map: its frames are of another build.
        if (Module.BuildId.empty() || Map.BuildId.empty() || Module.BuildId == Map.BuildId)
            Lookup = &Map.Lookup;
        else
            Frame.Answer = TFrameAnswer::OtherBuild;
    } else if (Map.Modules != nullptr) {
        const TModuleChoice Choice = Map.Modules->Choose(Module.BuildId, Module.Name);
        if (Choice.Map != nullptr) Lookup = &Choice.Map->Lookup;
        Frame.Answer = Choice.OtherBuild ? TFrameAnswer::OtherBuild : TFrameAnswer::NoMap;
    }
    if (Lookup == nullptr) return Frame;
    // The map answers for the byte before an address: a return address's call, and for the
    // running instruction its own byte, one on.
    constexpr std::uint64_t Last = 0xFFFFFFFF;
    if (Kept.Offset > Last || (Kept.ExactPc && Kept.Offset == Last)) {
        Frame.Answer = TFrameAnswer::PastMap;
        return Frame;
    }
    const std::uint64_t Address = Kept.Offset + (Kept.ExactPc ? 1 : 0);
    Frame.Answer = TFrameAnswer::Answered;
    Frame.SymbolsOnly = Lookup->Tables.Trailer.SymbolsOnly();
    Frame.Resolution = Resolve(static_cast<std::int64_t>(Address), *Lookup);
    return Frame;
}

void ProcessFrames(const TReportTrailer& Trailer, const TMapAnswers& Map, TPrinter& Printer) {
    const std::optional<TLeftOut> LeftOut = Trailer.FramesLeftOut();
    for (std::size_t I = 0; I < Trailer.FrameCount(); ++I) {
        const std::uint32_t Left = LeftOut && LeftOut->After == I + 1 ? LeftOut->Count : 0;
        Printer.PrintFrame(ResolveFrame(Trailer, I, Map), Left);
    }
}

TBuildMatch ProcessReportOfBuild(TReportReader& Report, const TMapAnswers& Map,
                                 TReportTrailer& Trailer, TOddLines* Odd, TPrinter& Printer) {
    const TLookup& Lookup = Map.Lookup;
    const bool Frames = Map.Modules != nullptr && Map.Modules->AnswersFrames();
    // A printer that shows what the trailer says has it read beside any map.
    const bool Shown = Printer.WantsTrailer();
    if (Map.BuildId.empty() && !Frames && !Shown) {
        ProcessReport(Report, Lookup, Odd, Printer);
        return TBuildMatch::Same;
    }
    auto Differ = [&] {
        return !Map.BuildId.empty() && !Trailer.BuildId().empty() &&
                       Trailer.BuildId() != Map.BuildId
                   ? TBuildMatch::Differ
                   : TBuildMatch::Same;
    };
    // The printer is told of the trailer as far as it is known before the first answer, and
    // of all of it after the last.
    auto Answer = [&] {
        Printer.Begin(Trailer);
        return ProcessReport(Report, Lookup, Odd, Printer);
    };
    // Rewinding before anything is read tells whether the report can be read twice. Its header
    // is checked first, so that a file that is no report is not searched; and its trailer is
    // looked for ahead of the answers only near its start, so that a large report is not read
    // through before its first answer: one whose byte 26 lies further on is read as a pipe is.
    if (Report.Rewind() == 0) {
        if (!Report.TakeHeader("Addr:")) {
            Printer.Begin(Trailer);
            Printer.End(Trailer);
            return TBuildMatch::Same;
        }
        const bool Found = Report.ReadTrailer(Trailer, TrailerAhead);
        if (Report.ReadError() != 0) return TBuildMatch::Same;
        if (Found && Differ() == TBuildMatch::Differ) return TBuildMatch::Differ;
        if (Found && Frames && Trailer.FrameCount() != 0) {
            Printer.Begin(Trailer);
            ProcessFrames(Trailer, Map, Printer);
            Printer.End(Trailer);
            return TBuildMatch::Same;
        }
        if (Report.Rewind() != 0) return TBuildMatch::Same;
        if (Found || (Map.BuildId.empty() && !Shown)) {
            Answer();
            Printer.End(Trailer);
            return TBuildMatch::Same;
        }
    }
    // A report read once is read on to its trailer only from its end of text: one whose reading
    // stopped early may never end (/dev/zero, a writer that stays), and was not waited on. Its
    // trailer is read only for the check of the builds, and for a printer that shows it.
    const bool Ended = Answer();
    if ((Map.BuildId.empty() && !Shown) || !Ended || Report.ReadError() != 0 ||
        IoErrorPending()) {
        Printer.End(Trailer);
        return TBuildMatch::Same;
    }
    Report.ReadTrailer(Trailer);
    Printer.End(Trailer);
    if (Report.ReadError() != 0) return TBuildMatch::Same;
    return Differ();
}

} // namespace quarnel
