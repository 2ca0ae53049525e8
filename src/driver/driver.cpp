// SPDX-License-Identifier: MIT
// The run sequence of quarnel. Every failure that follows from an earlier failed write comes out
// of the pending I/O error, not from tests made here; only the end of the run looks at what was
// lost, and says so on standard error.
#include "quarnel/driver.h"

#include "quarnel/console.h"
#include "quarnel/escape.h"
#include "quarnel/index.h"
#include "quarnel/ioerror.h"
#include "quarnel/mapfile.h"
#include "quarnel/printer.h"
#include "quarnel/memory.h"
#include "quarnel/report.h"
#include "quarnel/resolution.h"
#include "quarnel/source.h"
#include "quarnel/support.h"
#include "quarnel/text.h"
#include "quarnel/version.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace quarnel {

namespace {

// A line of a message, put together on the stack: after loading, nothing here needs memory that
// could run out. It holds a base name escaped.
using TMessage = TOutputLine<128 + EscapedLength(ShortText::MaxLength)>;

// Writes Before, the base name and After as one line through Say. The base name may come from a
// script that passes on any file name: on a terminal it is escaped, as the map's names are.
void WriteAboutFile(void (*Say)(std::string_view), std::string_view Before,
                    const ShortText& BaseName, std::string_view After) {
    Say(TMessage().Put(Before).PutName(BaseName.View()).Put(After).View());
}

// Writes "quarnel: What: " and the system's reason for Code on standard error.
void WriteFailure(const TMessage& What, int Code) {
    char Buffer[32];
    TMessage Line;
    Line.Put("quarnel: ").Put(What.View()).Put(": ").Put(ErrorText(Code, Buffer)).Put("\r\n");
    WriteStandardError(Line.View());
}

// The base name without the extension it ends in, ".ERR" or ".MPP"; empty when it ends in
// neither (or is nothing else).
std::string_view WithoutExtension(const ShortText& BaseName) {
    const std::string_view Name = BaseName.View();
    for (const std::string_view Extension : {".ERR", ".MPP"})
        if (Name.size() > Extension.size() && Name.ends_with(Extension))
            return Name.substr(0, Name.size() - Extension.size());
    return {};
}

// The longest a module path of a report's trailer is as one quoted word of a shell's command
// line: every byte a quote, written '\'', and the quotes around it.
constexpr std::size_t QuotedPathBytes = 4 * MaxReportPathBytes + 2;

// A note on standard error: it is read by a person, mostly at a terminal, and the base name and
// the report's lines in it may hold any bytes, so they are escaped wherever it goes.
class TNote {
  public:
    TNote& Put(std::string_view Text) {
        Line.Put(Text);
        return *this;
    }
    // Appends Count in decimal digits.
    TNote& PutDecimal(std::uint64_t Count) {
        Line.PutDecimal(Count);
        return *this;
    }
    // Appends Text escaped: a name of at most 255 bytes, or a module path quoted (ShellWord),
    // which is plain UTF-8 text and so its own escaped form.
    TNote& PutEscaped(std::string_view Text) {
        char Shown[std::max(EscapedLength(ShortText::MaxLength), QuotedPathBytes)];
        const std::size_t Size = std::min(EscapeName(Text, Shown, sizeof Shown), sizeof Shown);
        Line.Put(std::string_view(Shown, Size));
        return *this;
    }
    // Ends the line; it is then View(), to be written later.
    TNote& End() {
        Line.Put("\r\n");
        return *this;
    }
    std::string_view View() const { return Line.View(); }
    // Ends the line and writes it.
    void Write() { WriteStandardError(End().View()); }

