/*
 * Small filesystem steps for folders and a socket path: the folder calls return the system's error
 * text, the socket removal reports nothing.
 */
#include "orbrandd/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace orbrandd {

base::Result<void> restrict(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0700) != 0) return base::fail(std::strerror(errno));
  return {};
}

base::Result<void> make_folders(const std::filesystem::path& path) {
  std::error_code error;
  // Folders that already exist are no error.
  std::filesystem::create_directories(path, error);
  if (error) return base::fail(error.message());
  return {};
}

void remove_socket_file(const std::filesystem::path& path) {
  struct stat found {};
  // `lstat` does not follow links, so a symlink to a socket stays, as does a regular file.
  if (::lstat(path.c_str(), &found) != 0 || !S_ISSOCK(found.st_mode)) return;
  ::unlink(path.c_str());
}

}  // namespace orbrandd
