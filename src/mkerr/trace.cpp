// SPDX-License-Identifier: MIT
// Text traces: the lines glibc's backtrace_symbols and the sanitizers print, bare addresses, and
// copies of /proc/PID/maps, turned into frames of PROGRAM and of other modules.
#include "quarnel/mkerr.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <optional>
#include <tuple>

namespace quarnel::mkerr {

namespace {

std::string_view Trim(std::string_view Text) {
    while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t'))
        Text.remove_prefix(1);
    while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t' || Text.back() == '\r' ||
                             Text.back() == '\n'))
        Text.remove_suffix(1);
    return Text;
}

// Reads hexadecimal digits at the start of Text into Value, at most sixteen of them; the number
// of characters used, 0 when there is no digit or the number does not fit in 64 bits.
std::size_t ReadHex(std::string_view Text, std::uint64_t& Value) {
    auto [End, Failure] = std::from_chars(Text.data(), Text.data() + Text.size(), Value, 16);
    if (Failure != std::errc()) return 0;
    return static_cast<std::size_t>(End - Text.data());
}

// Reads "0x" and hexadecimal digits at the start of Text; the characters used or 0.
std::size_t ReadPrefixedHex(std::string_view Text, std::uint64_t& Value) {
    if (Text.size() < 3 || Text[0] != '0' || (Text[1] != 'x' && Text[1] != 'X')) return 0;
    std::size_t Digits = ReadHex(Text.substr(2), Value);
    return Digits == 0 ? 0 : Digits + 2;
}

bool IsWholePrefixedHex(std::string_view Text, std::uint64_t& Value) {
    std::size_t Used = ReadPrefixedHex(Text, Value);
    return Used != 0 && Used == Text.size();
}

std::string Lower(std::string_view Text) {
    std::string Result(Text);
    for (char& C : Result)
        if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
    return Result;
}

// "#N 0xADDR rest" of a sanitizer, with its module offset when it has one; false for any other
// line.
bool ParseSanitizerLine(std::string_view Line, TTraceLine& Out) {
    if (Line.empty() || Line[0] != '#') return false;
    unsigned Number = 0;
    auto [End, Failure] = std::from_chars(Line.data() + 1, Line.data() + Line.size(), Number);
    if (Failure != std::errc() || End == Line.data() + 1) return false;
    std::string_view Rest = Line.substr(static_cast<std::size_t>(End - Line.data()));
    if (Rest.empty() || Rest[0] != ' ') return false;
    Rest = Trim(Rest);
    std::uint64_t Address = 0;
    std::size_t Used = ReadPrefixedHex(Rest, Address);
    if (Used == 0 || (Used < Rest.size() && Rest[Used] != ' ')) return false;
    Rest = Rest.substr(Used);
    // gdb's backtrace looks alike but gives arguments and "at FILE:L"; its addresses follow
    // another rule, so its lines are not taken for a sanitizer's.
    if (Rest.find(") at ") != std::string_view::npos ||
        Rest.find(") from ") != std::string_view::npos)
        return false;
    Out.FrameNumber = Number;
    Out.Address = Address;
    if (std::string_view Named = Trim(Rest); Named.substr(0, 3) == "in ") {
        Named = Trim(Named.substr(3));
        Out.Routine = Named.substr(0, Named.find(' '));
    }
    if (std::size_t Id = Rest.rfind("(BuildId: "); Id != std::string_view::npos) {
        std::string_view Digits = Rest.substr(Id + 10);
        std::size_t Close = Digits.find(')');
        if (Close != std::string_view::npos) Out.BuildId = Lower(Digits.substr(0, Close));
        Rest = Rest.substr(0, Id);
    }
    // The module and offset: the last "(PATH+0xOFF)".
    Rest = Trim(Rest);
    Out.Form = TLineForm::SanitizerAddress;
    if (!Rest.empty() && Rest.back() == ')') {
        std::size_t Plus = Rest.rfind("+0x");
        std::size_t Open = Plus == std::string_view::npos ? Plus : Rest.rfind('(', Plus);
        std::uint64_t Offset = 0;
        if (Open != std::string_view::npos &&
            IsWholePrefixedHex(Rest.substr(Plus + 1, Rest.size() - Plus - 2), Offset)) {
            Out.Form = TLineForm::SanitizerOffset;
            Out.Path = Rest.substr(Open + 1, Plus - Open - 1);
            Out.Offset = Offset;
        }
    }
    return true;
}

