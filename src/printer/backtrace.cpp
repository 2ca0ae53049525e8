// SPDX-License-Identifier: MIT
// The backtrace printer: a debugger's frames, one line each, for a person to read at a glance.
#include "quarnel/printer.h"

#include "frametext.h"

#include "quarnel/console.h"
#include "quarnel/support.h"

#include <cstring>

namespace quarnel {

namespace {

// A frame's line without its number: a routine, a file and a module, each escaped (four bytes a
// byte at most), and the words between them.
using TBody = TOutputLine<TBacktracePrinter::MaxBody>;
static_assert(TBacktracePrinter::MaxBody >= 3 * EscapedLength(255) + 64);
// A line as written: the numbers, the body, the count of a run.
using TLine = TOutputLine<TBacktracePrinter::MaxBody + 96>;
// A line of the header: a trailer's value (at most a line of it), or the signature.
using THeaderLine = TOutputLine<EscapedLength(TReportTrailer::MaxLine) + 32>;

// Appends Count in decimal digits with a comma between each three, as a person reads a count.
template <class TOut> void PutCount(TOut& Line, std::uint64_t Count) {
    char Digits[20];
    int Length = 0;
    do {
        Digits[Length++] = static_cast<char>('0' + Count % 10);
        Count /= 10;
    } while (Count != 0);
    char Text[27];
    int Size = 0;
    for (int I = Length - 1; I >= 0; --I) {
        Text[Size++] = Digits[I];
        if (I != 0 && I % 3 == 0) Text[Size++] = ',';
    }
    Line.Put(std::string_view(Text, static_cast<std::size_t>(Size)));
}

// Whether the trailer says anything the header shows.
bool Says(const TReportTrailer& Trailer) {
    return !Trailer.BuildId().empty() || !Trailer.Module().empty() || !Trailer.Signal().empty() ||
           !Trailer.Thread().empty() || !Trailer.Time().empty();
}

// Writes "Name: " and Value as one line, where Value is not empty.
void WriteField(std::string_view Name, std::string_view Value) {
    if (Value.empty()) return;
    THeaderLine Line;
    Line.Put(Name).Put(": ").PutName(Value).Put("\n").Write();
}

// Writes the header lines of what the trailer says.
void WriteTrailerLines(const TReportTrailer& Trailer) {
    WriteField("Module", Trailer.Module());
    if (!Trailer.BuildId().empty()) {
        char Hex[2 * TReportTrailer::MaxBuildIdBytes];
        const std::string_view Id = Trailer.BuildId();
        const char* End = support::PutLowerHex(Id.data(), Id.size(), Hex);
        WriteField("Build-ID", std::string_view(Hex, static_cast<std::size_t>(End - Hex)));
    }
    WriteField("Signal", Trailer.Signal());
    WriteField("Thread", Trailer.Thread());
    WriteField("Time", Trailer.Time());
}

} // namespace

void TBacktracePrinter::Begin(const TReportTrailer& Trailer) {
    AddressesLeftOut = Trailer.LeftOut();
    bool Any = false;
    if (Says(Trailer)) {
        WriteTrailerLines(Trailer);
        HeaderWritten = true;
        Any = true;
    }
    if (SignatureAhead && !Ahead.empty()) {
        WriteField("Signature", Ahead);
        Any = true;
    }
    if (Any) WriteConsole("\n");
}

void TBacktracePrinter::Frame(std::string_view Body) {
    if (HeldCount != 0 && Body.size() == HeldSize && std::memcmp(Body.data(), Held, HeldSize) == 0) {
        ++HeldCount;
        ++Number;
        return;
    }
    Flush();
    HeldSize = std::min(Body.size(), sizeof Held);
    std::memcpy(Held, Body.data(), HeldSize);
    HeldFirst = Number++;
    HeldCount = 1;
}

void TBacktracePrinter::Flush() {
    if (HeldCount == 0) return;
    TLine Line;
    Line.Put("#").PutDecimal(HeldFirst);
    if (HeldCount > 1) Line.Put("-#").PutDecimal(HeldFirst + HeldCount - 1);
    Line.Put("  ").Put(std::string_view(Held, HeldSize));
    if (HeldCount > 1) {
        Line.Put(" \u2026 repeated ");
        PutCount(Line, HeldCount);
        Line.Put(" times");
    }
    Line.Put("\n").Write();
    HeldCount = 0;
}

void TBacktracePrinter::LeftOut(std::uint64_t Count) {
    if (Count == 0) return;
    Flush();
    TLine Line;
    Line.Put("#").PutDecimal(Number);
    if (Count > 1) Line.Put("-#").PutDecimal(Number + Count - 1);
    Line.Put("  \u2026 ");
    PutCount(Line, Count);
    Line.Put(Count == 1 ? " frame left out\n" : " frames left out\n").Write();
    Number += Count;
}

void TBacktracePrinter::Answers(const TResolution& Resolution, std::string_view Module, bool Own) {
    ForEachInlineFrame(Resolution, [&](const TRoutineLine& Routine, const TMapName& File,
                                       std::uint32_t LineNumber, std::uint32_t Depth) {
        const TMapName Name = Routine.Written() ? Routine.Name() : std::nullopt;
        Gathered.Take(Name, Own);
        TBody Body;
        Body.PutName(Name ? *Name : std::string_view("??"));
        if (File) {
            Body.Put(" at ").PutName(*File);
            if (LineNumber != 0) Body.Put(":").PutDecimal(LineNumber);
        }
        if (!Module.empty()) Body.Put(" from ").PutName(Module);
        if (Depth != 0) Body.Put(" [inlined]");
        Frame(Body.View());
    });
}

void TBacktracePrinter::Print(const TResolution& Resolution) {
    Answers(Resolution, {}, true);
    ++Addresses;
    if (AddressesLeftOut && Addresses == AddressesLeftOut->After) LeftOut(AddressesLeftOut->Count);
}

void TBacktracePrinter::PrintFrame(const TFrame& Frame, std::uint32_t Left) {
    const bool Own = TSignature::OwnFrame(Frame);
    if (Frame.Answer == TFrameAnswer::Answered) {
        Answers(Frame.Resolution, Frame.OwnModule ? std::string_view() : Frame.ModuleName, Own);
    } else {
        Gathered.Take(std::nullopt, Own);
        TBody Body;
        PutUnanswered(Body, Frame);
        this->Frame(Body.View());
    }
    LeftOut(Left);
}

void TBacktracePrinter::End(const TReportTrailer& Trailer) {
    Flush();
    const bool Late = !HeaderWritten && Says(Trailer);
    const bool Signature = !SignatureAhead && !Gathered.Text().empty();
    if (Late || Signature) WriteConsole("\n");
    if (Late) {
        WriteTrailerLines(Trailer);
        // Known only now, the frames left out can't be shown where they were: the header says
        // after which address they lay.
        if (const std::optional<TLeftOut> Left = Trailer.LeftOut(); Left && !AddressesLeftOut) {
            TLine Line;
            Line.Put("Left-Out: ");
            PutCount(Line, Left->Count);
            Line.Put(Left->Count == 1 ? " frame after address " : " frames after address ");
            Line.PutDecimal(Left->After).Put(" of the report\n").Write();
        }
    }
    if (Signature) WriteField("Signature", Gathered.Text());
}

} // namespace quarnel
