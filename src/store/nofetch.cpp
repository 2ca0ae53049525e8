// SPDX-License-Identifier: MIT
// A build without libdebuginfod: no server is ever asked.
#include "quarnel/store.h"

namespace quarnel::store {

bool CanFetch() {
    return false;
}

TExpected<TFetched> Fetch(const std::string&, const TFetchRequest&, const TVoice&) {
    return TextError("", "this quarnel-mkmap was built without libdebuginfod, so it can't ask a "
                         "server");
}

} // namespace quarnel::store