// "PATH(SYMBOL+0xOFF)[0xADDR]", "PATH(+0xOFF)[0xADDR]", "PATH[0xADDR]", "[0xADDR]".
bool ParseBacktraceLine(std::string_view Line, TTraceLine& Out) {
    if (Line.empty() || Line.back() != ']') return false;
    std::size_t Open = Line.rfind('[');
    if (Open == std::string_view::npos ||
        !IsWholePrefixedHex(Line.substr(Open + 1, Line.size() - Open - 2), Out.Address))
        return false;
    std::string_view Module = Line.substr(0, Open);
    if (Module.empty()) {
        Out.Form = TLineForm::BacktraceAddress;
        return true;
    }
    if (Module.back() != ')') {
        Out.Form = TLineForm::BacktraceAbsolute;
        Out.Path = Module;
        return true;
    }
    std::size_t Paren = Module.rfind('(');
    if (Paren == std::string_view::npos || Paren == 0) return false;
    std::string_view Inside = Module.substr(Paren + 1, Module.size() - Paren - 2);
    std::size_t Sign = Inside.find_last_of("+-");
    if (Sign == std::string_view::npos || !IsWholePrefixedHex(Inside.substr(Sign + 1), Out.Offset))
        return false;
    Out.Path = Module.substr(0, Paren);
    Out.NegativeOffset = Inside[Sign] == '-';
    Out.Symbol = Inside.substr(0, Sign);
    Out.Form = Out.Symbol.empty() ? TLineForm::BacktraceOffset : TLineForm::BacktraceSymbol;
    return !(Out.Symbol.empty() && Out.NegativeOffset);
}

// The parse function of each form: whether Line is of that form, filling Out when it is. The
// forms of one printer share its parser, which tells them apart.
template <TLineForm Form> bool ParseSanitizer(std::string_view Line, TTraceLine& Out) {
    return ParseSanitizerLine(Line, Out) && Out.Form == Form;
}

template <TLineForm Form> bool ParseBacktrace(std::string_view Line, TTraceLine& Out) {
    return ParseBacktraceLine(Line, Out) && Out.Form == Form;
}

bool ParseBare(std::string_view Line, TTraceLine& Out) {
    if (!IsWholePrefixedHex(Line, Out.Address)) return false;
    Out.Form = TLineForm::Bare;
    return true;
}

// Where the check for the signal return looks in a frame's module.
enum class TCodeAt : std::uint8_t {
    Nowhere, // the sanitizers print the frame below a signal return as it is
    Offset,  // the line's offset, an address of the module's file
    Address, // the line's absolute address, an address of the module's file (-no-pie)
    Maps,    // the offset into the module's file that --maps places the address at
    Symbol   // the symbol's value and the offset, which only PROGRAM's symbols give
};

// How a frame's address in PROGRAM's file follows from its line.
enum class TOffsetFrom : std::uint8_t {
    Offset,  // the line's offset (glibc's is from the load bias, so an address of the file)
    Address, // the line's absolute address: a module loaded at its own addresses
    Symbol,  // PROGRAM's symbol SYMBOL, and the offset from it
    Maps     // the absolute address less the load bias that --maps gives
};

// One form of trace line: how it looks, how it is parsed and how its frame is placed.
struct TTraceForm {
    TLineForm Form;
    const char* Pattern;
    bool (*Parse)(std::string_view Line, TTraceLine& Out);
    bool Sanitizer;    // a numbered frame of a sanitizer's stack, of which the first is taken
    bool Glibc;        // a line of glibc's backtrace_symbols, whose trace ends at the entry point
    bool Exact;        // the address is the instruction itself, not a return address
    bool NeedsMaps;    // placed through --maps, having no module offset
    bool ElseNoModule; // without --maps, a frame of no known module instead of a refusal
    bool ElseBias;     // without --maps, placed by the load bias of PROGRAM that the offset
                       // frames of the same stack give, where they give one
    bool BiasCheck;    // every line of a module must imply the same load bias
    TCodeAt CodeAt;
    TOffsetFrom OffsetFrom;
};

