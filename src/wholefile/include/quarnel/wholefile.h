// Writing a file whole or not at all, so that a failed or killed run never leaves part of one.
#pragma once

#include "quarnel/expected.h"

#include <string>
#include <string_view>

namespace quarnel::wholefile {

// Writes Bytes to Path so that Path is either left as it was or holds exactly Bytes, with the
// permissions a new file gets under the umask. The bytes go to an unnamed temporary file in
// Path's folder that is then given the name, or where that is not possible to a named one no
// longer than Path's own name, removed on failure and on every signal that can be caught. A
// file size limit makes the write fail instead of ending the process. For the time of the call
// it sets the process's handlers of those signals and restores them before it returns, so it
// is for programs that don't change them from other threads meanwhile. An error concerning Path
// ("can't create a file there" or "can't write it", with the errno value) on any failure.
TExpected<void> WriteFileWhole(const std::string& Path, std::string_view Bytes);

} // namespace quarnel::wholefile
