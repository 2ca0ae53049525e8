// The run sequence of quarnel. Every failure that follows from an earlier failed write comes out
// of the pending I/O error, not from tests made here.
#include "driver/driver.h"

#include "common/common.h"
#include "mapfile/mapfile.h"
#include "report/report.h"

#include <string>

namespace quarnel {

int RunQuarnel(int ArgumentCount, const char* const* Arguments) {
    WriteConsole("Quarnel v1.0\r\n\n");
    if (ArgumentCount != 2) {
        WriteConsole("Usage:\r\n");
        WriteConsole("  Quarnel  <ErrorFileName>\r\n");
        return 1;
    }
    const ShortText BaseName(Arguments[1]);

    WriteConsole(" * Loading MPP file\r\n");
    std::optional<MapTables> Tables = LoadMapFile(Join(BaseName, ".MPP"));
    if (!Tables) {
        WriteConsole(std::string(" Can't load ").append(BaseName.View()).append(".MPP\r\n"));
        return 1;
    }
    WriteConsole(" * MPP file loaded\r\n\n");

    std::unique_ptr<TByteSource> Report =
        OpenForReading(Join(BaseName, ".ERR"), TOpenKind::TextFile);
    if (TakeIoError() != 0 || Report == nullptr) {
        WriteConsole(
            std::string("Nothing to do - ").append(BaseName.View()).append(".ERR not found\r\n"));
        return 0;
    }
    TReportReader Reader(std::move(Report));
    ProcessReport(Reader, *Tables);
    return 0;
}

} // namespace quarnel
