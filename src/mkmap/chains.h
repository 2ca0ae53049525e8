// SPDX-License-Identifier: MIT
// The inline chains of quarnel-mkmap's maps: shaped from the calls read, for the map's trailer.
#pragma once

#include "quarnel/chains.h"
#include "quarnel/mkmap.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarnel::mkmap {

// A file of the program that no line record of the map names.
inline constexpr std::uint32_t UnusedFile = 0xFFFFFFFF;

// A file's name as a map holds it: absent when unknown, else its last 255 bytes, where the
// file's own name is.
std::optional<std::string> FileNameOrAbsent(const std::string& Name);

// The chain payload of Code's inlined calls over Pieces (the stretches of code owned by an
// inlined call, rising, as the routine table was shaped), for the map Map whose source file
// table holds the program's file F at FileIndex[F]: only the calls the pieces reach are written,
// and only the holders' names those calls need. Pruned, calls that print alike with all their
// callers are written once, and neighbouring pieces of such calls become one. Empty when there
// are no pieces.
std::string EncodeChains(const TProgramCode& Code, std::vector<TInlinePiece> Pieces,
                         const std::vector<std::uint32_t>& FileIndex, const TMapContent& Map,
                         TMapShape Shape);

} // namespace quarnel::mkmap
