// Fuzz target: a whole run of the report over a map, both split from one input, against the
// reference models; optionally with standard output failing part way.
#include "mapfile/mapfile.h"
#include "model.h"
#include "numparse/numparse.h"
#include "report/report.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using namespace quarnel;

namespace {

// Standard output in memory; it refuses every write that would take it past Limit bytes, and
// counts the writes it is offered after that.
class TMemorySink final : public TByteSink {
  public:
    explicit TMemorySink(std::size_t Limit) : Limit(Limit) {}
    int Write(const char* Bytes, std::size_t Count) override {
        if (Refused) ++LateWrites;
        if (Refused || Count > Limit - Out.size()) {
            Refused = true;
            return 28; // ENOSPC
        }
        Out.append(Bytes, Count);
        return 0;
    }
    std::string Out;
    std::size_t Limit;
    bool Refused = false;
    int LateWrites = 0;
};

// The lines ProcessReport must write for the report, as the models read it.
std::vector<std::string> ModelRun(std::string_view Report, const fuzz::TModelMap& Model) {
    std::vector<std::string> Out;
    const std::vector<std::string> Lines = fuzz::ModelReportLines(Report);
    if (Lines.empty() || Lines[0] != "Addr:") return Out;
    for (std::size_t I = 1; I < Lines.size(); ++I) {
        const std::int64_t A = ParseSizedNumber(ShortText("$" + Lines[I]));
        if (A > std::int64_t{0xFFFFFFFF}) break;
        for (std::string& Line : fuzz::ModelResolve(A, Model))
            Out.push_back(std::move(Line));
    }
    return Out;
}

} // namespace

// Input: two bytes of map length, one byte choosing where output fails (0: never), the map
// bytes, then the report bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    TakeIoError();
    if (Size < 3) return 0;
    std::size_t MapLength = (std::size_t{Data[0]} | std::size_t{Data[1]} << 8) % (Size - 2);
    const std::size_t FailAfter = Data[2];
    std::string Map(reinterpret_cast<const char*>(Data + 3), std::min(MapLength, Size - 3));
    const std::string Report(reinterpret_cast<const char*>(Data + 3 + Map.size()),
                             Size - 3 - Map.size());

    const fuzz::TModelMap Model = fuzz::ModelLoad(Map, /*ClearSigns=*/true);
    std::optional<MapTables> Tables = LoadMapFile(std::make_unique<TMemorySource>(Map));
    fuzz::Require(Tables.has_value(), "the map opens");

    const std::vector<std::string> Want = ModelRun(Report, Model);
    std::string Whole;
    for (const std::string& Line : Want)
        Whole += Line;

    // Failing output is placed by a byte of the input: after a number of bytes up to 40 lines.
    const std::size_t Limit = FailAfter == 0 ? SIZE_MAX : (FailAfter - 1) * 8;
    TMemorySink Sink(Limit);
    SetConsoleSink(&Sink);
    TReportReader Reader(std::make_unique<TMemorySource>(Report));
    ProcessReport(Reader, *Tables);
    SetConsoleSink(nullptr);

    if (!Sink.Refused) {
        fuzz::Require(Sink.Out == Whole, "the output of the run");
        fuzz::Require(!IoErrorPending(), "no error without a failed write");
    } else {
        // Everything up to the failed write is there, and nothing is tried after it.
        std::size_t Fitting = 0;
        for (const std::string& Line : Want) {
            if (Fitting + Line.size() > Limit) break;
            Fitting += Line.size();
        }
        fuzz::Require(Whole.compare(0, Sink.Out.size(), Sink.Out) == 0, "output is a prefix");
        fuzz::Require(Sink.Out.size() >= Fitting, "whole lines that fit are written");
        fuzz::Require(Sink.LateWrites == 0, "a write after the failure");
        fuzz::Require(IoErrorPending(), "the failed write leaves an error pending");
    }
    TakeIoError();
    return 0;
}