// Tried in this order; the first that parses a line gives its form. A new form is a row here.
// clang-format off
constexpr TTraceForm TraceForms[] = {
//   form                         pattern
//   parse                                       sanitizer glibc  exact  maps   else   stack  bias
//   code at            offset from
    {TLineForm::SanitizerOffset,  "#N 0xADDR ... (PATH+0xOFF) ...",
     ParseSanitizer<TLineForm::SanitizerOffset>, true,     false, true,  false, false, false, true,
     TCodeAt::Nowhere,  TOffsetFrom::Offset},
    {TLineForm::SanitizerAddress, "#N 0xADDR in f /path/file.c:L",
     ParseSanitizer<TLineForm::SanitizerAddress>, true,    false, true,  true,  false, true,  false,
     TCodeAt::Nowhere,  TOffsetFrom::Maps},
    {TLineForm::BacktraceSymbol,  "PATH(SYMBOL+0xOFF)[0xADDR]",
     ParseBacktrace<TLineForm::BacktraceSymbol>, false,    true,  false, false, false, false, true,
     TCodeAt::Symbol,   TOffsetFrom::Symbol},
    {TLineForm::BacktraceOffset,  "PATH(+0xOFF)[0xADDR]",
     ParseBacktrace<TLineForm::BacktraceOffset>, false,    true,  false, false, false, false, true,
     TCodeAt::Offset,   TOffsetFrom::Offset},
    {TLineForm::BacktraceAbsolute, "PATH[0xADDR]",
     ParseBacktrace<TLineForm::BacktraceAbsolute>, false,  true,  false, false, false, false, true,
     TCodeAt::Address,  TOffsetFrom::Address},
    {TLineForm::BacktraceAddress, "[0xADDR]",
     ParseBacktrace<TLineForm::BacktraceAddress>, false,   true,  false, true,  true,  false, false,
     TCodeAt::Maps,     TOffsetFrom::Maps},
    {TLineForm::Bare,             "0xADDR",
     ParseBare,                                  false,    false, false, true,  false, false, false,
     TCodeAt::Maps,     TOffsetFrom::Maps},
};
// clang-format on

// The form of Line (trimmed) and what it says in Out; null for a line of no known form.
const TTraceForm* FormOf(std::string_view Line, TTraceLine& Out) {
    for (const TTraceForm& Form : TraceForms) {
        Out = {};
        if (Form.Parse(Line, Out)) return &Form;
    }
    Out = {};
    return nullptr;
}

std::string HexText(std::uint64_t Value) {
    char Text[24];
    std::snprintf(Text, sizeof Text, "0x%" PRIx64, Value);
    return Text;
}

const TMapping* MappingOf(const std::vector<TMapping>& Maps, std::uint64_t Address) {
    for (const TMapping& M : Maps)
        if (Address >= M.Start && Address < M.End) return &M;
    return nullptr;
}

// The address of file offset 0 of the module at Path: its mapping at file offset 0.
bool FileStart(const std::vector<TMapping>& Maps, const std::string& Path, std::uint64_t& Start) {
    for (const TMapping& M : Maps)
        if (M.Path == Path && M.FileOffset == 0) {
            Start = M.Start;
            return true;
        }
    return false;
}

// The lines of a text, each with its line number.
class TLines {
  public:
    explicit TLines(std::string_view Text) : Rest(Text) {}
    // The next line without its LF into Line; false at the end.
    bool Next(std::string_view& Line) {
        if (Rest.empty()) return false;
        const std::size_t End = Rest.find('\n');
        Line = Rest.substr(0, End);
        Rest = End == std::string_view::npos ? std::string_view() : Rest.substr(End + 1);
        ++Count;
        return true;
    }
    std::size_t Number() const { return Count; }

  private:
    std::string_view Rest;
    std::size_t Count = 0;
};

// Whether a sanitizer frame numbered Number begins another stack after the first; a sanitizer's
// later stacks (where memory was allocated or freed) start again at #0.
bool BeginsLaterStack(bool HaveSanitizerFrame, unsigned Number) {
    return HaveSanitizerFrame && Number == 0;
}

