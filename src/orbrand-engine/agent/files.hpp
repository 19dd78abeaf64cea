#pragma once
// What the agent code asks of the file system about one path.

#include <sys/stat.h>

#include <filesystem>

namespace orbrand_engine::agent::detail {

// A regular file, symbolic links followed; a folder, a named pipe or a dangling link is not.
inline bool regular_file(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace orbrand_engine::agent::detail
