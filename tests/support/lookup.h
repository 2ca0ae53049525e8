// SPDX-License-Identifier: MIT
// The lookup of tables already loaded, for tests and fuzz targets: the one the tool builds while
// loading, made afterwards through the same builder.
#pragma once

#include "quarnel/index.h"
#include "quarnel/mapfile.h"

namespace quarnel::test {

// Indexes Tables (which must outlive the lookup) as loading would have: each address table is
// given to the builder whole, as the loader gives its last piece.
inline TLookup LookupOf(const MapTables& Tables) {
    TIndexBuilder Built;
    const auto& Symbols = Tables.SymbolAddresses;
    const auto& Records = Tables.LineRecords;
    Built.Begin(TTableWatcher::TTable::SymbolAddresses, Symbols.Data(), Symbols.Stored(),
                Symbols.Count());
    Built.Filled(TTableWatcher::TTable::SymbolAddresses, Symbols.Stored());
    Built.Begin(TTableWatcher::TTable::LineRecords, Records.Data(), Records.Stored(),
                Records.Count());
    Built.Filled(TTableWatcher::TTable::LineRecords, Records.Stored());
    return TLookup(Tables, std::move(Built));
}

} // namespace quarnel::test
