// SPDX-License-Identifier: MIT
// quarnel-mkmap's routine names: the name a map shows for a symbol's or a subprogram's name.
#pragma once

#include "quarnel/mkmap.h"

#include <string>

namespace quarnel::mkmap {

// The name a map shows for Name (null: none), in 255 bytes: a linkage name, which scripts match,
// its first 255; a demangled one shortened where a reader still reads it.
std::string RoutineName(const char* Name, const TReadOptions& Options);

} // namespace quarnel::mkmap