// The load bias of PROGRAM that a sanitizer's first stack gives through the frames of PROGRAM
// that carry a module offset, and the first line that gives it.
struct TTraceBias {
    std::uint64_t Bias = 0;
    std::string Where;
};

// The load bias of the frames with a module offset in the first stack of Text, which places
// its frames without one where no --maps is given; none when no such frame is of PROGRAM. An
// error concerning the line when two of them disagree. Frames of another build are left to the
// reading of the frames, which refuses them.
TExpected<std::optional<TTraceBias>> ReadTraceBias(std::string_view Text,
                                                   const TTraceContext& Context) {
    const TProgramFile& Program = *Context.Program;
    std::optional<TTraceBias> Found;
    bool HaveSanitizerFrame = false;
    TLines Lines(Text);
    for (std::string_view Line; Lines.Next(Line);) {
        TTraceLine L;
        const TTraceForm* Form = FormOf(Trim(Line), L);
        if (Form == nullptr || !Form->Sanitizer) continue;
        if (BeginsLaterStack(HaveSanitizerFrame, L.FrameNumber)) break;
        HaveSanitizerFrame = true;
        if (!Form->BiasCheck || !IsProgramModule(L.Path, Program, Context.Options)) continue;
        if (!L.BuildId.empty() && !Program.BuildId.empty() && L.BuildId != Program.BuildId)
            continue;
        const std::uint64_t Bias = L.Address - L.Offset;
        std::string Where = Context.Source + ":" + std::to_string(Lines.Number());
        if (!Found) {
            Found = TTraceBias{Bias, std::move(Where)};
        } else if (Found->Bias != Bias) {
            return TextError(Where, "this line places " + L.Path + " at load bias " +
                                        HexText(Bias) + ", but " + Found->Where + " at " +
                                        HexText(Found->Bias) + ": not one run of one build");
        }
    }
    return Found;
}

} // namespace

TTraceLine ParseTraceLine(std::string_view Line) {
    TTraceLine Out;
    FormOf(Trim(Line), Out);
    return Out;
}

TExpected<std::vector<TMapping>> ParseMaps(std::string_view Text) {
    std::vector<TMapping> Maps;
    std::size_t Number = 0;
    while (!Text.empty()) {
        std::size_t End = Text.find('\n');
        std::string_view Line = Text.substr(0, End);
        Text = End == std::string_view::npos ? std::string_view() : Text.substr(End + 1);
        ++Number;
        Line = Trim(Line);
        if (Line.empty()) continue;
        // start-end perms offset dev inode [path]
        TMapping M;
        std::uint64_t Ignored = 0;
        std::size_t Used = ReadHex(Line, M.Start);
        bool Good = Used != 0 && Used < Line.size() && Line[Used] == '-';
        std::string_view Rest = Good ? Line.substr(Used + 1) : Line;
        Used = Good ? ReadHex(Rest, M.End) : 0;
        Good = Used != 0 && M.End > M.Start;
        std::string_view Fields[4];
        for (std::string_view& Field : Fields) {
            if (!Good) break;
            Rest = Trim(Rest.substr(Used));
            Used = Rest.find(' ');
            if (Used == std::string_view::npos) Used = Rest.size();
            Field = Rest.substr(0, Used);
            Good = !Field.empty();
        }
        Good = Good && Fields[0].size() == 4 &&
               ReadHex(Fields[1], M.FileOffset) == Fields[1].size() &&
               Fields[2].find(':') != std::string_view::npos &&
               ReadHex(Fields[3], Ignored) == Fields[3].size();
        if (!Good)
            return TextError("",
                             "line " + std::to_string(Number) + " is not a line of /proc/PID/maps");
        M.Path = Trim(Rest.substr(Used));
        // A file removed or replaced since it was mapped keeps its name, and is matched by it.
        constexpr std::string_view Deleted = " (deleted)";
        if (M.Path.size() > Deleted.size() &&
            M.Path.compare(M.Path.size() - Deleted.size(), Deleted.size(), Deleted) == 0)
            M.Path.resize(M.Path.size() - Deleted.size());
        Maps.push_back(std::move(M));
    }
    if (Maps.empty()) return TextError("", "it holds no mapping");
    return Maps;
}

