// SPDX-License-Identifier: MIT
// Writing a file whole or not at all, so that a failed or killed run never leaves part of one.
#pragma once

#include "quarnel/expected.h"

#include <string>
#include <string_view>
#include <vector>

namespace quarnel::wholefile {

// Writes Bytes to Path so that Path is either left as it was or holds exactly Bytes, with the
// permissions a new file gets under the umask. The bytes go to an unnamed temporary file in
// Path's folder that is then given the name, or where that is not possible to a named one no
// longer than Path's own name, removed on failure and on every signal that can be caught. A
// file size limit makes the write fail instead of ending the process. For the time of the call
// it sets the process's handlers of those signals and restores them before it returns, so it
// is for programs that don't change them from other threads meanwhile. An error concerning Path
// ("can't create a file there" or "can't write it", with the errno value) on any failure, and
// the errors of CheckOutput.
TExpected<void> WriteFileWhole(const std::string& Path, std::string_view Bytes);

// Whether WriteFileWhole may give Path its bytes: Path is missing or names a regular file, and
// is no name of a process's open file (as /dev/stdout and /dev/fd/N are), which a rename would
// replace. An error concerning Path, "can't write it" because "Is a directory", "it is a FIFO,
// not a regular file, which is never replaced" (a device, a socket), or "it names an open file
// of a process (as /dev/stdout does), which is never replaced".
TExpected<void> CheckOutput(const std::string& Path);

// A file a run reads, which its output must never replace.
struct TInput {
    std::string Path;
    std::string Role; // what it is to the run: "the program itself", "the debug file of prog"
};

// An error concerning Output ("is ROLE; the WHAT must go elsewhere") when it names the same file
// (device and inode) as one of Inputs.
TExpected<void> CheckNotInput(const std::string& Output, const std::vector<TInput>& Inputs,
                              std::string_view What);

} // namespace quarnel::wholefile
