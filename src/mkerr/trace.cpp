// SPDX-License-Identifier: MIT
// Text traces: the lines glibc's backtrace_symbols and the sanitizers print, bare addresses, and
// copies of /proc/PID/maps, turned into frames of PROGRAM and of other modules.
#include "internal.h"
#include "quarnel/support.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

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

const TProcessMapping* MappingOf(const std::vector<TProcessMapping>& Maps, std::uint64_t Address) {
    for (const TProcessMapping& M : Maps)
        if (Address >= M.Start && Address < M.End) return &M;
    return nullptr;
}

// The address of file offset 0 of the module at Path: its mapping at file offset 0; none where
// the maps have no such mapping.
std::optional<std::uint64_t> FileStart(const std::vector<TProcessMapping>& Maps,
                                       const std::string& Path) {
    for (const TProcessMapping& M : Maps)
        if (M.Path == Path && M.FileOffset == 0) return M.Start;
    return std::nullopt;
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
    // The last line given, as messages name it: "trace.txt:12" for the input Source.
    std::string Where(const std::string& Source) const {
        return Source + ":" + std::to_string(Count);
    }

  private:
    std::string_view Rest;
    std::size_t Count = 0;
};

// Whether a sanitizer frame numbered Number begins another stack after the first; a sanitizer's
// later stacks (where memory was allocated or freed) start again at #0.
bool BeginsLaterStack(bool HaveSanitizerFrame, unsigned Number) {
    return HaveSanitizerFrame && Number == 0;
}

// The refusal of the line at Where, which places Path at load bias Bias where the line at
// Earlier placed it at EarlierBias.
TError BiasConflict(const std::string& Where, const std::string& Path, std::uint64_t Bias,
                    const std::string& Earlier, std::uint64_t EarlierBias) {
    return TextError(Where, "this line places " + Path + " at load bias " + HexAddress(Bias) +
                                ", but " + Earlier + " at " + HexAddress(EarlierBias) +
                                ": not one run of one build");
}

// Whether the build ID a line gives for PROGRAM's module is another than PROGRAM's own.
bool IsOtherBuild(const TTraceLine& L, const TProgramFile& Program) {
    return !L.BuildId.empty() && !Program.BuildId.empty() && L.BuildId != Program.BuildId;
}

// The load bias of PROGRAM that a sanitizer's first stack gives through the frames of PROGRAM
// that carry a module offset, and the first line that gives it.
struct TTraceBias {
    std::uint64_t Bias = 0;
    std::string Where;
    std::string Path; // PROGRAM's module as that line names it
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
        if (IsOtherBuild(L, Program)) continue;
        const std::uint64_t Bias = L.Address - L.Offset;
        std::string Where = Lines.Where(Context.Source);
        if (!Found) {
            Found = TTraceBias{Bias, std::move(Where), L.Path};
        } else if (Found->Bias != Bias) {
            return BiasConflict(Where, L.Path, Bias, Found->Where, Found->Bias);
        }
    }
    return Found;
}

// The load bias each module's lines imply, to catch a trace of another build.
class TBiasCheck {
  public:
    // Notes that the line at Where places Path at Bias. An error concerning the line when an
    // earlier one placed Path at another bias.
    TExpected<void> Check(const std::string& Path, std::uint64_t Bias, const std::string& Where) {
        auto [Known, New] = Biases.try_emplace(Path, Bias, Where);
        if (!New && Known->second.first != Bias)
            return BiasConflict(Where, Path, Bias, Known->second.second, Known->second.first);
        return Success();
    }

  private:
    std::map<std::string, std::pair<std::uint64_t, std::string>> Biases;
};

// What a line is to the first stack of a trace, the one the report holds.
enum class TLineStep : std::uint8_t {
    Frame,   // a frame of it
    Inlined, // a routine inlined into the frame before, at its address: that frame stands for it
    Beyond   // the first line past it, where the frames end
};

