#pragma once
// What the agent code asks of the file system: one path's kind, a small file's content, and the
// folders and files a launch writes into folders its agent may change.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/beneath.hpp"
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

// Makes the folder, which lies beneath `root` (the daemon's home), with every missing part, each
// reached from `root`'s descriptor and none a link: an agent may plant links in its own folders,
// and the daemon must not follow one out of them. Fails with "creating " and the path.
base::Result<base::Folder> make_folder(const std::filesystem::path& root, const std::filesystem::path& folder);

// make_folder for each, in order; the first failure ends it.
base::Result<void> make_folders(const std::filesystem::path& root,
                                std::initializer_list<std::filesystem::path> folders);

// Replaces the file `name` in the folder with `content` as a whole: written to a new file beside
// it (never through a link an agent planted) and renamed over it, so a reader sees the old file or
// the new one and a failure leaves no half-written file. The system's error on failure.
base::Result<void> replace_file(const base::Folder& folder, std::string_view name, std::string_view content);

}  // namespace orbrand_engine::agent::detail
