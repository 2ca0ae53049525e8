// SPDX-License-Identifier: MIT
// Path and file-identity helpers: the last component, absolute paths, device and inode.
#include "quarnel/support.h"

#include <unistd.h>

#include <cstdlib>

namespace quarnel::support {

// Handles paths as text, without resolving "..", links or doubled slashes, and tells files apart
// by the device and inode that stat reports, so a symbolic link and its target count as one file.
std::string_view LastComponent(std::string_view Path) {
    const std::size_t Slash = Path.rfind('/');
    return Slash == std::string_view::npos ? Path : Path.substr(Slash + 1);
}

std::string Absolute(const std::string& Path) {
    if (!Path.empty() && Path[0] == '/') return Path;
    char* Here = ::getcwd(nullptr, 0);
    // Without a working directory a relative Path comes back unchanged.
    if (Here == nullptr) return Path;
    std::string Result = Here;
    std::free(Here);
    // In the root, "a" must become "/a", not "//a".
    if (Result.back() != '/') Result.push_back('/');
    return Result + Path;
}

std::optional<TFileId> FileIdOf(const std::string& Path) {
    struct stat Status;
    if (::stat(Path.c_str(), &Status) != 0) return std::nullopt;
    return TFileId{Status.st_dev, Status.st_ino};
}

bool SameFile(const std::string& First, const std::string& Second) {
    const std::optional<TFileId> A = FileIdOf(First);
    const std::optional<TFileId> B = FileIdOf(Second);
    return A && B && *A == *B;
}

} // namespace quarnel::support
