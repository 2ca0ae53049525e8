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
#include <cstring>
#include <string_view>
#include <utility>

namespace quarnel {

namespace {

// A line of a message put together on the stack: after loading, nothing here needs memory that
// could run out.
class TMessage {
  public:
    TMessage& operator<<(std::string_view Part) {
        std::size_t Taken = Part.size() < sizeof Bytes - Size ? Part.size() : sizeof Bytes - Size;
        std::memcpy(Bytes + Size, Part.data(), Taken);
        Size += Taken;
        return *this;
    }
    std::string_view View() const { return {Bytes, Size}; }

  private:
    // Room for the longest: two base names and two build IDs of 64 bytes in hex.
    char Bytes[128 + 2 * ShortText::MaxLength + std::size_t{4} * 64];
    std::size_t Size = 0;
};

// Writes Id as lower-case hex into Line.
void PutHex(TMessage& Line, std::string_view Id) {
    static constexpr char Digits[] = "0123456789abcdef";
    for (const char Byte : Id) {
        const char Pair[2] = {Digits[static_cast<unsigned char>(Byte) >> 4],
                              Digits[static_cast<unsigned char>(Byte) & 15]};
        Line << std::string_view(Pair, 2);
    }
}

// Says on standard error that the report's trailer and the map's name two builds.
void WriteMismatch(const TReportTrailer& Trailer, const MapTables& Tables, const ShortText& Base) {
    const std::string_view Report = Trailer.BuildId(), Map = Tables.Trailer.BuildId();
    TMessage Line;
    Line << "quarnel: " << Base.View() << ".ERR comes from build ";
    PutHex(Line, Report);
    Line << ", " << Base.View() << ".MPP from build ";
    PutHex(Line, Map);
    Line << "\r\n";
    WriteStandardError(Line.View());
}

// Writes "quarnel: What: " and the system's reason for Code on standard error.
void WriteFailure(const TMessage& What, int Code) {
    char Buffer[32];
    TMessage Line;
    Line << "quarnel: " << What.View() << ": " << ErrorText(Code, Buffer) << "\r\n";
    WriteStandardError(Line.View());
}

// Says on standard error that the report could not be read, with the system's reason.
void WriteReadFailure(const ShortText& BaseName, int Code) {
    TMessage What;
    What << "can't read " << BaseName.View() << ".ERR";
    WriteFailure(What, Code);
}

// Writes Before, the base name and After as one line on standard output.
void WriteAboutFile(std::string_view Before, const ShortText& BaseName, std::string_view After) {
    TMessage Line;
    Line << Before << BaseName.View() << After;
    WriteConsole(Line.View());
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
    // Only a map that names its build has the report's trailer read and compared.
    TReportTrailer Trailer;
    const TBuildMatch Match =
        ProcessReportOfBuild(Reader, Lookup, Tables->Trailer.BuildId(), Trailer);
    if (Reader.ReadError() != 0) {
        // The results are cut short; a report that ends early would look just like it.
        WriteReadFailure(BaseName, Reader.ReadError());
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
        What << "can't write standard output";
        WriteFailure(What, Lost);
        return 1;
    }
    return Status;
}

} // namespace quarnel
