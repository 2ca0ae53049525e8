// Fuzz target: arbitrary bytes loaded as a map file must give exactly the tables of a plain
// field-by-field reading of the same bytes.
#include "model.h"
#include "quarnel/ioerror.h"
#include "quarnel/mapfile.h"
#include "quarnel/source.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

using namespace quarnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    // The pending error is process-wide; one left by an earlier input must not leak into this.
    TakeIoError();
    std::string Bytes(reinterpret_cast<const char*>(Data), Size);
    const fuzz::TModelMap Model = fuzz::ModelLoad(Bytes, /*ClearSigns=*/true);

    std::optional<MapTables> Tables = LoadMapFile(std::make_unique<TMemorySource>(Bytes));
    fuzz::Require(Tables.has_value(), "a source of known size always opens");
    fuzz::Require(!IoErrorPending(), "the loader takes every error of its own reads");
    fuzz::CheckTables(*Tables, Model);
    return 0;
}