// Follows the stacks of a trace to keep the first: a glibc trace ends with the entry point of
// its thread, and a sanitizer's later stacks (where memory was allocated or freed) start again
// at #0.
class TFirstStack {
  public:
    // What the line L of form Form, at Where, is to the first stack. Past it, the note to say
    // joins Notes.
    TLineStep Step(const TTraceForm& Form, const TTraceLine& L, const std::string& Where,
                   std::vector<std::string>& Notes) {
        // A glibc trace ends with _start, the frame below __libc_start_main, or clone. A frame
        // after it starts another trace (of another thread, or of a later failure).
        if (Form.Glibc) {
            if (GlibcTrace == TGlibcTrace::Ended) {
                Notes.push_back(Where + ": another trace starts here; the report holds the first");
                return TLineStep::Beyond;
            }
            if (L.Symbol == "_start" || L.Symbol == "clone" || L.Symbol == "clone3" ||
                GlibcTrace == TGlibcTrace::LastFrame)
                GlibcTrace = TGlibcTrace::Ended;
            else if (L.Symbol == "__libc_start_main")
                GlibcTrace = TGlibcTrace::LastFrame;
        }
        if (Form.Sanitizer) {
            // Symbolized code that was inlined gives a frame for each routine, all at the
            // address of the one they were inlined into (a routine that calls itself repeats
            // its own name).
            if (HaveSanitizerFrame && L.Address == LastAddress && !L.Routine.empty() &&
                L.Routine != LastRoutine) {
                LastRoutine = L.Routine;
                return TLineStep::Inlined;
            }
            if (BeginsLaterStack(HaveSanitizerFrame, L.FrameNumber)) {
                Notes.push_back(Where + ": another stack starts here; the report holds the first");
                return TLineStep::Beyond;
            }
            HaveSanitizerFrame = true;
            LastAddress = L.Address;
            LastRoutine = L.Routine;
        }
        return TLineStep::Frame;
    }

  private:
    enum class TGlibcTrace : std::uint8_t { Open, LastFrame, Ended } GlibcTrace = TGlibcTrace::Open;
    bool HaveSanitizerFrame = false;
    std::uint64_t LastAddress = 0;
    std::string LastRoutine;
};

// Where a frame's code lies in its module's file, for the check of the signal return.
struct TCodeSpot {
    std::uint64_t At = 0;
    bool Vaddr = true;  // At is an address of the file, else an offset into it
    bool Known = false; // false: not looked at
};

// Where the line L of form Form puts its code, before --maps or PROGRAM's symbols place it.
TCodeSpot CodeSpotOf(const TTraceForm& Form, const TTraceLine& L) {
    TCodeSpot Code;
    Code.At = Form.CodeAt == TCodeAt::Offset    ? L.Offset
              : Form.CodeAt == TCodeAt::Address ? L.Address
                                                : 0;
    Code.Vaddr = Form.CodeAt != TCodeAt::Maps;
    Code.Known = Form.CodeAt != TCodeAt::Nowhere && Form.CodeAt != TCodeAt::Symbol;
    return Code;
}

// The signal returns of a trace's modules: the frame a trace gives below one is the instruction
// the signal interrupted, not a return address.
class TSignalReturns {
  public:
    // Whether the frame before was the signal return; asked once for each frame.
    bool TakeAfterReturn() { return std::exchange(AfterReturn, false); }
    // Notes the frame that lies at Code of the module at Path (none when empty).
    void Note(const std::string& Path, const TCodeSpot& Code) {
        if (!Code.Known || Path.empty()) return;
        auto [Known, New] = Places.try_emplace({Path, Code.At, Code.Vaddr}, false);
        if (New) Known->second = Modules.IsSignalReturn(Path, Code.At, Code.Vaddr);
        AfterReturn = Known->second;
    }
    // The files of the modules that were read.
    std::vector<std::string> Paths() const { return Modules.Paths(); }
    // The files of the modules a trace names.
    TModuleFiles& Files() { return Modules; }

  private:
    TModuleFiles Modules;
    // What the files said of each place looked at.
    std::map<std::tuple<std::string, std::uint64_t, bool>, bool> Places;
    bool AfterReturn = false;
};

