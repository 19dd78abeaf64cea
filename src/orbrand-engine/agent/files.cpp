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

base::Result<base::Folder> make_folder(const fs::path& root, const fs::path& folder) {
  return base::Folder::made_at(root, folder).context("creating " + folder.string());
}

base::Result<void> make_folders(const fs::path& root, std::initializer_list<fs::path> folders) {
  for (const auto& folder : folders) TRY(make_folder(root, folder));
  return {};
}

namespace {

// A name no other writer picks: the process, a counter and a random part.
std::string temporary_name(std::string_view name) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return "." + std::string(name) + "." + std::to_string(::getpid()) + "." + std::to_string(++counter) + "." +
         std::to_string(random() & 0xffffff) + ".tmp";
}

base::Error system_error(int code) { return base::fail(std::strerror(code)); }

}  // namespace

base::Result<void> replace_file(const base::Folder& folder, std::string_view name, std::string_view content) {
  const std::string temporary = temporary_name(name);
  auto file = folder.open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return std::move(file).error();
  int code = 0;
  while (!content.empty()) {
    const ssize_t written = ::write(file->get(), content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      code = errno;
      break;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(file->release()) != 0 && code == 0) code = errno;
  // renameat replaces a link at the name itself, never the file it points to.
  const std::string target(name);
  if (code == 0 && ::renameat(folder.fd(), temporary.c_str(), folder.fd(), target.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlinkat(folder.fd(), temporary.c_str(), 0);
    return system_error(code);
  }
  return {};
}

}  // namespace orbrand_engine::agent::detail
