// SPDX-License-Identifier: MIT
// The JSON printer: one document of a report, for programs, and the escaping of its strings.
#include "quarnel/printer.h"

#include "quarnel/console.h"
#include "quarnel/support.h"

#include <cstring>

namespace quarnel {

std::size_t EscapeJson(std::string_view Text, char* Out, std::size_t Room) {
    const auto* Bytes = reinterpret_cast<const unsigned char*>(Text.data());
    const std::size_t Size = Text.size();
    std::size_t Made = 0;
    for (std::size_t I = 0; I < Size;) {
        const unsigned char Byte = Bytes[I];
        if (Byte >= 0x20 && Byte < 0x7F && Byte != '"' && Byte != '\\') [[likely]] {
            if (Made == Room) break;
            Out[Made++] = static_cast<char>(Byte);
            ++I;
            continue;
        }
        char Escape[6] = {'\\'};
        std::size_t Length = 2;
        std::size_t Taken = 1;
        switch (Byte) {
        case '"': Escape[1] = '"'; break;
        case '\\': Escape[1] = '\\'; break;
        case '\n': Escape[1] = 'n'; break;
        case '\r': Escape[1] = 'r'; break;
        case '\t': Escape[1] = 't'; break;
        case '\b': Escape[1] = 'b'; break;
        case '\f': Escape[1] = 'f'; break;
        default: {
            const std::size_t Sequence =
                Byte < 0x80 ? 1 : support::Utf8SequenceLength(Bytes + I, Size - I);
            if (Sequence == 0) {
                // Not UTF-8: the byte as a terminal shows it, \xHH, its backslash escaped.
                if (Room - Made < 5) return Made;
                Out[Made] = '\\';
                Out[Made + 1] = '\\';
                Out[Made + 2] = 'x';
                support::PutUpperHex(Byte, 2, Out + Made + 3);
                Made += 5;
                I += 1;
                continue;
            }
            // A control: one of C0, DEL, or a C1 control written in UTF-8 (C2 80 to C2 9F).
            const bool C1 = Sequence == 2 && Byte == 0xC2 && Bytes[I + 1] <= 0x9F;
            if (Sequence > 1 && !C1) {
                if (Room - Made < Sequence) return Made;
                std::memcpy(Out + Made, Bytes + I, Sequence);
                Made += Sequence;
                I += Sequence;
                continue;
            }
            const unsigned Code = C1 ? Bytes[I + 1] : Byte;
            Escape[1] = 'u';
            Escape[2] = '0';
            Escape[3] = '0';
            support::PutUpperHex(Code, 2, Escape + 4);
            Length = 6;
            Taken = Sequence;
        }
        }
        if (Room - Made < Length) break;
        std::memcpy(Out + Made, Escape, Length);
        Made += Length;
        I += Taken;
    }
    return Made;
}

namespace {

// The longest text a string of the document holds: a trailer's line, a module's path, the
// signature.
constexpr std::size_t MaxText = 1400;
static_assert(MaxText >= TReportTrailer::MaxLine && MaxText >= MaxReportPathBytes &&
              MaxText >= TSignature::MaxFrames * (255 + 3));
// A frame's object: three names escaped (six bytes a byte at most) and the fields around them.
using TObject = TOutputLine<3 * JsonEscapedLength(255) + 320>;
// A field of the report, a module's object with its path and its name, or the signature.
using TWide = TOutputLine<JsonEscapedLength(MaxText) + JsonEscapedLength(255) + 400>;
using TModuleLine = TWide;

// Appends Text as a JSON string.
template <class TOut> void PutString(TOut& Line, std::string_view Text) {
    char Escaped[JsonEscapedLength(MaxText)];
    const std::size_t Size = EscapeJson(Text.substr(0, MaxText), Escaped, sizeof Escaped);
    Line.Put("\"").Put(std::string_view(Escaped, Size)).Put("\"");
}

// Appends Name as a JSON string, or null where there is none.
template <class TOut> void PutName(TOut& Line, const TMapName& Name) {
    if (Name) {
        PutString(Line, *Name);
    } else {
        Line.Put("null");
    }
}

// Appends Value as a string of "0x" and 16 lower-case hexadecimal digits.
template <class TOut> void PutAddress(TOut& Line, std::uint64_t Value) {
    Line.Put("\"").PutHex(Value, 16).Put("\"");
}

// Appends a build ID as a string of lower-case hexadecimal digits, or null where there is none.
template <class TOut> void PutBuildId(TOut& Line, std::string_view Id) {
    if (Id.empty()) {
        Line.Put("null");
        return;
    }
    char Hex[2 * TReportTrailer::MaxBuildIdBytes];
    const std::size_t Count = std::min(Id.size(), TReportTrailer::MaxBuildIdBytes);
    const char* End = support::PutLowerHex(Id.data(), Count, Hex);
    Line.Put("\"").Put(std::string_view(Hex, static_cast<std::size_t>(End - Hex))).Put("\"");
}

// The decimal number at the start of Text, and where it ends; nothing where there are no digits
// or it passes 32 bits.
std::optional<std::uint32_t> LeadingNumber(std::string_view Text, std::size_t& End) {
    std::uint64_t Value = 0;
    End = 0;
    while (End < Text.size() && Text[End] >= '0' && Text[End] <= '9' && End < 10)
        Value = Value * 10 + static_cast<unsigned>(Text[End++] - '0');
    if (End == 0 || Value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(Value);
}

// Appends the Signal line's value as an object: its text, and, where it has the form the crash
// library writes ("SIGSEGV (11), address 0x…"), the name, the number and the fault address.
void PutSignal(TWide& Line, std::string_view Text) {
    if (Text.empty()) {
        Line.Put("null");
        return;
    }
    Line.Put("{\"text\":");
    PutString(Line, Text);
    const std::size_t Open = Text.find(" (");
    std::size_t Digits = 0;
    std::optional<std::uint32_t> Number;
    if (Open != std::string_view::npos) Number = LeadingNumber(Text.substr(Open + 2), Digits);
    if (Number && Text.substr(Open + 2 + Digits, 1) == ")") {
        Line.Put(",\"name\":");
        PutString(Line, Text.substr(0, Open));
        Line.Put(",\"number\":").PutDecimal(*Number).Put(",\"address\":");
        constexpr std::string_view At = ", address ";
        const std::string_view Rest = Text.substr(Open + 3 + Digits);
        if (Rest.starts_with(At)) {
            PutString(Line, Rest.substr(At.size()));
        } else {
            Line.Put("null");
        }
    } else {
        Line.Put(",\"name\":null,\"number\":null,\"address\":null");
    }
    Line.Put("}");
}

// Appends the Thread line's value as an object: the thread's id and its name, where it has them.
void PutThread(TWide& Line, std::string_view Text) {
    if (Text.empty()) {
        Line.Put("null");
        return;
    }
    Line.Put("{\"text\":");
    PutString(Line, Text);
    std::size_t Digits = 0;
    const std::optional<std::uint32_t> Id = LeadingNumber(Text, Digits);
    Line.Put(",\"id\":");
    if (Id && (Digits == Text.size() || Text[Digits] == ' ')) {
        Line.PutDecimal(*Id).Put(",\"name\":");
        if (Digits < Text.size()) {
            PutString(Line, Text.substr(Digits + 1));
        } else {
            Line.Put("null");
        }
    } else {
        Line.Put("null,\"name\":null");
    }
    Line.Put("}");
}

// Writes ",\"Name\":" and Value as a string, or null where it is empty.
void WriteStringField(std::string_view Name, std::string_view Value) {
    TWide Line;
    Line.Put(",\"").Put(Name).Put("\":");
    if (Value.empty()) {
        Line.Put("null");
    } else {
        PutString(Line, Value);
    }
    Line.Write();
}

// Whether the trailer says anything of the report.
bool Says(const TReportTrailer& Trailer) {
    return !Trailer.BuildId().empty() || !Trailer.Module().empty() || !Trailer.Signal().empty() ||
           !Trailer.Thread().empty() || !Trailer.Time().empty() || Trailer.ModuleCount() != 0;
}

} // namespace

// Where a frame of the report lies: the fields every frame of its inlined callers repeats.
struct TJsonPrinter::TPlace {
    std::uint64_t Index = 0;
    TMapName Module;
    std::optional<std::uint32_t> ModuleIndex;
    std::uint64_t Offset = 0;
    bool ExactPc = false;
    bool Own = true;
    bool SymbolsOnly = false;
};

void TJsonPrinter::Begin(const TReportTrailer& Trailer) {
    Early = Says(Trailer) ? &Trailer : nullptr;
    WriteConsole("{\"format\":\"quarnel-report\",\"version\":1,\"frames\":[\n");
}

void TJsonPrinter::Object(const TPlace& Place, const TMapName& Routine, const TMapName& File,
                          std::uint32_t Line, std::uint32_t Depth, std::string_view Reason) {
    TObject Out;
    if (AnyFrame) Out.Put(",\n");
    AnyFrame = true;
    Out.Put("{\"number\":").PutDecimal(Number++);
    Out.Put(",\"index\":").PutDecimal(Place.Index);
    Out.Put(",\"module\":");
    PutName(Out, Place.Module);
    Out.Put(",\"module_index\":");
    if (Place.ModuleIndex) {
        Out.PutDecimal(*Place.ModuleIndex);
    } else {
        Out.Put("null");
    }
    Out.Put(",\"offset\":");
    PutAddress(Out, Place.Offset);
    Out.Put(Place.ExactPc ? ",\"exact_pc\":true" : ",\"exact_pc\":false");
    Out.Put(",\"routine\":");
    PutName(Out, Routine);
    Out.Put(",\"file\":");
    PutName(Out, File);
    Out.Put(",\"line\":").PutDecimal(Line);
    Out.Put(",\"inline_depth\":").PutDecimal(Depth);
    Out.Put(Depth != 0 ? ",\"inlined\":true" : ",\"inlined\":false");
    Out.Put(",\"reason\":");
    if (Reason.empty()) {
        Out.Put("null");
    } else {
        Out.Put("\"").Put(Reason).Put("\"");
    }
    Out.Put("}").Write();
}

void TJsonPrinter::Answers(const TPlace& Place, const TResolution& Resolution) {
    ForEachInlineFrame(Resolution, [&](const TRoutineLine& Routine, const TMapName& File,
                                       std::uint32_t Line, std::uint32_t Depth) {
        const TMapName Name = Routine.Written() ? Routine.Name() : std::nullopt;
        Gathered.Take(Name, Place.Own);
        std::string_view Reason;
        if (!Routine.Written()) {
            Reason = "no-routine";
        } else if (Place.SymbolsOnly) {
            Reason = "symbols-only";
        }
        Object(Place, Name, File, Line, Depth, Reason);
    });
}

void TJsonPrinter::Print(const TResolution& Resolution) {
    TPlace Place;
    Place.Index = Addresses++;
    Place.Offset = static_cast<std::uint64_t>(Resolution.Address);
    if (Early != nullptr) {
        if (Early->ModuleCount() != 0) {
            Place.ModuleIndex = Early->OwnModule();
            Place.Module = Early->ModuleAt(Early->OwnModule()).Name;
        } else if (!Early->Module().empty()) {
            Place.Module = Early->Module();
        }
    }
    Answers(Place, Resolution);
    if (Early != nullptr && Early->LeftOut() && Addresses == Early->LeftOut()->After)
        Number += Early->LeftOut()->Count;
}

namespace {

// The fixed word of a frame's reason for having no answer.
std::string_view ReasonWord(TFrameAnswer Answer) {
    switch (Answer) {
    case TFrameAnswer::NoMap: return "no-map";
    case TFrameAnswer::OtherBuild: return "other-build";
    case TFrameAnswer::PastMap: return "past-map";
    case TFrameAnswer::Outside: return "outside-modules";
    case TFrameAnswer::Answered: break;
    }
    return {};
}

} // namespace

void TJsonPrinter::PrintFrame(const TFrame& Frame, std::uint32_t Left) {
    FromFrames = true;
    TPlace Place;
    Place.Index = Frame.Index;
    Place.Offset = Frame.Offset;
    Place.ExactPc = Frame.ExactPc;
    Place.Own = TSignature::OwnFrame(Frame);
    Place.SymbolsOnly = Frame.SymbolsOnly;
    if (Frame.Answer != TFrameAnswer::Outside) {
        Place.Module = Frame.ModuleName;
        Place.ModuleIndex = Frame.Module;
    }
    if (Frame.Answer == TFrameAnswer::Answered) {
        Answers(Place, Frame.Resolution);
    } else {
        Gathered.Take(std::nullopt, Place.Own);
        Object(Place, std::nullopt, std::nullopt, 0, 0, ReasonWord(Frame.Answer));
    }
    Number += Left;
}

void TJsonPrinter::End(const TReportTrailer& Trailer) {
    {
        TWide Line;
        Line.Put(AnyFrame ? "\n]" : "]");
        Line.Put(FromFrames ? ",\"source\":\"frame-list\"" : ",\"source\":\"addresses\"");
        const std::optional<TLeftOut> Left = FromFrames ? Trailer.FramesLeftOut() : Trailer.LeftOut();
        Line.Put(",\"left_out\":");
        if (Left) {
            Line.Put("{\"count\":").PutDecimal(Left->Count).Put(",\"after\":");
            Line.PutDecimal(Left->After).Put("}");
        } else {
            Line.Put("null");
        }
        Line.Put(",\n\"report\":{\"build_id\":");
        PutBuildId(Line, Trailer.BuildId());
        Line.Write();
    }
    WriteStringField("module", Trailer.Module());
    {
        TWide Line;
        Line.Put(",\"signal\":");
        PutSignal(Line, Trailer.Signal());
        Line.Write();
    }
    {
        TWide Line;
        Line.Put(",\"thread\":");
        PutThread(Line, Trailer.Thread());
        Line.Write();
    }
    WriteStringField("time", Trailer.Time());
    {
        TWide Line;
        Line.Put("},\n\"own_module\":");
        if (Trailer.ModuleCount() != 0) {
            Line.PutDecimal(Trailer.OwnModule());
        } else {
            Line.Put("null");
        }
        Line.Put(",\"modules\":[").Write();
    }
    for (std::size_t I = 0; I < Trailer.ModuleCount(); ++I) {
        const TReportModule Module = Trailer.ModuleAt(I);
        TModuleLine Line;
        Line.Put(I == 0 ? "\n" : ",\n").Put("{\"index\":").PutDecimal(I).Put(",\"name\":");
        PutString(Line, Module.Name);
        Line.Put(",\"path\":");
        if (Module.Path.empty()) {
            Line.Put("null");
        } else {
            PutString(Line, Module.Path);
        }
        Line.Put(",\"build_id\":");
        PutBuildId(Line, Module.BuildId);
        Line.Put(",\"bias\":");
        PutAddress(Line, Module.Bias);
        Line.Put(",\"start\":");
        PutAddress(Line, Module.Start);
        Line.Put(",\"end\":");
        PutAddress(Line, Module.End);
        Line.Put("}").Write();
    }
    {
        TWide Line;
        Line.Put(Trailer.ModuleCount() != 0 ? "\n],\n\"signature\":" : "],\n\"signature\":");
        PutString(Line, Gathered.Text());
        Line.Put("}\n").Write();
    }
}

} // namespace quarnel
