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
    return LookupOfLoaded(Tables);
}

} // namespace quarnel::test
