// SPDX-License-Identifier: MIT
// The printers: where a report's resolutions are shown, each in its own form: the tool's lines, a
// debugger's backtrace, JSON; and the crash signature that the last two show.
#pragma once

#include "quarnel/reporttrailer.h"
#include "quarnel/resolution.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarnel {

// Why a frame of a report's frame list has no answer, or that it has one.
enum class TFrameAnswer : std::uint8_t {
    Answered,   // from its module's map (Resolution holds it)
    NoMap,      // the map holds no module of its build ID, nor of its name
    OtherBuild, // the map's module of its name is of another build
    PastMap,    // its offset lies beyond the 32-bit addresses a map holds
    Outside,    // a bare address, in no module of the report
};

// The words that say why a frame has no answer ("no map"); empty for one answered.
std::string_view FrameAnswerWords(TFrameAnswer Answer);

// One frame of a report's frame list and what it resolves to: views valid while the report's
// trailer and the map are.
struct TFrame {
    std::size_t Index = 0;                     // in the frame list, from 0, innermost first
    std::uint32_t Module = 0;                  // in the report's module table (Outside: none)
    std::string_view ModuleName;               // that module's file name (Outside: empty)
    bool OwnModule = false;                    // the report's own module, answered by the main map
    std::uint64_t Offset = 0;                  // from the module's load bias (Outside: address)
    bool ExactPc = false;                      // the running instruction, not a return address
    TFrameAnswer Answer = TFrameAnswer::NoMap; //
    bool SymbolsOnly = false;                  // answered from a map of a symbol table alone
    TResolution Resolution;                    // where Answered
};

// Shows the resolutions of a report's addresses, one after another as they are made. A printer
// writes through the console and allocates nothing.
class TPrinter {
  public:
    // Whether the report's trailer is read for this printer even where the map names no build
    // (the tool's lines never read it then).
    virtual bool WantsTrailer() const { return false; }
    // Before the first answer: the report's trailer as far as it has been read by then (nothing
    // said where it is read only after the answers, or not at all).
    virtual void Begin(const TReportTrailer& /*Trailer*/) {}
    // Shows the resolution of the report's next address.
    virtual void Print(const TResolution& Resolution) = 0;
    // Shows the report's next frame of its frame list (which is answered in place of its
    // addresses); Left says how many frames of the list the report left out right after this
    // one (0 where none).
    virtual void PrintFrame(const TFrame& Frame, std::uint32_t Left) = 0;
    // After the last answer: the report's trailer as it stands at the end of the report.
    virtual void End(const TReportTrailer& /*Trailer*/) {}
    // Whether the printer needs no more answers (a pass that only gathers the signature); the
    // processing stops taking addresses once it says so.
    bool Satisfied() const { return Enough; }

  protected:
    ~TPrinter() = default;
    bool Enough = false;
};

// The tool's own lines: for each address the routine line when there is one, then the "File: "
// line, then the same two lines for each inlined caller outwards, each ending in CR LF; a missing
// name is shown as "??", and names are escaped where escaping is on.
class TLinePrinter final : public TPrinter {
  public:
    void Print(const TResolution& Resolution) override;
    // An answered frame as Print shows its resolution; any other as one routine line that names
    // the frame and why ("libc.so.6+0x29d90 (no map)"), then "File: ??, Line: 0".
    void PrintFrame(const TFrame& Frame, std::uint32_t Left) override;
};

// The printer of the tool's own lines.
TLinePrinter& LinePrinter();

// The crash signature: the routine names of the innermost frames of the program's own modules,
// after the frames of the C library's abort path and of the crash library, without their clone
// suffixes, joined by " | " (the rule in docs/FORMATS.md). Frames are taken innermost first.
class TSignature {
  public:
    // The most frames a signature names.
    static constexpr std::size_t MaxFrames = 5;
    // Takes the next frame: its routine's name (nothing where it has none: such a frame does not
    // count) and whether its module is one of the program's own (a report's own module always
    // is).
    void Take(const TMapName& Routine, bool OwnModule);
    // Whether a frame of the frame list is of one of the program's own modules.
    static bool OwnFrame(const TFrame& Frame);
    // Whether it names MaxFrames frames, so that no further frame changes it.
    bool Complete() const { return Frames == MaxFrames; }
    // The signature so far; empty where no frame counted.
    std::string_view Text() const { return {Bytes, Size}; }

  private:
    char Bytes[MaxFrames * (255 + 3)] = {};
    std::size_t Size = 0;
    std::size_t Frames = 0;
};

// Whether a module of this file name is one of the program's own: any but the C and C++
// run-time's, the system loader's, the kernel's vDSO, the sanitizers' and the crash library's.
bool IsProgramModule(std::string_view Name);

// The frames of a report's answers, numbered as a debugger numbers them: each inlined caller is a
// frame of its own, innermost first. Calls Each(Routine, File, Line, InlineDepth) (a TRoutineLine,
// a TMapName and two numbers) for the answer and each inlined caller outwards, InlineDepth
// counting down to 0 for the routine that holds the code.
template <class TEach> void ForEachInlineFrame(const TResolution& Resolution, TEach&& Each);

