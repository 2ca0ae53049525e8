// SPDX-License-Identifier: MIT
// The crash tests' view of a report's frame list: what it says of the report's own module.
#pragma once

#include "quarnel/reporttrailer.h"

#include <cstdint>
#include <vector>

namespace quarnel::test {

// Checks that the report's main section (Addresses, with the trailer's Left-Out) holds the frames
// of the report's own module in the frame list of Trailer, each as the main section writes it (an
// exact address one byte on): all of them where neither was cut, else the innermost ones both
// keep and the outermost ones both keep.
void ExpectMainSectionIsOwnFrames(const std::vector<std::uint64_t>& Addresses,
                                  const TReportTrailer& Trailer);

} // namespace quarnel::test