  private:
    // Two escaped texts and the words around them (two build IDs in hexadecimal among them), or
    // those and a program's path, quoted.
    TOutputLine<384 + 2 * EscapedLength(ShortText::MaxLength) + QuotedPathBytes> Line;
};

// Whether Text can stand as one word of a shell's command line without quotes.
bool IsPlainWord(std::string_view Text) {
    return !Text.empty() && std::all_of(Text.begin(), Text.end(), [](char C) {
        return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
               std::string_view("/._+-,:@%=").find(C) != std::string_view::npos;
    });
}

// Path as one word of a shell's command line, in Out (room for a path of MaxReportPathBytes
// quoted): as it is where it can be, else in single quotes, a quote in it written '\''.
std::string_view ShellWord(std::string_view Path, char (&Out)[QuotedPathBytes]) {
    if (IsPlainWord(Path)) return Path;
    std::size_t Size = 0;
    Out[Size++] = '\'';
    for (const char C : Path.substr(0, MaxReportPathBytes)) {
        if (C == '\'') {
            for (const char Q : std::string_view("'\\''"))
                Out[Size++] = Q;
        } else {
            Out[Size++] = C;
        }
    }
    Out[Size++] = '\'';
    return {Out, Size};
}

// Says on standard error why the map of BaseName could not be opened (Code, 0 when the reason
// is not known) and what to do about it: a file name given for the base name is named without
// its extension, a missing map is one quarnel-mkmap makes, of Program where the report says
// where its program was (empty where it doesn't).
void WriteMapAdvice(const ShortText& BaseName, int Code, std::string_view Program) {
    const std::string_view Base = WithoutExtension(BaseName);
    if (Code != 0) {
        char Buffer[32];
        TNote Note;
        Note.Put("quarnel: can't open ").PutEscaped(BaseName.View()).Put(".MPP: ");
        // The opening refuses what is not a regular file with EINVAL, which says little here.
        Note.Put(Code == EINVAL ? "not a regular file" : ErrorText(Code, Buffer));
        if (Code == ENOENT && Base.empty()) {
            Note.Put("; make it with: quarnel-mkmap ");
            if (Program.empty() || Program == BaseName.View()) {
                Note.PutEscaped(BaseName.View());
            } else {
                // The map goes where quarnel looks for it, not beside the program.
                char Quoted[QuotedPathBytes];
                Note.PutEscaped(ShellWord(Program, Quoted)).Put(" ");
                Note.PutEscaped(BaseName.View()).Put(".MPP");
            }
        }
        Note.Write();
    }
    if (!Base.empty())
        TNote()
            .Put("quarnel: the argument is a base name: try 'quarnel ")
            .PutEscaped(Base)
            .Put("'")
            .Write();
}

// Reads the trailer of the report BaseName.ERR into Trailer, where the report is a regular file
// whose byte 26 lies within its first TrailerAhead bytes; false where it has none there. Only
// the advice for a map that is missing uses it: what goes wrong here is not the run's failure,
// and the I/O error it leaves is taken.
bool ReadTrailerForAdvice(const ShortText& BaseName, TReportTrailer& Trailer) {
    const ShortText Name = Join(BaseName, ".ERR");
    char Path[ShortText::MaxLength + 1];
    std::memcpy(Path, Name.Bytes(), Name.Length());
    Path[Name.Length()] = '\0';
    const support::TOpened Opened = support::OpenFile(Path, support::TOpenAs::Regular);
    if (Opened.Failure != support::TOpenFailure::None) return false;
    TFileSource Source(Opened.Fd, static_cast<std::int64_t>(Opened.Status.st_size));
    TReportReader Reader(Source);
    const bool Found = Reader.TakeHeader("Addr:") && Reader.ReadTrailer(Trailer, TrailerAhead);
    const bool Read = Reader.ReadError() == 0;
    TakeIoError();
    return Found && Read;
}

// The path of the program of the report BaseName.ERR's own module, as its trailer's module
// table gives it, held by Trailer; empty where it gives none.
std::string_view ProgramOfReport(const ShortText& BaseName, TReportTrailer& Trailer) {
    if (!ReadTrailerForAdvice(BaseName, Trailer) || Trailer.ModuleCount() == 0) return {};
    return Trailer.ModuleAt(Trailer.OwnModule()).Path;
}

// Says on standard error which of the report's lines were not plain offsets, if any were.
void WriteOddLinesNote(const ShortText& BaseName, const TOddLines& Odd) {
    if (Odd.Count == 0) return;
    TNote Note;
    Note.Put("quarnel: ").PutEscaped(BaseName.View()).Put(".ERR line ");
    Note.PutDecimal(Odd.FirstNumber).Put(" '").PutEscaped(Odd.First.View()).Put("'");
    if (Odd.Count == 1) {
        Note.Put(" is not a plain hexadecimal offset");
    } else {
        Note.Put(" and ").PutDecimal(Odd.Count - 1);
        Note.Put(Odd.Count == 2 ? " more line" : " more lines");
        Note.Put(" are not plain hexadecimal offsets");
    }
    Note.Put("; for addresses that are not offsets, make the report with quarnel-mkerr").Write();
}

// The usage text's two lines, and the note that comes with it on standard error.
constexpr std::string_view UsageLines[] = {"Usage:\r\n", "  Quarnel  <ErrorFileName>\r\n"};
constexpr std::string_view BaseNameNote =
    "quarnel: the argument is a base name: 'quarnel NAME' reads NAME.MPP and NAME.ERR\r\n";

// Writes the usage text through WriteLines, and on standard error what the argument is.
void WriteUsage(void (*WriteLines)(std::string_view)) {
    for (const std::string_view Line : UsageLines)
        WriteLines(Line);
    WriteStandardError(BaseNameNote);
}

// Whether Argument is what a user asking for the usage text types. It is still a base name like
// any other; only the advice when its map can't be loaded is the usage text.
bool AsksForUsage(std::string_view Argument) {
    return Argument == "--help" || Argument == "-h";
}

// The line on standard error of a run whose map changed while its tables were in use.
TNote MapChangedNote(const ShortText& BaseName) {
    TNote Note;
    Note.Put("quarnel: can't read ")
        .PutEscaped(BaseName.View())
        .Put(".MPP: it changed while in use");
    return Note.End();
}

// Says on standard error that the report's trailer and the map's name two builds, each in
// lower-case hexadecimal (up to 64 bytes each), and how to make the map of the report's.
void WriteMismatch(const TReportTrailer& Trailer, const MapTables& Tables, const ShortText& Base) {
    auto Hex = [](std::string_view Id, char(&Out)[2 * MaxBuildIdBytes]) {
        const std::size_t Count = std::min(Id.size(), MaxBuildIdBytes);
        return std::string_view(Out, support::PutLowerHex(Id.data(), Count, Out) - Out);
    };
    char ReportId[2 * MaxBuildIdBytes], MapId[2 * MaxBuildIdBytes];
    TNote()
        .Put("quarnel: ")
        .PutEscaped(Base.View())
        .Put(".ERR comes from build ")
        .Put(Hex(Trailer.BuildId(), ReportId))
        .Put(", ")
        .PutEscaped(Base.View())
        .Put(".MPP from build ")
        .Put(Hex(Tables.Trailer.BuildId(), MapId))
        .Write();
    TNote()
        .Put("quarnel: make the map of the report's build with: quarnel-mkmap --for-report ")
        .PutEscaped(Base.View())
        .Put(".ERR")
        .Write();
}

// Writes Text on standard error: where the tool's lines of progress would break the output of a
// printer for programs, or a backtrace, they go there.
void WriteAside(std::string_view Text) {
    WriteStandardError(Text);
}

// The largest report for which the map is read in place: beyond it, reading the whole map and
// building its indexes costs less than the pages the lookups touch one by one (about 9 bytes
// an address; the measurement is in docs/PERFORMANCE.md).
constexpr std::int64_t InPlaceReportBytes = std::int64_t{64} * 1024;

// How the map is read for the report ReportName: in place unless the report is a pipe, a
// device or a regular file of more than InPlaceReportBytes. Only the time depends on it.
TMapReading MapReadingFor(const ShortText& ReportName) {
    char Path[ShortText::MaxLength + 1];
    std::memcpy(Path, ReportName.Bytes(), ReportName.Length());
    Path[ReportName.Length()] = '\0';
    struct stat Info;
    if (::stat(Path, &Info) != 0) return TMapReading::InPlace;
    return S_ISREG(Info.st_mode) && Info.st_size <= InPlaceReportBytes ? TMapReading::InPlace
                                                                       : TMapReading::Whole;
}

// The run up to its status, before a lost output is looked at.
int RunSteps(int ArgumentCount, const char* const* Arguments) {
    const TCommand Command = ReadCommandLine(ArgumentCount, Arguments);
    if (!Command.Refusal.empty()) {
        TNote Note;
        Note.Put("quarnel: ").Put(Command.Refusal);
        if (!Command.Argument.empty()) Note.Put(" '").PutEscaped(Command.Argument).Put("'");
        Note.Put(Command.Advice).Write();
        return 1;
    }
    const bool Lines = Command.Format == TFormat::Text;
    // The tool's own lines say what it does as it goes; the other printers' output is theirs.
    void (*const Say)(std::string_view) = Lines ? WriteConsole : WriteAside;
    if (Lines) WriteConsole("Quarnel v" QUARNEL_VERSION "\r\n\n");
    if (Command.BaseName == nullptr) {
        WriteUsage(WriteConsole);
        return 1;
    }
    const ShortText BaseName(Command.BaseName);

    if (Lines) WriteConsole(" * Loading MPP file\r\n");
    // Tables that stay in the mapped file are read from its first byte to the last answer: a
    // file cut under the run ends it there, before an answer from bytes that are gone.
    const TNote MapChanged = MapChangedNote(BaseName);
    support::GuardMappedReads(MapChanged.View());
    // The search indexes are built while the tables fill, from each piece just read; they and
    // the report's buffer are part of loading: memory that runs out for them is reported before
    // the map counts as loaded, and nothing is had after it.
    TIndexBuilder Indexes;
    std::unique_ptr<TByteSource> MapSource =
        OpenForReading(Join(BaseName, ".MPP"), TOpenKind::SizedFile);
    // The reason for the advice; one that a failed write left is told of at the end instead. The
    // loader finds no source either way.
    const int MapReason = MapSource == nullptr && ConsoleError() == 0 ? TakeIoError() : 0;
    std::optional<MapTables> Tables =
        LoadMapFile(std::move(MapSource), &Indexes, MapReadingFor(Join(BaseName, ".ERR")));
    // No map has a negative count: the run ends as it always has for one, still loading.
    if (Tables && Tables->NegativeCount) RunError(RunErrorNegativeCount);
    if (!Tables) {
        WriteAboutFile(Say, " Can't load ", BaseName, ".MPP\r\n");
        if (AsksForUsage(Command.BaseName)) {
            // Standard output and the status are those of the base name; the usage text asked
            // for goes beside the note, where making such a map would be no advice.
            WriteUsage(WriteStandardError);
        } else {
            // Only a missing map gets the advice of the program to make it of, which the
            // report's trailer may name; the trailer's reader is too large for the stack.
            std::string_view Program;
            std::unique_ptr<TReportTrailer, TDestroyAndFree<TReportTrailer>> Trailer;
            if (MapReason == ENOENT && WithoutExtension(BaseName).empty()) {
                Trailer = MakeOrDie<TReportTrailer>();
                Program = ProgramOfReport(BaseName, *Trailer);
            }
            WriteMapAdvice(BaseName, MapReason, Program);
        }
        return 1;
    }
    const TLookup Lookup(*Tables, std::move(Indexes));
    // The maps of further modules are loaded and indexed now: that is loading.
    const TModuleMaps Modules(*Tables);
    TFileSource ReportFile;
    TReportReader Reader(ReportFile);
    TBacktracePrinter Backtrace;
    TJsonPrinter Json;
    TSignaturePrinter Signature;
    // The trailer's reader keeps a whole module table and frame list: too large for the stack,
    // it is had with the loading's memory. Its pages are touched only as lines fill them. The
    // backtrace's pass for the signature reads the trailer into one of its own.
    const auto TrailerBlock = MakeOrDie<TReportTrailer>();
    const auto AheadBlock =
        Command.Format == TFormat::Backtrace ? MakeOrDie<TReportTrailer>() : nullptr;
    if (Lines) WriteConsole(" * MPP file loaded\r\n\n");

    const bool Opened = ReportFile.Open(Join(BaseName, ".ERR"), TOpenKind::TextFile);
    if (TakeIoError() != 0 || !Opened) {
        WriteAboutFile(Say, "Nothing to do - ", BaseName, ".ERR not found\r\n");
        return 0;
    }
    TPrinter& Printer = Command.Format == TFormat::Json        ? static_cast<TPrinter&>(Json)
                        : Command.Format == TFormat::Backtrace ? static_cast<TPrinter&>(Backtrace)
                                                               : LinePrinter();
    // Only a map that names its build or answers frame lists has the report's trailer read (or
    // a printer that shows what the trailer says).
    const TMapAnswers Answers = {
        .Lookup = Lookup, .BuildId = Tables->Trailer.BuildId(), .Modules = &Modules};
    // The backtrace's header names the signature before the answers: a report that can be read
    // twice is read first as far as the signature takes.
    if (AheadBlock && Reader.Rewind() == 0) {
        ProcessReportOfBuild(Reader, Answers, *AheadBlock, nullptr, Signature);
        Backtrace.SetSignature(Signature.Signature().Text());
    }
    TOddLines Odd;
    const TBuildMatch Match = ProcessReportOfBuild(Reader, Answers, *TrailerBlock, &Odd, Printer);
    if (!Tables->Unchanged()) {
        // A file written over in place may have given answers from both its states.
        WriteStandardError(MapChanged.View());
        return 1;
    }
    WriteOddLinesNote(BaseName, Odd);
    if (Reader.ReadError() != 0) {
        // The results are cut short; a report that ends early would look just like it.
        char Buffer[32];
        TNote()
            .Put("quarnel: can't read ")
            .PutEscaped(BaseName.View())
            .Put(".ERR: ")
            .Put(ErrorText(Reader.ReadError(), Buffer))
            .Write();
        return 1;
    }
    if (Match == TBuildMatch::Differ) {
        WriteMismatch(*TrailerBlock, *Tables, BaseName);
        return 1;
    }
    return 0;
}

} // namespace

int RunQuarnel(int ArgumentCount, const char* const* Arguments) {
    int Status = RunSteps(ArgumentCount, Arguments);
    // A reader that closed its pipe chose to stop; any other lost output fails the run, which
    // would otherwise end as though everything had been written.
    if (int Lost = ConsoleError(); Lost != 0 && Lost != EPIPE) {
        TMessage What;
        What.Put("can't write standard output");
        WriteFailure(What, Lost);
        return 1;
    }
    return Status;
}

} // namespace quarnel