// The address in PROGRAM's file of the frame that the line L of form Form, at Where, gives;
// MapsBias is the load bias that --maps gives PROGRAM. An error concerning the line when it
// names a function PROGRAM lacks.
TExpected<std::uint64_t> ProgramOffset(const TTraceForm& Form, const TTraceLine& L,
                                       const TProgramFile& Program, std::uint64_t MapsBias,
                                       const std::string& Where) {
    switch (Form.OffsetFrom) {
    case TOffsetFrom::Offset:
        return L.Offset;
    case TOffsetFrom::Address:
        return L.Address;
    case TOffsetFrom::Symbol: {
        const std::optional<std::uint64_t> Value = FindFunction(Program, L.Symbol);
        if (!Value)
            return TextError(Where, Program.Path + " has no function " + L.Symbol +
                                        "; the trace is not of this build");
        return L.NegativeOffset ? *Value - L.Offset : *Value + L.Offset;
    }
    case TOffsetFrom::Maps:
        break;
    }
    return L.Address - MapsBias; // TOffsetFrom::Maps
}

// Reads the frames of the first stack of a trace, a line at a time.
class TTraceReader {
  public:
    // TraceBias places the frames without a module offset where Context has no maps.
    TTraceReader(const TTraceContext& Context, std::optional<TTraceBias> TraceBias)
        : Context(Context), Program(*Context.Program), TraceBias(std::move(TraceBias)) {}

    // The frames of Text. An error concerning the line when a frame can't be placed.
    TExpected<TFrames> Read(std::string_view Text) {
        TLines Lines(Text);
        for (std::string_view Line; Lines.Next(Line);) {
            TTraceLine L;
            const TTraceForm* Form = FormOf(Trim(Line), L);
            if (Form == nullptr) continue;
            const std::string Where = Lines.Where(Context.Source);
            const TLineStep Step = Stack.Step(*Form, L, Where, Result.Notes);
            if (Step == TLineStep::Beyond) break;
            if (Step == TLineStep::Inlined) continue;
            if (TExpected<void> Placed = ReadFrame(*Form, L, Where); !Placed)
                return Placed.TakeError();
        }
        Result.Files = Signals.Paths();
        return std::move(Result);
    }

  private:
    // Reads the frame of the line L, of form Form, at Where.
    TExpected<void> ReadFrame(const TTraceForm& Form, const TTraceLine& L,
                              const std::string& Where) {
        TFrame F;
        F.Where = Where;
        // The sanitizers print each address already moved back into its instruction (a
        // return address less one, or the faulting instruction itself); glibc's backtrace and
        // bare addresses are return addresses, except the one below a signal frame, which is
        // the instruction the signal interrupted.
        F.Exact = Signals.TakeAfterReturn() || Form.Exact;
        TCodeSpot Code = CodeSpotOf(Form, L);
        if (!Form.NeedsMaps) return ReadModuleFrame(std::move(F), Form, L, L.Path, 0, Code);
        if (Context.Maps == nullptr) return ReadUnmappedFrame(std::move(F), Form, L);
        const TProcessMapping* M = MappingOf(*Context.Maps, L.Address);
        if (M == nullptr || M->Path.empty()) {
            F.Address = L.Address;
            Keep(std::move(F), Code);
            return Success();
        }
        if (M->Path.front() == '[') {
            // The kernel's code ([vdso]) or memory of no file ([heap], [stack]).
            F.Address = L.Address;
            if (M->Path == "[vdso]")
                Place(F, {.Name = M->Path, .Bias = M->Start, .Start = M->Start, .End = M->End},
                      L.Address - M->Start);
            Keep(std::move(F), {});
            return Success();
        }
        Code.At = L.Address - M->Start + M->FileOffset;
        const std::optional<std::uint64_t> Start = FileStart(*Context.Maps, M->Path);
        if (!Start)
            return TextError(Where, "the maps have no mapping of " + M->Path + " at file offset 0");
        return ReadModuleFrame(std::move(F), Form, L, M->Path, *Start, Code);
    }