// The most bytes EscapeJson makes of a text of Length bytes.
constexpr std::size_t JsonEscapedLength(std::size_t Length) {
    return 6 * Length;
}
// Writes Text as the inside of a JSON string to Out, as far as Room bytes hold it (an escape that
// would not fit ends it there): '"' and '\\' escaped, a byte 0x00-0x1F, 0x7F and a C1 control
// written in UTF-8 (U+0080-U+009F) as \u00XX (\n, \r, \t, \b and \f as those), a byte that is
// not part of valid UTF-8 as the four characters \xHH (upper-case digits, the backslash escaped),
// other valid UTF-8 as it is. Returns the bytes written.
std::size_t EscapeJson(std::string_view Text, char* Out, std::size_t Room);

// The signature of the answers it is given and nothing else: a pass ahead of a printer that
// shows the signature before its answers. Satisfied once the signature is complete.
class TSignaturePrinter final : public TPrinter {
  public:
    bool WantsTrailer() const override { return true; }
    void Print(const TResolution& Resolution) override;
    void PrintFrame(const TFrame& Frame, std::uint32_t Left) override;
    const TSignature& Signature() const { return Gathered; }

  private:
    TSignature Gathered;
};

// A debugger's backtrace, one line a frame: "#N  routine at file:line", a frame of a module not
// the report's own "from" its module, inlined frames "[inlined]", a frame without an answer with
// why, runs of the same frame folded, frames the report left out counted where they were; the
// trailer's lines and the signature as its header. Lines end in LF; names are escaped where
// escaping is on.
class TBacktracePrinter final : public TPrinter {
  public:
    // The longest line of a frame without its number: three names of 255 bytes, each escaped
    // (four bytes a byte at most), and the words between them.
    static constexpr std::size_t MaxBody = 3 * 4 * 255 + 64;
    // The signature to head the backtrace with, gathered by a pass before; without it, the
    // signature follows the answers.
    void SetSignature(std::string_view Text) {
        Ahead = Text;
        SignatureAhead = true;
    }
    bool WantsTrailer() const override { return true; }
    void Begin(const TReportTrailer& Trailer) override;
    void Print(const TResolution& Resolution) override;
    void PrintFrame(const TFrame& Frame, std::uint32_t Left) override;
    void End(const TReportTrailer& Trailer) override;

  private:
    // Shows one frame (its line without the number), folding it into a run of the same.
    void Frame(std::string_view Body);
    // Writes the run held back, if any.
    void Flush();
    // Counts Count frames left out, after the run held back.
    void LeftOut(std::uint64_t Count);
    // Shows the answers of one address and its inlined callers; Module names a module not the
    // report's own (empty for its own).
    void Answers(const TResolution& Resolution, std::string_view Module, bool Own);

    TSignature Gathered;
    std::string_view Ahead;
    bool SignatureAhead = false;
    bool HeaderWritten = false; // the trailer's lines came before the answers
    std::uint64_t Number = 0;   // the next frame's number
    std::uint64_t Addresses = 0;
    std::optional<TLeftOut> AddressesLeftOut;
    char Held[MaxBody] = {};     // the line of the run held back, without its number
    std::size_t HeldSize = 0;
    std::uint64_t HeldFirst = 0; // the number of its first frame
    std::uint64_t HeldCount = 0; // its frames; 0: none held
};

// One JSON document of the report: its frames as they are answered, one a line, then its
// trailer's fields, its modules and its signature (the schema in docs/JSON.md). Strings are
// escaped by EscapeJson wherever the output goes.
class TJsonPrinter final : public TPrinter {
  public:
    bool WantsTrailer() const override { return true; }
    void Begin(const TReportTrailer& Trailer) override;
    void Print(const TResolution& Resolution) override;
    void PrintFrame(const TFrame& Frame, std::uint32_t Left) override;
    void End(const TReportTrailer& Trailer) override;

  private:
    // The fields of one report frame that every one of its inline frames repeats.
    struct TPlace;
    // Writes the frames of one report frame: its answer and the inlined callers.
    void Answers(const TPlace& Place, const TResolution& Resolution);
    // Writes one frame's object.
    void Object(const TPlace& Place, const TMapName& Routine, const TMapName& File,
                std::uint32_t Line, std::uint32_t Depth, std::string_view Reason);

    TSignature Gathered;
    const TReportTrailer* Early = nullptr; // the trailer at Begin, where it said anything
    std::uint64_t Number = 0;
    std::uint64_t Addresses = 0;
    bool FromFrames = false;
    bool AnyFrame = false;
};

// Writes Resolution as TLinePrinter shows it.
void WriteResolution(const TResolution& Resolution);

template <class TEach> void ForEachInlineFrame(const TResolution& Resolution, TEach&& Each) {
    std::uint32_t Depth = 0;
    for (std::uint32_t Call = Resolution.Call; Call != NoInlineCall;
         Call = Resolution.Chains->Caller(Call).Next)
        ++Depth;
    Each(Resolution.Routine, Resolution.File, Resolution.LineNumber, Depth);
    for (std::uint32_t Call = Resolution.Call; Call != NoInlineCall;) {
        const TInlineChains::TCaller Caller = Resolution.Chains->Caller(Call);
        Each(TRoutineLine::For(Caller.Routine), Caller.File, Caller.Line, --Depth);
        Call = Caller.Next;
    }
}

} // namespace quarnel
