// SPDX-License-Identifier: MIT
// quarnel-mkmap's step over one debug information entry: where its attribute values end.
#pragma once

#include <elfutils/libdw.h>

#include <cstdint>

namespace quarnel::mkmap {

// What sizes the forms of one unit's entries.
struct TUnitShape {
    const unsigned char* Limit; // the end of the unit
    std::uint8_t AddressSize, OffsetSize;
    std::uint16_t Version;
};

// The shape of the unit whose root entry is Root; false when its header can't be read.
bool UnitShapeOf(Dwarf_Die* Root, TUnitShape& Shape);

// Where the entry Die, stored at At in a unit of shape Unit, ends: past its abbreviation code and
// every attribute value. libdw can step to an entry's sibling only by reading the entry's whole
// subtree again (or by a sibling attribute, which may point anywhere), so a walk built on it
// costs the square of the nesting; this lets the walk read each entry once. Null where it can't
// tell: a form it does not size (DW_FORM_indirect, a vendor's), or a value that runs past the
// unit or a number longer than ten bytes (more than a 64-bit value takes); the caller then steps
// with libdw, never by a guess.
const unsigned char* EntryEnd(Dwarf_Die* Die, const unsigned char* At, const TUnitShape& Unit);

} // namespace quarnel::mkmap
