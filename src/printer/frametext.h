// SPDX-License-Identifier: MIT
// What the printers of lines say of a frame that has no answer, in one place for all of them.
#pragma once

#include "quarnel/console.h"
#include "quarnel/printer.h"

namespace quarnel {

// Appends which frame it is and why it has no answer: "libc.so.6+0x29d90 (no map)", a bare
// address as "0x00007ffd1c2a3f10 (outside every module)"; the module's name as names are.
template <std::size_t Capacity> void PutUnanswered(TOutputLine<Capacity>& Line, const TFrame& Frame) {
    if (Frame.Answer == TFrameAnswer::Outside) {
        Line.PutHex(Frame.Offset, 16);
    } else {
        Line.PutName(Frame.ModuleName).Put("+").PutHex(Frame.Offset, 1);
    }
    Line.Put(" (").Put(FrameAnswerWords(Frame.Answer)).Put(")");
}

} // namespace quarnel
