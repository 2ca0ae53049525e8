// SPDX-License-Identifier: MIT
// ShortText's joining.
#include "quarnel/text.h"

namespace quarnel {

ShortText Join(const ShortText& Head, std::string_view Tail) {
    ShortText Result = Head;
    Result.Append(Tail);
    return Result;
}

} // namespace quarnel
