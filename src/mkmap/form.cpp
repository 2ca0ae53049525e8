// SPDX-License-Identifier: MIT
// quarnel-mkmap's step over one debug information entry: the size of each form's value.
#include "form.h"

#include "quarnel/support.h"

#include <dwarf.h>

#include <cstddef>
#include <cstring>

namespace quarnel::mkmap {

bool UnitShapeOf(Dwarf_Die* Root, TUnitShape& Shape) {
    Dwarf* Debug = dwarf_cu_getdwarf(Root->cu);
    const Dwarf_Off UnitOffset = dwarf_dieoffset(Root) - dwarf_cuoffset(Root);
    Dwarf_Off NextUnit = 0;
    Dwarf_Half Version = 0;
    std::uint8_t AddressSize = 0, OffsetSize = 0;
    if (Debug == nullptr ||
        dwarf_next_unit(Debug, UnitOffset, &NextUnit, nullptr, &Version, nullptr, &AddressSize,
                        &OffsetSize, nullptr, nullptr) != 0 ||
        NextUnit <= UnitOffset)
        return false;
    const auto* UnitStart = static_cast<const unsigned char*>(Root->addr) - dwarf_cuoffset(Root);
    Shape = {UnitStart + (NextUnit - UnitOffset), AddressSize, OffsetSize, Version};
    return true;
}

namespace {

// The state of one entry's step, passed through dwarf_getattrs.
struct TAttributeEnd {
    const unsigned char* End; // beyond the last attribute value seen so far
    const TUnitShape& Unit;
    bool Failed;
};

// The bytes of the value of a form whose size its form alone gives, or that the unit's shape
// gives; 0 with Known false for the others.
std::size_t FixedLength(unsigned Form, const TUnitShape& Unit, bool& Known) {
    Known = true;
    switch (Form) {
    case DW_FORM_flag_present:
        return 0;
    case DW_FORM_addr:
        return Unit.AddressSize;
    case DW_FORM_data1:
    case DW_FORM_ref1:
    case DW_FORM_flag:
    case DW_FORM_strx1:
    case DW_FORM_addrx1:
        return 1;
    case DW_FORM_data2:
    case DW_FORM_ref2:
    case DW_FORM_strx2:
    case DW_FORM_addrx2:
        return 2;
    case DW_FORM_strx3:
    case DW_FORM_addrx3:
        return 3;
    case DW_FORM_data4:
    case DW_FORM_ref4:
    case DW_FORM_ref_sup4:
    case DW_FORM_strx4:
    case DW_FORM_addrx4:
        return 4;
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8:
    case DW_FORM_ref_sup8:
        return 8;
    case DW_FORM_data16:
        return 16;
    case DW_FORM_strp:
    case DW_FORM_line_strp:
    case DW_FORM_sec_offset:
    case DW_FORM_strp_sup:
    case DW_FORM_GNU_ref_alt:
    case DW_FORM_GNU_strp_alt:
        return Unit.OffsetSize;
    case DW_FORM_ref_addr:
        return Unit.Version == 2 ? Unit.AddressSize : Unit.OffsetSize;
    default:
        Known = false;
        return 0;
    }
}

int NoteAttributeEnd(Dwarf_Attribute* Attribute, void* Argument) {
    TAttributeEnd& State = *static_cast<TAttributeEnd*>(Argument);
    // An implicit constant is kept in the abbreviation, not in the entry.
    if (Attribute->form == DW_FORM_implicit_const) return DWARF_CB_OK;
    // libdw gives where each value starts; values follow each other without a gap.
    const unsigned char* At = Attribute->valp;
    const unsigned char* Limit = State.Unit.Limit;
    if (At != State.End || At > Limit) {
        State.Failed = true;
        return DWARF_CB_ABORT;
    }
    bool Known = false;
    std::size_t Length = FixedLength(Attribute->form, State.Unit, Known);
    if (!Known) switch (Attribute->form) {
        case DW_FORM_udata:
        case DW_FORM_sdata:
        case DW_FORM_ref_udata:
        case DW_FORM_strx:
        case DW_FORM_addrx:
        case DW_FORM_loclistx:
        case DW_FORM_rnglistx:
        case DW_FORM_GNU_addr_index:
        case DW_FORM_GNU_str_index: {
            const unsigned char* After = At;
            if (!support::SkipLeb128(After, Limit)) State.Failed = true;
            Length = static_cast<std::size_t>(After - At);
            break;
        }
        case DW_FORM_string: {
            const void* Zero = std::memchr(At, 0, static_cast<std::size_t>(Limit - At));
            if (Zero == nullptr)
                State.Failed = true;
            else
                Length = static_cast<std::size_t>(static_cast<const unsigned char*>(Zero) - At) + 1;
            break;
        }
        case DW_FORM_block1:
        case DW_FORM_block2:
        case DW_FORM_block4:
        case DW_FORM_block:
        case DW_FORM_exprloc: {
            Dwarf_Block Block;
            if (dwarf_formblock(Attribute, &Block) != 0 || Block.data < At)
                State.Failed = true;
            else
                Length = static_cast<std::size_t>(Block.data - At) + Block.length;
            break;
        }
        default: // DW_FORM_indirect and forms of no known size
            State.Failed = true;
            break;
        }
    if (State.Failed || Length > static_cast<std::size_t>(Limit - At)) {
        State.Failed = true;
        return DWARF_CB_ABORT;
    }
    State.End = At + Length;
    return DWARF_CB_OK;
}

} // namespace

const unsigned char* EntryEnd(Dwarf_Die* Die, const unsigned char* At, const TUnitShape& Unit) {
    TAttributeEnd State{At, Unit, false};
    if (!support::SkipLeb128(State.End, Unit.Limit)) State.Failed = true; // the abbreviation's code
    if (State.Failed || dwarf_getattrs(Die, NoteAttributeEnd, &State, 0) != 1 || State.Failed)
        return nullptr;
    return State.End;
}

} // namespace quarnel::mkmap
