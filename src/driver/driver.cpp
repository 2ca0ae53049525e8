// The run sequence of quarnel. Every failure that follows from an earlier failed write comes out
// of the pending I/O error, not from tests made here.
#include "driver/driver.h"

#include "common/common.h"
#include "mapfile/mapfile.h"
#include "report/report.h"
#include "version/version.h"

#include <cstring>
#include <string_view>

namespace quarnel {

namespace {

// Writes Before, the base name and After as one line, put together on the stack: after loading,
// nothing here needs memory that could run out.
void WriteAboutFile(std::string_view Before, const ShortText& BaseName, std::string_view After) {
    char Line[64 + ShortText::MaxLength];
    std::size_t Size = 0;
    for (std::string_view Part : {Before, BaseName.View(), After}) {
        std::memcpy(Line + Size, Part.data(), Part.size());
        Size += Part.size();
    }
    WriteConsole(std::string_view(Line, Size));
}

} // namespace

int RunQuarnel(int ArgumentCount, const char* const* Arguments) {
    WriteConsole("Quarnel v" QUARNEL_VERSION "\r\n\n");
    if (ArgumentCount != 2) {
        WriteConsole("Usage:\r\n");
        WriteConsole("  Quarnel  <ErrorFileName>\r\n");
        return 1;
    }
    const ShortText BaseName(Arguments[1]);

    WriteConsole(" * Loading MPP file\r\n");
    std::optional<MapTables> Tables = LoadMapFile(Join(BaseName, ".MPP"));
    if (!Tables) {
        WriteAboutFile(" Can't load ", BaseName, ".MPP\r\n");
        return 1;
    }
    // The search indexes are part of loading: memory that runs out for them is reported before
    // the map counts as loaded.
    const TLookup Lookup(*Tables);
    WriteConsole(" * MPP file loaded\r\n\n");

    std::unique_ptr<TByteSource> Report =
        OpenForReading(Join(BaseName, ".ERR"), TOpenKind::TextFile);
    if (TakeIoError() != 0 || Report == nullptr) {
        WriteAboutFile("Nothing to do - ", BaseName, ".ERR not found\r\n");
        return 0;
    }
    TReportReader Reader(std::move(Report));
    ProcessReport(Reader, Lookup);
    return 0;
}

} // namespace quarnel