    // A frame that needs --maps, without them.
    TExpected<void> ReadUnmappedFrame(TFrame F, const TTraceForm& Form, const TTraceLine& L) {
        if (Form.ElseBias && TraceBias) {
            // PROGRAM's code lies at the bias; any other address is of a module that the line
            // doesn't name.
            const std::uint64_t Offset = L.Address - TraceBias->Bias;
            F.Address = L.Address;
            if (L.Address >= TraceBias->Bias && IsInCode(Program, Offset)) {
                F.Module = Program.Path;
                F.OfProgram = true;
                F.Offset = Offset;
                Place(F, ProgramModule(TraceBias->Path, TraceBias->Bias, {}), Offset);
            }
            Keep(std::move(F), CodeSpotOf(Form, L));
            return Success();
        }
        if (Form.ElseNoModule) {
            F.Address = L.Address;
            Keep(std::move(F), {}); // no module known: a bare address
            return Success();
        }
        if (Form.ElseBias)
            return TextError(F.Where, "the frame at " + HexAddress(L.Address) +
                                          " has no module offset, and no frame of " + Program.Path +
                                          " in its stack has one to place it by; give a copy of "
                                          "the process's /proc/PID/maps with --maps");
        return TextError(F.Where, "the frame at " + HexAddress(L.Address) +
                                      " has no module offset; give a copy of the process's "
                                      "/proc/PID/maps with --maps");
    }

    // The frame of the module at Path, whose file offset 0 --maps places at MapsFileStart.
    // Frames of other modules are kept as they are; PROGRAM's are placed in its file.
    TExpected<void> ReadModuleFrame(TFrame F, const TTraceForm& Form, const TTraceLine& L,
                                    const std::string& Path, std::uint64_t MapsFileStart,
                                    TCodeSpot Code) {
        F.Module = Path;
        F.Address = L.Address;
        F.OfProgram = IsProgramModule(Path, Program, Context.Options);
        if (!F.OfProgram) {
            PlaceOtherModule(F, Form, L, Path, MapsFileStart);
            Keep(std::move(F), Code);
            return Success();
        }
        if (IsOtherBuild(L, Program))
            return TextError(F.Where, Path + " has build ID " + L.BuildId + ", but " +
                                          Program.Path + " has " + Program.BuildId +
                                          ": not the same build");
        F.BuildId = L.BuildId;
        // The load bias: where file offset 0 was mapped, less where the file puts it.
        const std::uint64_t MapsBias = MapsFileStart - Program.FileStartVaddr;
        TExpected<std::uint64_t> Offset = ProgramOffset(Form, L, Program, MapsBias, F.Where);
        if (!Offset) return Offset.TakeError();
        if (Form.BiasCheck)
            if (TExpected<void> Same = Biases.Check(Path, L.Address - *Offset, F.Where); !Same)
                return Same;
        if (Form.OffsetFrom == TOffsetFrom::Maps && L.Address < MapsBias)
            return TextError(F.Where,
                             HexAddress(L.Address) + " lies before " + Path + "'s load address");
        F.Offset = *Offset;
        // A statically linked program holds the signal return itself.
        if (Form.CodeAt == TCodeAt::Symbol) Code = {*Offset, true, true};
        F.Module = Program.Path;
        Place(F, ProgramModule(Path, L.Address - *Offset, L.BuildId), *Offset);
        Keep(std::move(F), Code);
        return Success();
    }

    // The module at Path of the trace, loaded at Bias: its name and path, its build ID where
    // the trace gives one, its extent where --maps does.
    TStackModule ModuleAt(const std::string& Path, std::uint64_t Bias, const std::string& BuildId) {
        TStackModule M{.Name = std::string(support::LastComponent(Path)),
                       .Path = Path.front() == '/' ? Path : std::string(),
                       .BuildId = BuildId,
                       .Bias = Bias};
        if (Context.Maps == nullptr) return M;
        for (const TProcessMapping& Mapping : *Context.Maps)
            if (Mapping.Path == Path) {
                M.Start = M.Start == M.End ? Mapping.Start : std::min(M.Start, Mapping.Start);
                M.End = std::max(M.End, Mapping.End);
            }
        return M;
    }

