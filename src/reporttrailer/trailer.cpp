// SPDX-License-Identifier: MIT
// The report trailer's reader, the lines behind the report's first byte 26 fed as they come, and
// its writer.
#include "quarnel/reporttrailer.h"

#include "quarnel/support.h"

#include <algorithm>
#include <cstring>

namespace quarnel {

namespace {

// The decimal number that Text is whole, of at most 32 bits; nothing for any other text.
std::optional<std::uint32_t> ParseDecimal32(std::string_view Text) {
    // An empty text is refused here because the loop would pass it and give 0.
    if (Text.empty()) return std::nullopt;
    std::uint64_t Value = 0;
    for (const char C : Text) {
        if (C < '0' || C > '9') return std::nullopt;
        Value = Value * 10 + static_cast<unsigned>(C - '0');
        // Tested after each digit, so Value is below 2^32 before the next multiplication and the
        // 64-bit sum can't overflow, however long the text is. "4294967295" passes and
        // "4294967296" gives nothing.
        if (Value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(Value);
}

// The index that Text is, in decimal without leading zeros (as the writers put it).
std::optional<std::uint32_t> ParseIndex(std::string_view Text) {
    // A lone "0" is an index, but "01" is not, so each index has just one spelling.
    if (Text.size() > 1 && Text[0] == '0') return std::nullopt;
    return ParseDecimal32(Text);
}

// The value of Text, 1 to 16 lower-case hexadecimal digits; nothing for any other text.
std::optional<std::uint64_t> ParseHex64(std::string_view Text) {
    // Sixteen digits fill 64 bits exactly; a seventeenth would shift the first one out unnoticed.
    if (Text.empty() || Text.size() > 16) return std::nullopt;
    std::uint64_t Value = 0;
    for (const char C : Text) {
        if (!((C >= '0' && C <= '9') || (C >= 'a' && C <= 'f'))) return std::nullopt;
        // For "1f" Value is 1 after the first digit, then 1 << 4 | 15 = 31.
        Value = Value << 4 | support::HexDigitValue(C);
    }
    return Value;
}

// The value of "0x" and exactly 16 lower-case hexadecimal digits at the start of Text, which it
// takes off; nothing where Text doesn't begin so.
std::optional<std::uint64_t> TakeAddress(std::string_view& Text) {
    // 18 is the two characters of "0x" and the 16 digits. What follows them is left for the caller
    // to check, as TakeModule does with its separators.
    if (Text.size() < 18 || Text.substr(0, 2) != "0x") return std::nullopt;
    const std::optional<std::uint64_t> Value = ParseHex64(Text.substr(2, 16));
    // Text is shortened only on success; after a failure it still stands as it was.
    if (Value) Text.remove_prefix(18);
    return Value;
}

// One frame of a Frames-K line: "I+OFF" or "*ADDR", "!" after it for an exact address.
std::optional<TReportFrame> ParseFrame(std::string_view Token) {
    TReportFrame Frame;
    // The mark comes off first, so that the digits before it parse alike in both forms. "2+1f!"
    // becomes module 2, offset 31, with ExactPc set.
    if (!Token.empty() && Token.back() == '!') {
        Frame.ExactPc = true;
        Token.remove_suffix(1);
    }
    std::optional<std::uint64_t> Offset;
    // This form leaves Module at its default and has only the address to read.
    if (!Token.empty() && Token[0] == '*') {
        Offset = ParseHex64(Token.substr(1));
    } else {
        const std::size_t Plus = Token.find('+');
        if (Plus == std::string_view::npos) return std::nullopt;
        const std::optional<std::uint32_t> Module = ParseIndex(Token.substr(0, Plus));
        // The number that stands for "no module" can't be written as an index, or "I+OFF" could
        // pass for a "*ADDR" frame and skip the range check in TakeFrames.
        if (!Module || *Module == TReportFrame::NoModule) return std::nullopt;
        Frame.Module = *Module;
        Offset = ParseHex64(Token.substr(Plus + 1));
    }
    if (!Offset) return std::nullopt;
    Frame.Offset = *Offset;
    return Frame;
}

// The keys of the module table and the frame list.
constexpr std::string_view ModulesKey = "Modules: ";
constexpr std::string_view ModuleKey = "Module-";
constexpr std::string_view PathKey = "-Path: ";
constexpr std::string_view FramesKey = "Frames: ";
constexpr std::string_view FramesLeftOutKey = "Frames-Left-Out: ";
constexpr std::string_view FrameLineKey = "Frames-";

} // namespace

// The cast to unsigned char matters where char is signed: the bytes of multi-byte UTF-8 characters
// would be negative there and count as control characters. Tabs are refused like the other control
// characters, and so is an empty text.
bool IsReportText(std::string_view Text) {
    for (const char C : Text)
        if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) return false;
    return !Text.empty() && support::IsValidUtf8(Text);
}

// Pieces may be cut anywhere, even between CR and LF, since an unfinished line waits in Line for
// the next call. The result is the number of bytes taken, which is less than the piece's size only
// when the reading has ended.
std::size_t TReportTrailer::Feed(std::string_view Piece) {
    std::size_t Used = 0;
    while (Used < Piece.size() && State != TState::Ended) {
        // Tested before a byte is taken, so exactly MaxBytes bytes can be read, and an LF as the
        // last of them still completes its line.
        if (Bytes == MaxBytes) {
            // What lies past the limit is not read; a line cut by it does not count.
            State = TState::Ended;
            break;
        }
        const char C = Piece[Used++];
        ++Bytes;
        if (C == '\n') {
            // A CR before the LF belongs to the line end.
            std::size_t Size = LineSize;
            if (Size != 0 && Line[Size - 1] == '\r') --Size;
            TakeLine(std::string_view(Line, Size));
            LineSize = 0;
        } else if (LineSize == MaxLine + 1) {
            State = TState::Ended; // longer than a line may be, even with a CR
        } else {
            Line[LineSize++] = C;
        }
    }
    return Used;
}

// Takes a last line that has no LF, then ends the reading, so a second call does nothing. Until
// this call such a line is not seen by any getter.
void TReportTrailer::Finish() {
    if (State != TState::Ended && LineSize != 0) {
        std::size_t Size = LineSize;
        if (Line[Size - 1] == '\r') --Size;
        TakeLine(std::string_view(Line, Size));
    }
    State = TState::Ended;
}

// Handles one line without its line end, by state: the rest of the marker's line, then the
// version, then the fields. A wrong line in the first two states ends the reading with no field
// set, while an unknown line among the fields is skipped.
void TReportTrailer::TakeLine(std::string_view Text) {
    // Line holds MaxLine + 1 bytes so that a CR fits behind a line of full length. A line that
    // fills it without a CR gets this far and is refused here.
    if (Text.size() > MaxLine) {
        State = TState::Ended;
        return;
    }
    switch (State) {
    case TState::LineEnd:
        // The byte 26 stands on a line of its own.
        State = Text.empty() ? TState::Version : TState::Ended;
        // Returns past the count at the end, so the marker's own line is not one of the MaxLines.
        return;
    case TState::Version:
        State = Text == "Trailer: 1" ? TState::Fields : TState::Ended;
        break;
    case TState::Fields: {
        constexpr std::string_view Name = "Build-ID: ";
        // The first line of a key decides: the flag is set before the value is checked, so a later
        // line can't replace a bad first value. The other fields below do the same.
        if (Text.substr(0, Name.size()) == Name && !IdSeen) {
            IdSeen = true;
            IdSize = support::DecodeBuildId(Text.substr(Name.size()), Id);
        }
        // This local key hides the file's ModuleKey, "Module-", which TakeFrameLine matches for
        // the table's lines.
        constexpr std::string_view ModuleKey = "Module: ";
        if (Text.substr(0, ModuleKey.size()) == ModuleKey && !ModuleSeen) {
            ModuleSeen = true;
            const std::string_view Value = Text.substr(ModuleKey.size());
            if (IsModuleName(Value)) {
                // The copy takes the name's whole length, so whatever IsModuleName accepts has to
                // fit in ModuleName.
                std::memcpy(ModuleName, Value.data(), Value.size());
                ModuleSize = Value.size();
            }
        }
        constexpr std::string_view LeftOutKey = "Left-Out: ";
        if (Text.substr(0, LeftOutKey.size()) == LeftOutKey && !LeftOutSeen) {
            LeftOutSeen = true;
            LeftOutValue = ParseLeftOut(Text.substr(LeftOutKey.size()));
        }
        // The lines a person reads, kept as they stand where they are plain text.
        const struct {
            std::string_view Key;
            bool& Seen;
            TSpan& Span;
        } Texts[] = {{"Signal: ", SignalSeen, SignalText},
                     {"Thread: ", ThreadSeen, ThreadText},
                     {"Time: ", TimeSeen, TimeText}};
        // The rows hold references, so setting Seen and Span changes the trailer's own members.
        // Line is a row here and hides the line buffer of that name.
        for (const auto& Line : Texts)
            if (Text.substr(0, Line.Key.size()) == Line.Key && !Line.Seen) {
                Line.Seen = true;
                const std::string_view Value = Text.substr(Line.Key.size());
                if (IsReportText(Value)) Line.Span = Keep(Value);
            }
        // The result is not needed: a line with no known key is passed over, though it still
        // counts towards MaxLines.
        TakeFrameLine(Text);
        break;
    }
    case TState::Ended:
        return;
    }
    // The line that reaches the limit has already been taken; only those after it are lost.
    if (++Lines == MaxLines) State = TState::Ended;
}

// "12 after 3" gives Count 12 and After 3. An After of 0 is refused, a Count of 0 is not. Leading
// zeros pass, as these are numbers and not indexes. A second " after " fails, because the rest is
// then not all digits.
std::optional<TLeftOut> ParseLeftOut(std::string_view Value) {
    constexpr std::string_view Between = " after ";
    const std::size_t At = Value.find(Between);
    if (At == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint32_t> Count = ParseDecimal32(Value.substr(0, At));
    const std::optional<std::uint32_t> After = ParseDecimal32(Value.substr(At + Between.size()));
    if (!Count || !After || *After == 0) return std::nullopt;
    return TLeftOut{*Count, *After};
}

// Copies Bytes behind the values kept so far, since the views passed in point into the line buffer
// or a local array that is soon overwritten or gone. The span is an offset and a size within
// Values. The parameter hides the byte counter Bytes that Feed uses.
TReportTrailer::TSpan TReportTrailer::Keep(std::string_view Bytes) {
    // Values are parts of the trailer's lines, which its byte limit bounds; room is left anyway.
    const std::size_t Size = std::min(Bytes.size(), MaxBytes - ValuesUsed);
    std::memcpy(Values + ValuesUsed, Bytes.data(), Size);
    const TSpan Span{static_cast<std::uint32_t>(ValuesUsed), static_cast<std::uint32_t>(Size)};
    ValuesUsed += Size;
    return Span;
}

// Tells whether the line belongs to the module table or the frame list, even when its value was
// bad or came too late. Errors are not reported by the result but kept in Table and Frames as
// Broken, a state that no later line undoes.
bool TReportTrailer::TakeFrameLine(std::string_view Text) {
    if (Text.substr(0, ModulesKey.size()) == ModulesKey) {
        // Only the first such line opens the table; later ones are ignored, even after a broken
        // first one.
        if (Table == TPart::None) TakeModules(Text.substr(ModulesKey.size()));
        return true;
    }
    if (Text.substr(0, ModuleKey.size()) == ModuleKey) {
        const std::string_view Rest = Text.substr(ModuleKey.size());
        const std::size_t Digits = Rest.find_first_not_of("0123456789");
        // Without digits, or with nothing behind them, this is not a line of the table and leaves
        // it as it is.
        if (Digits == 0 || Digits == std::string_view::npos) return false;
        const std::optional<std::uint32_t> Index = ParseIndex(Rest.substr(0, Digits));
        const std::string_view After = Rest.substr(Digits);
        if (After.substr(0, 2) == ": ") {
            // The digits are there, so a missing Index means a leading zero or a number over 32
            // bits, as in "Module-01: ". That breaks the table.
            if (Index)
                TakeModule(*Index, After.substr(2));
            else
                Table = TPart::Broken;
            return true;
        }
        if (After.substr(0, PathKey.size()) == PathKey) {
            if (Index)
                TakeModulePath(*Index, After.substr(PathKey.size()));
            else
                Table = TPart::Broken;
            return true;
        }
        return false;
    }
    if (Text.substr(0, FramesKey.size()) == FramesKey) {
        // A frame line before this one has already made Frames Broken, so the list can't be opened
        // after it.
        if (Frames != TPart::None) return true;
        const std::optional<std::uint32_t> Count = ParseIndex(Text.substr(FramesKey.size()));
        // A frame list needs the whole module table before it.
        Frames = Table == TPart::Whole && Count && *Count >= 1 && *Count <= MaxReportFrames
                     ? TPart::Reading
                     : TPart::Broken;
        if (Count) FramesClaimed = *Count;
        return true;
    }
    // Has to be tested before "Frames-", which this key also begins with: there "Left-Out" would
    // fail as an index and the line would be lost.
    if (Text.substr(0, FramesLeftOutKey.size()) == FramesLeftOutKey) {
        if (!FramesLeftOutSeen) {
            FramesLeftOutSeen = true;
            // Kept without a look at the frames, whose count may not be complete yet; FrameCount
            // compares the two.
            FramesLeftOutValue = ParseLeftOut(Text.substr(FramesLeftOutKey.size()));
        }
        return true;
    }
    if (Text.substr(0, FrameLineKey.size()) == FrameLineKey) {
        const std::string_view Rest = Text.substr(FrameLineKey.size());
        const std::size_t Colon = Rest.find(": ");
        if (Colon == std::string_view::npos) return false;
        const std::optional<std::uint32_t> Line = ParseIndex(Rest.substr(0, Colon));
        if (!Line) return false;
        TakeFrames(*Line, Rest.substr(Colon + 2));
        return true;
    }
    return false;
}

// "3 own 0" claims three modules, the first of them the report's own. The count is held to
// MaxReportModules here because TakeModule relies on it when it fills Modules.
void TReportTrailer::TakeModules(std::string_view Value) {
    constexpr std::string_view Own_ = " own ";
    const std::size_t At = Value.find(Own_);
    const std::optional<std::uint32_t> Count =
        At == std::string_view::npos ? std::nullopt : ParseIndex(Value.substr(0, At));
    const std::optional<std::uint32_t> OwnIndex =
        At == std::string_view::npos ? std::nullopt : ParseIndex(Value.substr(At + Own_.size()));
    if (!Count || !OwnIndex || *Count == 0 || *Count > MaxReportModules || *OwnIndex >= *Count) {
        Table = TPart::Broken;
        return;
    }
    ModulesClaimed = *Count;
    Own = *OwnIndex;
    Table = TPart::Reading;
}

// Reads "BIAS START-END ID NAME" from the front, each part taken off Value before the next is
// looked at. Valid carries the first failure through the later steps, and nothing is stored until
// the whole line has proved good.
void TReportTrailer::TakeModule(std::uint32_t Index, std::string_view Value) {
    // Every module in its turn, each once: any other line breaks the table.
    if (Table != TPart::Reading || Index != ModulesRead) {
        Table = TPart::Broken;
        return;
    }
    TModuleEntry Entry;
    const std::optional<std::uint64_t> Bias = TakeAddress(Value);
    // On an empty rest substr gives an empty view, so a line that stops early fails the
    // comparison, and remove_prefix below runs only where the separator is there.
    bool Valid = Bias && Value.substr(0, 1) == " ";
    std::optional<std::uint64_t> Start, End;
    if (Valid) {
        Value.remove_prefix(1);
        Start = TakeAddress(Value);
        Valid = Start && Value.substr(0, 1) == "-";
    }
    if (Valid) {
        Value.remove_prefix(1);
        End = TakeAddress(Value);
        Valid = End && *Start <= *End && Value.substr(0, 1) == " ";
    }
    std::string_view Id, Name;
    if (Valid) {
        Value.remove_prefix(1);
        // Only the first space separates; any further ones belong to the name.
        const std::size_t Space = Value.find(' ');
        Valid = Space != std::string_view::npos;
        if (Valid) {
            Id = Value.substr(0, Space);
            Name = Value.substr(Space + 1);
        }
    }
    unsigned char Raw[MaxBuildIdBytes];
    std::size_t RawSize = 0;
    // "-" stands for a module without a build ID and leaves RawSize at 0. For any other text a
    // size of 0 means that it didn't decode.
    if (Valid && Id != "-") {
        RawSize = support::DecodeBuildId(Id, Raw);
        Valid = RawSize != 0;
    }
    if (!Valid || !IsReportModuleName(Name)) {
        Table = TPart::Broken;
        return;
    }
    Entry.Bias = *Bias;
    Entry.Start = *Start;
    Entry.End = *End;
    Entry.BuildId = Keep(std::string_view(reinterpret_cast<const char*>(Raw), RawSize));
    Entry.Name = Keep(Name);
    Modules[ModulesRead++] = Entry;
    // Once the table is whole, another module line would break it, so ModulesRead can't pass the
    // claimed count. The last module's path line still follows, which is why TakeModulePath
    // accepts this state too.
    if (ModulesRead == ModulesClaimed) Table = TPart::Whole;
}

void TReportTrailer::TakeModulePath(std::uint32_t Index, std::string_view Value) {
    // The path follows its module's line, once.
    if ((Table != TPart::Reading && Table != TPart::Whole) || Index + 1 != ModulesRead ||
        Modules[Index].Path.Size != 0) {
        Table = TPart::Broken;
        return;
    }
    // A path that is too long or not plain text is just left out; the table stands, unlike after a
    // bad module line.
    if (Value.size() <= MaxReportPathBytes && IsReportText(Value))
        Modules[Index].Path = Keep(Value);
}

// Takes one line's frames, separated by single spaces. "0+1f *7f00!" adds offset 31 in module 0
// and the exact address 0x7f00, which has no module. One bad frame breaks the whole list, not just
// its line.
void TReportTrailer::TakeFrames(std::uint32_t Line, std::string_view Value) {
    // Every line in its turn, each once, until the count is reached.
    if (Frames != TPart::Reading || Line != FrameLines || Value.empty()) {
        Frames = TPart::Broken;
        return;
    }
    ++FrameLines;
    while (true) {
        const std::size_t Space = Value.find(' ');
        // Without a space the token is all that is left. A doubled or trailing space makes an
        // empty token, which ParseFrame refuses.
        const std::optional<TReportFrame> Frame = ParseFrame(Value.substr(0, Space));
        // The count is compared before the frame is stored, so a surplus frame breaks the list
        // instead of being written past the claimed end.
        if (!Frame || FramesRead == FramesClaimed ||
            (Frame->Module != TReportFrame::NoModule && Frame->Module >= ModulesClaimed)) {
            Frames = TPart::Broken;
            return;
        }
        FrameList[FramesRead++] = *Frame;
        if (Space == std::string_view::npos) break;
        Value.remove_prefix(Space + 1);
    }
    // With fewer frames than claimed the list stays in Reading and waits for the next line; if
    // none comes, FrameCount gives 0.
    if (FramesRead == FramesClaimed) Frames = TPart::Whole;
}

std::string_view TReportTrailer::Signal() const {
    return View(SignalText);
}

std::string_view TReportTrailer::Thread() const {
    return View(ThreadText);
}

std::string_view TReportTrailer::Time() const {
    return View(TimeText);
}

// A table cut short or broken counts as no table, so callers don't see the modules read before the
// fault.
std::size_t TReportTrailer::ModuleCount() const {
    return Table == TPart::Whole ? ModulesClaimed : 0;
}

// Index has to be below ModuleCount(); it is not checked here.
TReportModule TReportTrailer::ModuleAt(std::size_t Index) const {
    const TModuleEntry& Entry = Modules[Index];
    return {View(Entry.BuildId), View(Entry.Name), View(Entry.Path),
            Entry.Bias,          Entry.Start,      Entry.End};
}

// Means something only where ModuleCount() is not 0, because it is set from the first line of the
// table, before any module is read.
std::uint32_t TReportTrailer::OwnModule() const {
    return Own;
}

std::size_t TReportTrailer::FrameCount() const {
    // The table is asked again although the frame list needed it whole, because a stray module
    // line after the frames can still break it.
    if (ModuleCount() == 0 || Frames != TPart::Whole) return 0;
    // Frames left out after the last one kept would lie outside the list.
    if (FramesLeftOutValue && FramesLeftOutValue->After >= FramesClaimed) return 0;
    // With 10 frames, an After of 9 is the highest that passes the test above, leaving one kept
    // frame behind the gap.
    return FramesClaimed;
}

TReportFrame TReportTrailer::FrameAt(std::size_t Index) const {
    return FrameList[Index];
}

std::optional<TLeftOut> TReportTrailer::FramesLeftOut() const {
    return FrameCount() != 0 ? FramesLeftOutValue : std::nullopt;
}

// Reads a whole report in one go. The first byte 26 is the marker, and without one the trailer
// comes back ended and empty.
TReportTrailer ReadReportTrailer(std::string_view Report) {
    TReportTrailer Trailer;
    const std::size_t Marker = Report.find('\x1a');
    if (Marker != std::string_view::npos) Trailer.Feed(Report.substr(Marker + 1));
    Trailer.Finish();
    return Trailer;
}

// Stricter than IsModuleName by the control characters: a name stands within one line of the
// trailer, which an LF would cut in two.
bool IsReportModuleName(std::string_view Name) {
    for (const char C : Name)
        if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) return false;
    return IsModuleName(Name);
}

namespace {

// The field of Fields' texts, module table and frame list that the reader would drop; None
// when it keeps them all.
TTrailerField DroppedFrameField(const TReportTrailerFields& Fields) {
    // An empty text is no error, as the writer leaves its line out. The 8 is the length of
    // "Signal: " and "Thread: "; the shorter "Time: " is held to the same limit.
    for (const std::string_view Text : {Fields.Signal, Fields.Thread, Fields.Time})
        if (!Text.empty() && (!IsReportText(Text) || Text.size() > TReportTrailer::MaxLine - 8))
            return TTrailerField::Text;
    const std::size_t Count = Fields.Modules.size();
    // OwnModule is looked at only where there are modules, so its value doesn't matter for a
    // report without a table.
    if (Count > MaxReportModules || (Count != 0 && Fields.OwnModule >= Count))
        return TTrailerField::ModuleTable;
    for (const TReportModuleFields& Module : Fields.Modules)
        if (Module.BuildId.size() > MaxBuildIdBytes || !IsReportModuleName(Module.Name) ||
            Module.Start > Module.End ||
            (!Module.Path.empty() &&
             (Module.Path.size() > MaxReportPathBytes || !IsReportText(Module.Path))))
            return TTrailerField::ModuleTable;
    const std::size_t Frames = Fields.Frames.size();
    // Even frames without a module need a table, since the reader refuses a frame list that has no
    // whole table before it.
    if (Frames > MaxReportFrames || (Frames != 0 && Count == 0)) return TTrailerField::FrameList;
    for (const TReportFrame& Frame : Fields.Frames)
        if (Frame.Module != TReportFrame::NoModule && Frame.Module >= Count)
            return TTrailerField::FrameList;
    // A Count of 0 means that nothing was left out, and After is then ignored. Otherwise After has
    // to lie from 1 to one below the number of frames, the range that ParseLeftOut and FrameCount
    // let through together.
    if (Fields.FramesLeftOut.Count != 0 &&
        (Fields.FramesLeftOut.After == 0 || Fields.FramesLeftOut.After >= Frames))
        return TTrailerField::FrameList;
    return TTrailerField::None;
}

// "0x" and Value in 16 lower-case hexadecimal digits.
std::string Address(std::uint64_t Value) {
    char Digits[16];
    // Fills from the last digit backwards, leading zeros included, as TakeAddress wants all 16:
    // 0x1f becomes "0x000000000000001f".
    for (int I = 15; I >= 0; --I, Value >>= 4)
        Digits[I] = "0123456789abcdef"[Value & 0xF];
    return "0x" + std::string(Digits, 16);
}

// Value in lower-case hexadecimal without leading zeros.
std::string ShortHex(std::uint64_t Value) {
    std::string Digits;
    // The body runs once even for 0, giving "0"; an empty text would be refused by ParseHex64.
    do {
        Digits.insert(Digits.begin(), "0123456789abcdef"[Value & 0xF]);
        Value >>= 4;
    } while (Value != 0);
    return Digits;
}

// The module table and the frame list of Fields, as their lines.
std::string EncodeFrames(const TReportTrailerFields& Fields) {
    std::string Out;
    if (Fields.Modules.empty()) return Out;
    Out += "Modules: " + std::to_string(Fields.Modules.size()) + " own " +
           std::to_string(Fields.OwnModule) + "\n";
    // The lines are numbered from 0 without gaps and each path comes right behind its module, the
    // order that TakeModule and TakeModulePath insist on.
    for (std::size_t I = 0; I < Fields.Modules.size(); ++I) {
        const TReportModuleFields& Module = Fields.Modules[I];
        const std::string Id = Module.BuildId.empty() ? std::string("-")
                                                      : support::LowerHex(Module.BuildId.data(),
                                                                          Module.BuildId.size());
        Out += "Module-" + std::to_string(I) + ": " + Address(Module.Bias) + " " +
               Address(Module.Start) + "-" + Address(Module.End) + " " + Id + " " +
               std::string(Module.Name) + "\n";
        if (!Module.Path.empty())
            Out += "Module-" + std::to_string(I) + "-Path: " + std::string(Module.Path) + "\n";
    }
    if (Fields.Frames.empty()) return Out;
    Out += "Frames: " + std::to_string(Fields.Frames.size()) + "\n";
    std::string Line;
    std::size_t Lines = 0;
    auto EndLine = [&] {
        // Lines counts up from 0 with each line written, matching the FrameLines that the reader
        // expects next.
        Out += "Frames-" + std::to_string(Lines++) + ": " + Line + "\n";
        Line.clear();
    };
    for (const TReportFrame& Frame : Fields.Frames) {
        std::string Token = Frame.Module == TReportFrame::NoModule
                                ? "*" + ShortHex(Frame.Offset)
                                : std::to_string(Frame.Module) + "+" + ShortHex(Frame.Offset);
        if (Frame.ExactPc) Token += '!';
        // "Frames-NNNN: " takes at most 13 bytes of a line.
        if (!Line.empty() && 13 + Line.size() + 1 + Token.size() > TReportTrailer::MaxLine)
            EndLine();
        if (!Line.empty()) Line += ' ';
        Line += Token;
    }
    // Writes the last line, which is still open after the loop. There is at least one frame here,
    // so it is not empty.
    EndLine();
    if (Fields.FramesLeftOut.Count != 0)
        Out += "Frames-Left-Out: " + std::to_string(Fields.FramesLeftOut.Count) + " after " +
               std::to_string(Fields.FramesLeftOut.After) + "\n";
    return Out;
}

} // namespace

// Writes nothing unless the reader would keep every field. The checks run in turn and the first
// refusal is the one reported; on success Refused, where given, gets None.
std::optional<std::string> EncodeReportTrailer(const TReportTrailerFields& Fields,
                                               TTrailerField* Refused) {
    TTrailerField Refusal = DroppedField(Fields.BuildId, Fields.Module, IsReportModuleName);
    // ParseLeftOut drops a value with an After of 0, so it is refused here rather than lost in
    // reading.
    if (Refusal == TTrailerField::None && Fields.LeftOut.Count != 0 && Fields.LeftOut.After == 0)
        Refusal = TTrailerField::LeftOut;
    if (Refusal == TTrailerField::None) Refusal = DroppedFrameField(Fields);
    if (Refused != nullptr) *Refused = Refusal;
    if (Refusal != TTrailerField::None) return std::nullopt;
    // The marker stands alone on its line and the version follows at once, as TakeLine demands
    // before it looks at any field.
    std::string Out = "\x1A\nTrailer: 1\n";
    if (!Fields.BuildId.empty())
        Out +=
            "Build-ID: " + support::LowerHex(Fields.BuildId.data(), Fields.BuildId.size()) + "\n";
    if (!Fields.Module.empty()) Out += "Module: " + std::string(Fields.Module) + "\n";
    if (!Fields.Signal.empty()) Out += "Signal: " + std::string(Fields.Signal) + "\n";
    if (!Fields.Thread.empty()) Out += "Thread: " + std::string(Fields.Thread) + "\n";
    if (!Fields.Time.empty()) Out += "Time: " + std::string(Fields.Time) + "\n";
    if (Fields.LeftOut.Count != 0)
        Out += "Left-Out: " + std::to_string(Fields.LeftOut.Count) + " after " +
               std::to_string(Fields.LeftOut.After) + "\n";
    Out += EncodeFrames(Fields);
    return Out;
}

} // namespace quarnel
