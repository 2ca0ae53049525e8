// SPDX-License-Identifier: MIT
// The printer of the tool's own lines: a routine line and a "File: " line for each frame.
#include "quarnel/printer.h"

#include "frametext.h"

#include "quarnel/console.h"
#include "quarnel/escape.h"
#include "quarnel/text.h"

namespace quarnel {

namespace {

// The longest line: "File: ", a name, ", Line: ", ten digits and CR LF.
using TLine = TOutputLine<6 + EscapedLength(ShortText::MaxLength) + 8 + 10 + 2>;

// Names that are absent, or out of the table's range, are shown as this.
constexpr std::string_view Unknown = "??";

[[gnu::always_inline]] inline void PutName(TLine& Line, const TMapName& Name) {
    if (Name)
        Line.PutName(*Name);
    else
        Line.Put(Unknown);
}

// Writes the routine line of Routine, when there is one, and the "File: " line of File and Line.
[[gnu::always_inline]] inline void WriteFrame(const TRoutineLine& Routine, const TMapName& File,
                                              std::uint32_t LineNumber) {
    if (Routine.Written()) {
        TLine RoutineLine;
        PutName(RoutineLine, Routine.Name());
        RoutineLine.Put("\r\n").Write();
    }
    TLine Position;
    Position.Put("File: ");
    PutName(Position, File);
    Position.Put(", Line: ").PutDecimal(LineNumber).Put("\r\n").Write();
}

// The callers are written out of line: most addresses have none, and the loop would only weigh
// on the way every address takes.
[[gnu::noinline]] void WriteCallers(const TInlineChains& Chains, std::uint32_t Call) {
    while (Call != NoInlineCall) {
        const TInlineChains::TCaller Caller = Chains.Caller(Call);
        WriteFrame(TRoutineLine::For(Caller.Routine), Caller.File, Caller.Line);
        Call = Caller.Next;
    }
}

} // namespace

void TLinePrinter::Print(const TResolution& Resolution) {
    WriteFrame(Resolution.Routine, Resolution.File, Resolution.LineNumber);
    if (Resolution.Call != NoInlineCall) WriteCallers(*Resolution.Chains, Resolution.Call);
}

std::string_view FrameAnswerWords(TFrameAnswer Answer) {
    switch (Answer) {
    case TFrameAnswer::NoMap:
        return "no map";
    case TFrameAnswer::OtherBuild:
        return "other build";
    case TFrameAnswer::PastMap:
        return "past the map";
    case TFrameAnswer::Outside:
        return "outside every module";
    case TFrameAnswer::Answered:
        break;
    }
    return {};
}

void TLinePrinter::PrintFrame(const TFrame& Frame, std::uint32_t /*Left*/) {
    if (Frame.Answer == TFrameAnswer::Answered) {
        Print(Frame.Resolution);
        return;
    }
    TLine Line;
    PutUnanswered(Line, Frame);
    Line.Put("\r\n").Write();
    WriteFrame(TRoutineLine(), std::nullopt, 0);
}

TLinePrinter& LinePrinter() {
    static TLinePrinter Printer;
    return Printer;
}

void WriteResolution(const TResolution& Resolution) {
    LinePrinter().Print(Resolution);
}

} // namespace quarnel
