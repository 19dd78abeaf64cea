#pragma once
// The daemon's folders and files on disk: the permission rule for its own folders, and the
// socket file that a daemon leaves behind.

#include <filesystem>

#include "base/result.hpp"

namespace orbrandd {

// Sets the permission bits of an existing file or folder to 0700. A failure is the system's
// error, with no text added.
base::Result<void> restrict(const std::filesystem::path& path);

// Creates a folder with any missing parents (0777 before the file-creation mask); one that
// exists is fine. A failure is the system's error, with no text added.
base::Result<void> make_folders(const std::filesystem::path& path);

// Removes the file at `path` when it is a socket. Anything else there, a regular file the user
// named by mistake included, stays; so does a socket that cannot be removed. Never fails.
void remove_socket_file(const std::filesystem::path& path);

}  // namespace orbrandd
