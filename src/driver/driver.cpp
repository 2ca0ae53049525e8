// The run sequence of quarnel. Every failure that follows from an earlier failed write comes out
// of the pending I/O error, not from tests made here; only the end of the run looks at what was
// lost, and says so on standard error.
#include "quarnel/driver.h"

#include "quarnel/console.h"
#include "quarnel/escape.h"
#include "quarnel/index.h"
#include "quarnel/ioerror.h"
#include "quarnel/mapfile.h"
#include "quarnel/report.h"
#include "quarnel/source.h"
#include "quarnel/text.h"
#include "quarnel/version.h"

#include <cerrno>
#include <string_view>
#include <utility>

namespace quarnel {

namespace {

// A line of a message, put together on the stack: after loading, nothing here needs memory that
// could run out. It holds a base name escaped.
using TMessage = TOutputLine<128 + EscapedLength(ShortText::MaxLength)>;

// Writes Before, the base name and After as one line on standard output. The base name may come
// from a script that passes on any file name: on a terminal it is escaped, as the map's names are.
void WriteAboutFile(std::string_view Before, const ShortText& BaseName, std::string_view After) {
    TMessage().Put(Before).PutName(BaseName.View()).Put(After).Write();
}

// Writes "quarnel: What: " and the system's reason for Code on standard error.
void WriteFailure(const TMessage& What, int Code) {
    char Buffer[32];
    TMessage Line;
    Line.Put("quarnel: ").Put(What.View()).Put(": ").Put(ErrorText(Code, Buffer)).Put("\r\n");
    WriteStandardError(Line.View());
}

// The line on standard error of a run whose map changed while its tables were in use.
TMessage MapChangedMessage(const ShortText& BaseName) {
    TMessage Line;
    Line.Put("quarnel: can't read ").Put(BaseName.View()).Put(".MPP: it changed while in use\r\n");
    return Line;
}

// Says on standard error that the report's trailer and the map's name two builds, each in
// lower-case hexadecimal (up to 64 bytes each).
void WriteMismatch(const TReportTrailer& Trailer, const MapTables& Tables, const ShortText& Base) {
    TOutputLine<128 + 2 * ShortText::MaxLength + std::size_t{4} * 64> Line;
    auto PutHex = [&Line](std::string_view Id) {
        static constexpr char Digits[] = "0123456789abcdef";
        for (const char Byte : Id) {
            const char Pair[2] = {Digits[static_cast<unsigned char>(Byte) >> 4],
                                  Digits[static_cast<unsigned char>(Byte) & 15]};
            Line.Put(std::string_view(Pair, 2));
        }
    };
    Line.Put("quarnel: ").Put(Base.View()).Put(".ERR comes from build ");
    PutHex(Trailer.BuildId());
    Line.Put(", ").Put(Base.View()).Put(".MPP from build ");
    PutHex(Tables.Trailer.BuildId());
    Line.Put("\r\n");
    WriteStandardError(Line.View());
}

// The run up to its status, before a lost output is looked at.
int RunSteps(int ArgumentCount, const char* const* Arguments) {
    WriteConsole("Quarnel v" QUARNEL_VERSION "\r\n\n");
    if (ArgumentCount != 2) {
        WriteConsole("Usage:\r\n");
        WriteConsole("  Quarnel  <ErrorFileName>\r\n");
        return 1;
    }
    const ShortText BaseName(Arguments[1]);

    WriteConsole(" * Loading MPP file\r\n");
    // Tables that stay in the mapped file are read from its first byte to the last answer: a
    // file cut under the run ends it there, before an answer from bytes that are gone.
    const TMessage MapChanged = MapChangedMessage(BaseName);
    GuardMappedReads(MapChanged.View());
    // The search indexes are built while the tables fill, from each piece just read; they and
    // the report's buffer are part of loading: memory that runs out for them is reported before
    // the map counts as loaded, and nothing is had after it.
    TIndexBuilder Indexes;
    std::optional<MapTables> Tables = LoadMapFile(Join(BaseName, ".MPP"), &Indexes);
    if (!Tables) {
        WriteAboutFile(" Can't load ", BaseName, ".MPP\r\n");
        return 1;
    }
    const TLookup Lookup(*Tables, std::move(Indexes));
    TFileSource ReportFile;
    TReportReader Reader(ReportFile);
    WriteConsole(" * MPP file loaded\r\n\n");

    const bool Opened = ReportFile.Open(Join(BaseName, ".ERR"), TOpenKind::TextFile);
    if (TakeIoError() != 0 || !Opened) {
        WriteAboutFile("Nothing to do - ", BaseName, ".ERR not found\r\n");
        return 0;
    }
    // Only a map that names its build has the report's trailer read and compared.
    TReportTrailer Trailer;
    const TBuildMatch Match =
        ProcessReportOfBuild(Reader, Lookup, Tables->Trailer.BuildId(), Trailer);
    if (!Tables->Unchanged()) {
        // A file written over in place may have given answers from both its states.
        WriteStandardError(MapChanged.View());
        return 1;
    }
    if (Reader.ReadError() != 0) {
        // The results are cut short; a report that ends early would look just like it.
        TMessage What;
        What.Put("can't read ").Put(BaseName.View()).Put(".ERR");
        WriteFailure(What, Reader.ReadError());
        return 1;
    }
    if (Match == TBuildMatch::Differ) {
        WriteMismatch(Trailer, *Tables, BaseName);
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