TExpected<TFrames> ReadTraceFrames(std::string_view Text, const TTraceContext& Context) {
    const TProgramFile& Program = *Context.Program;
    std::optional<TTraceBias> TraceBias;
    if (Context.Maps == nullptr) {
        TExpected<std::optional<TTraceBias>> Read = ReadTraceBias(Text, Context);
        if (!Read) return Read.Error();
        TraceBias = std::move(*Read);
    }
    TFrames Result;
    std::vector<TFrame>& Frames = Result.Frames;
    bool HaveSanitizerFrame = false;
    enum class TGlibcTrace : std::uint8_t { Open, LastFrame, Ended } GlibcTrace = TGlibcTrace::Open;
    std::uint64_t LastAddress = 0;
    std::string LastRoutine;
    // The load bias each module's lines imply, to catch a trace of another build.
    std::map<std::string, std::pair<std::uint64_t, std::string>> Biases;
    // Whether the frame before was the signal return, and what the files said of each place.
    bool AfterSignalReturn = false;
    std::map<std::tuple<std::string, std::uint64_t, bool>, bool> SignalReturns;
    TModuleFiles Modules;
    auto IsSignalReturnCached = [&](const std::string& Path, std::uint64_t At, bool Vaddr) {
        auto [Known, New] = SignalReturns.try_emplace({Path, At, Vaddr}, false);
        if (New) Known->second = Modules.IsSignalReturn(Path, At, Vaddr);
        return Known->second;
    };
    TLines Lines(Text);
    for (std::string_view Line; Lines.Next(Line);) {
        TTraceLine L;
        const TTraceForm* Form = FormOf(Trim(Line), L);
        if (Form == nullptr) continue;
        std::string Where = Context.Source;
        Where += ':';
        Where += std::to_string(Lines.Number());
        // A glibc trace ends with the entry point of its thread: _start, the frame below
        // __libc_start_main, or clone. A frame after it starts another trace (of another thread,
        // or of a later failure), and the report is of the first, as with a sanitizer's stacks.
        if (Form->Glibc) {
            if (GlibcTrace == TGlibcTrace::Ended) {
                Result.Notes.push_back(Where +
                                       ": another trace starts here; the report holds the first");
                break;
            }
            if (L.Symbol == "_start" || L.Symbol == "clone" || L.Symbol == "clone3" ||
                GlibcTrace == TGlibcTrace::LastFrame)
                GlibcTrace = TGlibcTrace::Ended;
            else if (L.Symbol == "__libc_start_main")
                GlibcTrace = TGlibcTrace::LastFrame;
        }
        auto Fail = [&](std::string Why) { return TextError(Where, std::move(Why)); };
        if (Form->Sanitizer) {
            // Symbolized code that was inlined gives a frame for each routine, all at the
            // address of the one they were inlined into (a routine that calls itself repeats
            // its own name); a sanitizer's later stacks (where memory was allocated or freed)
            // start again at #0, and the report is of the first.
            if (HaveSanitizerFrame && L.Address == LastAddress && !L.Routine.empty() &&
                L.Routine != LastRoutine) {
                LastRoutine = L.Routine;
                continue;
            }
            if (BeginsLaterStack(HaveSanitizerFrame, L.FrameNumber)) {
                Result.Notes.push_back(Where +
                                       ": another stack starts here; the report holds the first");
                break;
            }
            HaveSanitizerFrame = true;
            LastAddress = L.Address;
            LastRoutine = L.Routine;
        }

        TFrame F;
        F.Where = Where;
        // The sanitizers print each address already moved back into its instruction (a
        // return address less one, or the faulting instruction itself); glibc's backtrace and
        // bare addresses are return addresses, except the one below a signal frame, which is
        // the instruction the signal interrupted.
        F.Exact = Form->Exact || AfterSignalReturn;
        AfterSignalReturn = false;
        // Where the frame lies in its module's file, to see whether it is the signal return:
        // an address there, or an offset into the file.
        std::uint64_t CodeAt = Form->CodeAt == TCodeAt::Offset    ? L.Offset
                               : Form->CodeAt == TCodeAt::Address ? L.Address
                                                                  : 0;
        bool CodeAtIsVaddr = Form->CodeAt != TCodeAt::Maps;
        bool HaveCodeAt = Form->CodeAt != TCodeAt::Nowhere && Form->CodeAt != TCodeAt::Symbol;
        auto Take = [&](TFrame&& Frame) {
            if (HaveCodeAt && !Frame.Module.empty())
                AfterSignalReturn = IsSignalReturnCached(Frame.Module, CodeAt, CodeAtIsVaddr);
            Frames.push_back(std::move(Frame));
        };
        std::string Path = L.Path;
        std::uint64_t MapsFileStart = 0;
        if (Form->NeedsMaps) {
            if (Context.Maps == nullptr && Form->ElseBias && TraceBias) {
                // PROGRAM's code lies at the bias; any other address is of a module that the
                // line doesn't name.
                const std::uint64_t Offset = L.Address - TraceBias->Bias;
                if (L.Address >= TraceBias->Bias && IsInCode(Program, Offset)) {
                    F.Module = Program.Path;
                    F.OfProgram = true;
                    F.Offset = Offset;
                }
                Take(std::move(F));
                continue;
            }
            if (Context.Maps == nullptr) {
                if (Form->ElseNoModule) {
                    Take(std::move(F)); // no module known: counted among the others
                    continue;
                }
                if (Form->ElseBias)
                    return Fail("the frame at " + HexText(L.Address) +
                                " has no module offset, and no frame of " + Program.Path +
                                " in its stack has one to place it by; give a copy of the "
                                "process's /proc/PID/maps with --maps");
                return Fail("the frame at " + HexText(L.Address) +
                            " has no module offset; give a copy of the process's "
                            "/proc/PID/maps with --maps");
            }
            const TMapping* M = MappingOf(*Context.Maps, L.Address);
            if (M == nullptr || M->Path.empty()) {
                Take(std::move(F));
                continue;
            }
            Path = M->Path;
            CodeAt = L.Address - M->Start + M->FileOffset;
            if (!FileStart(*Context.Maps, Path, MapsFileStart))
                return Fail("the maps have no mapping of " + Path + " at file offset 0");
        }
        F.Module = Path;
        F.OfProgram = IsProgramModule(Path, Program, Context.Options);
        if (!F.OfProgram) {
            Take(std::move(F));
            continue;
        }
        if (!L.BuildId.empty() && !Program.BuildId.empty() && L.BuildId != Program.BuildId)
            return Fail(Path + " has build ID " + L.BuildId + ", but " + Program.Path + " has " +
                        Program.BuildId + ": not the same build");
        F.BuildId = L.BuildId;

        std::uint64_t Offset = 0;
        // The load bias: where file offset 0 was mapped, less where the file puts it.
        const std::uint64_t MapsBias = MapsFileStart - Program.FileStartVaddr;
        switch (Form->OffsetFrom) {
        case TOffsetFrom::Offset:
            Offset = L.Offset;
            break;
        case TOffsetFrom::Address:
            Offset = L.Address;
            break;
        case TOffsetFrom::Symbol: {
            std::uint64_t Value = 0;
            if (!FindFunction(Program, L.Symbol, Value))
                return Fail(Program.Path + " has no function " + L.Symbol +
                            "; the trace is not of this build");
            Offset = L.NegativeOffset ? Value - L.Offset : Value + L.Offset;
            break;
        }
        case TOffsetFrom::Maps:
            Offset = L.Address - MapsBias;
            break;
        }
        if (Form->BiasCheck) {
            const std::uint64_t Bias = L.Address - Offset;
            auto [Known, New] = Biases.try_emplace(Path, Bias, Where);
            if (!New && Known->second.first != Bias)
                return Fail("this line places " + Path + " at load bias " + HexText(Bias) +
                            ", but " + Known->second.second + " at " +
                            HexText(Known->second.first) + ": not one run of one build");
        }
        if (Form->OffsetFrom == TOffsetFrom::Maps && L.Address < MapsBias)
            return Fail(HexText(L.Address) + " lies before " + Path + "'s load address");
        F.Offset = Offset;
        // A statically linked program holds the signal return itself.
        if (Form->CodeAt == TCodeAt::Symbol) {
            CodeAt = Offset;
            HaveCodeAt = true;
        }
        F.Module = Program.Path;
        Take(std::move(F));
    }
    Result.Files = Modules.Paths();
    return Result;
}

} // namespace quarnel::mkerr
