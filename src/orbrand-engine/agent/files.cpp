// Reading small files and writing the files of a launch.

#include "agent/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

namespace orbrand_engine::agent::detail {

namespace fs = std::filesystem;

std::optional<std::string> small_file(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> content;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    content.emplace();
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 || content->size() + static_cast<std::size_t>(got) > limit) {
        content.reset();
        break;
      }
      if (got == 0) break;
      content->append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return content;
}

base::Result<void> make_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (!error) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
      error.assign(errno, std::generic_category());
    } else if (S_ISLNK(status.st_mode)) {
      return base::fail("a symbolic link stands there").context("creating " + folder.string());
    } else if (!S_ISDIR(status.st_mode)) {
      error = std::make_error_code(std::errc::not_a_directory);
    }
  }
  if (error) return base::fail(error.message()).context("creating " + folder.string());
  return {};
}

namespace {

// A name no other writer picks: the process, a counter and a random part.
std::string temporary_name(const fs::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return "." + path.filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(++counter) + "." +
         std::to_string(random() & 0xffffff) + ".tmp";
}

base::Error system_error(int code) { return base::fail(std::strerror(code)); }

}  // namespace

base::Result<void> replace_file(const fs::path& path, std::string_view content) {
  const fs::path temporary = path.parent_path() / temporary_name(path);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return system_error(errno);
  int code = 0;
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      code = errno;
      break;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0 && code == 0) code = errno;
  // rename replaces a link at `path` itself, never the file it points to.
  if (code == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(temporary.c_str());
    return system_error(code);
  }
  return {};
}

}  // namespace orbrand_engine::agent::detail
