#pragma once
// What the agent code asks of the file system: one path's kind, a small file's content, and the
// folders and files a launch writes into folders its agent may change.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orbrand_engine::agent::detail {

// A regular file, symbolic links followed; a folder, a named pipe or a dangling link is not.
inline bool regular_file(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The whole of a small regular file; none for anything else or anything larger than `limit`.
// Opened without waiting, so a named pipe in its place cannot hold the caller.
std::optional<std::string> small_file(const std::filesystem::path& path, std::size_t limit);

// Makes the folder with every missing parent (an existing one is no error) and then insists that
// it is a real folder, not a symbolic link: an agent may plant links in its own folder, and the
// daemon must not follow one out of it. Fails with "creating " and the path.
base::Result<void> make_folder(const std::filesystem::path& folder);

// Replaces `path` with `content` as a whole: written to a new file beside it (never through a
// link an agent planted) and renamed over it, so a reader sees the old file or the new one and a
// failure leaves no half-written file. The system's error on failure.
base::Result<void> replace_file(const std::filesystem::path& path, std::string_view content);

}  // namespace orbrand_engine::agent::detail
