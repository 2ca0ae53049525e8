// The run sequence of quarnel. Every failure that follows from an earlier failed write comes out
// of the pending I/O error, not from tests made here; only the end of the run looks at what was
// lost, and says so on standard error.
#include "quarnel/driver.h"

#include "quarnel/console.h"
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
// could run out.
using TMessage = TOutputLine<128 + ShortText::MaxLength>;

// Writes Before, the base name and After as one line on standard output.
void WriteAboutFile(std::string_view Before, const ShortText& BaseName, std::string_view After) {
    TMessage().Put(Before).Put(BaseName.View()).Put(After).Write();
}

// Writes "quarnel: What: " and the system's reason for Code on standard error.
void WriteFailure(const TMessage& What, int Code) {
    char Buffer[32];
    TMessage Line;
    Line.Put("quarnel: ").Put(What.View()).Put(": ").Put(ErrorText(Code, Buffer)).Put("\r\n");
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
    ProcessReport(Reader, Lookup);
    if (Reader.ReadError() != 0) {
        // The results are cut short; a report that ends early would look just like it.
        TMessage What;
        What.Put("can't read ").Put(BaseName.View()).Put(".ERR");
        WriteFailure(What, Reader.ReadError());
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