    // PROGRAM's module as the trace names it at Path.
    TStackModule ProgramModule(const std::string& Path, std::uint64_t Bias,
                               const std::string& BuildId) {
        TStackModule M = ModuleAt(Path, Bias, BuildId);
        M.OfProgram = true;
        return M;
    }

    // Places F, the frame of the line L of form Form, in the module at Path that is not
    // PROGRAM, by the offset the line gives, the symbol it names in that module's file where
    // that can be read, or where --maps puts the module's file offset 0 (MapsFileStart). A
    // frame that can't be placed so stays a bare address.
    void PlaceOtherModule(TFrame& F, const TTraceForm& Form, const TTraceLine& L,
                          const std::string& Path, std::uint64_t MapsFileStart) {
        std::optional<std::uint64_t> Offset;
        switch (Form.OffsetFrom) {
        case TOffsetFrom::Offset:
            Offset = L.Offset;
            break;
        case TOffsetFrom::Address:
            Offset = L.Address;
            break;
        case TOffsetFrom::Symbol:
            if (const TProgramFile* File = Signals.Files().Symbols(Path))
                if (const std::optional<std::uint64_t> Value = FindFunction(*File, L.Symbol))
                    Offset = L.NegativeOffset ? *Value - L.Offset : *Value + L.Offset;
            break;
        case TOffsetFrom::Maps: {
            // The address of file offset 0 in the file; 0 for a file that can't be read, as a
            // shared object has it.
            const TProgramFile* File = Signals.Files().Symbols(Path);
            const std::uint64_t Bias = MapsFileStart - (File != nullptr ? File->FileStartVaddr : 0);
            Offset = L.Address - Bias;
            break;
        }
        }
        if (Offset) Place(F, ModuleAt(Path, L.Address - *Offset, L.BuildId), *Offset);
    }

    // Puts F in the module M, at Offset from its load bias.
    void Place(TFrame& F, TStackModule M, std::uint64_t Offset) {
        F.ModuleIndex = AddModule(Result.Modules, std::move(M));
        F.ModuleOffset = Offset;
    }

    // Takes the frame F, whose code lies at Code of its module.
    void Keep(TFrame F, const TCodeSpot& Code) {
        Signals.Note(F.Module, Code);
        Result.Frames.push_back(std::move(F));
    }

    const TTraceContext& Context;
    const TProgramFile& Program;
    const std::optional<TTraceBias> TraceBias;
    TFirstStack Stack;
    TBiasCheck Biases;
    TSignalReturns Signals;
    TFrames Result;
};

} // namespace

std::string HexAddress(std::uint64_t Value) {
    char Text[24];
    std::snprintf(Text, sizeof Text, "0x%" PRIx64, Value);
    return Text;
}

TTraceLine ParseTraceLine(std::string_view Line) {
    TTraceLine Out;
    FormOf(Trim(Line), Out);
    return Out;
}

TExpected<std::vector<TProcessMapping>> ParseMaps(std::string_view Text) {
    std::vector<TProcessMapping> Maps;
    std::size_t Number = 0;
    while (!Text.empty()) {
        std::size_t End = Text.find('\n');
        std::string_view Line = Text.substr(0, End);
        Text = End == std::string_view::npos ? std::string_view() : Text.substr(End + 1);
        ++Number;
        Line = Trim(Line);
        if (Line.empty()) continue;
        // start-end perms offset dev inode [path]
        TProcessMapping M;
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
    std::optional<TTraceBias> TraceBias;
    if (Context.Maps == nullptr) {
        TExpected<std::optional<TTraceBias>> Read = ReadTraceBias(Text, Context);
        if (!Read) return Read.TakeError();
        TraceBias = std::move(*Read);
    }
    return TTraceReader(Context, std::move(TraceBias)).Read(Text);
}

} // namespace quarnel::mkerr
