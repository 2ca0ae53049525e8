// SPDX-License-Identifier: MIT
// A build without libdebuginfod: no server is ever asked.
#include "quarnel/store.h"

namespace quarnel::store {

bool CanFetch() {
    return false;
}

bool Fetch(const std::string&, const std::string&, const std::vector<std::string>&, TFetched&,
           std::string& Error) {
    Error = "this quarnel-mkmap was built without libdebuginfod, so it can't ask a server";
    return false;
}

} // namespace quarnel::store
