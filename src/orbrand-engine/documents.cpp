// Safe names, free names and writing into a bot's folder without ever replacing a file.

#include "orbrand_engine/documents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fd.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "orbrand_connectors/attachment.hpp"
#include "orbrand_ipc/names.hpp"

namespace orbrand_engine::documents {

namespace {

namespace fs = std::filesystem;

// (stem, ".ext") of a name split at its last "."; no ending without a ".".
std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// The n-th name tried for a new file: the name itself, then "{stem} 2{.ext}" and on.
std::string numbered(std::string_view name, unsigned n) {
  if (n < 2) return std::string(name);
  const auto [stem, ending] = split_name(name);
  return std::string(stem) + " " + std::to_string(n) + std::string(ending);
}

// The folder opened once, so that every later step works inside this very folder even if a link
// is swapped in at its path.
base::Result<base::Fd> open_folder(const fs::path& folder) {
  base::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::system_error(errno);
  return fd;
}

base::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return base::system_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

// The rule is the one the watched folders' names already follow; it lives with them.
std::string plain(std::string_view text) { return orbrand_ipc::safe_file_name(text); }

std::filesystem::path free(const std::filesystem::path& folder, std::string_view name) {
  for (unsigned n = 1;; ++n) {
    auto candidate = folder / numbered(name, n);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(candidate, error))) {
      if (!error || error == std::errc::no_such_file_or_directory) return candidate;
    }
  }
}

bool stays_in(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::error_code error;
  const auto resolved_root = fs::canonical(root, error);
  if (error) return false;
  const auto resolved = fs::canonical(path, error);
  if (error) return false;
  auto inner = resolved.begin();
  for (auto outer = resolved_root.begin(); outer != resolved_root.end(); ++outer, ++inner) {
    if (inner == resolved.end() || *inner != *outer) return false;
  }
  return true;
}

std::optional<std::string> identity_of(const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

std::optional<std::filesystem::path> location_of(const base::Fd& file) {
  std::error_code error;
  auto where = fs::read_symlink("/proc/self/fd/" + std::to_string(file.get()), error);
  if (error || !where.is_absolute()) return std::nullopt;
  return where;
}

base::Result<base::Fd> open_given(const std::filesystem::path& folders, const std::filesystem::path& path,
                                  const std::optional<std::string>& identity) {
  base::Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return base::fail(errno == ELOOP ? std::string("it is now a link") : std::strerror(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return base::fail("it is no longer a file");
  if (identity && *identity != std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino))
    return base::fail("it is no longer the file that was attached");
  const auto where = location_of(file);
  if (!where || !stays_in(folders, *where)) return base::fail("it is no longer in " + folders.string());
  return file;
}

std::filesystem::path unshown(std::string_view text) {
  const char* home = std::getenv("HOME");
  if (!text.starts_with("~/") || home == nullptr || *home == '\0') return fs::path(text);
  return fs::path(home) / fs::path(text.substr(2));
}

std::string ending_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ending(name.substr(dot + 1));
  for (char& c : ending) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ending;
}

base::Result<std::string> attachment_name(std::string_view name, const std::string* save_as) {
  if (name.find('.') == std::string_view::npos || !orbrand_ipc::readable_file(name))
    return base::fail("«" + std::string(name) + "» is not a kind of file Orbrand keeps (PDF, pictures, text, XML, Excel)");
  const auto ext = ending_of(name);
  std::string result;
  if (save_as != nullptr) {
    result = plain(*save_as);
    // "Kvittering.Pdf" for a .pdf is kept as written; any other name gets the ending added.
    if (!result.empty() && ending_of(result) != ext) result += "." + ext;
  }
  if (result.empty()) result = plain(name);
  if (result.empty()) return base::fail("the name is empty");
  return result;
}

base::Result<void> write_exclusively(const std::filesystem::path& target, std::string_view bytes) {
  base::Fd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return base::system_error(errno);
  return write_all(file.get(), bytes);
}

base::Result<std::filesystem::path> write_new(const std::filesystem::path& folder, std::string_view name,
                                              std::string_view bytes) {
  auto dir = open_folder(folder);
  if (!dir) return std::move(dir).error();
  for (unsigned n = 1;; ++n) {
    auto candidate = numbered(name, n);
    base::Fd file(::openat(dir.value().get(), candidate.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) {
      if (errno == EEXIST) continue;
      return base::system_error(errno);
    }
    if (auto written = write_all(file.get(), bytes); !written) return std::move(written).error();
    return folder / candidate;
  }
}

base::Result<std::filesystem::path> make_new(const std::filesystem::path& folder, std::string_view name,
                                             const std::function<base::Result<void>(const std::filesystem::path&)>& make) {
  auto dir = open_folder(folder);
  if (!dir) return std::move(dir).error();
  const int at = dir.value().get();
  const std::string temporary = ".orbrand-" + base::Uuid::v4().to_simple() + ".part";
  // Made through the opened folder, so the file lands where the link below looks for it.
  const fs::path through = fs::path("/proc/self/fd") / std::to_string(at) / temporary;
  struct Remove {
    int at;
    const std::string& name;
    ~Remove() { ::unlinkat(at, name.c_str(), 0); }
  } remove{at, temporary};
  if (auto made = make(through); !made) return std::move(made).error();
  for (unsigned n = 1;; ++n) {
    auto candidate = numbered(name, n);
    if (::linkat(at, temporary.c_str(), at, candidate.c_str(), 0) == 0) return folder / candidate;
    if (errno != EEXIST) return base::system_error(errno);
  }
}

base::Result<std::filesystem::path> append_to(const std::filesystem::path& folder, std::string_view name,
                                              std::string_view text) {
  auto dir = open_folder(folder);
  if (!dir) return std::move(dir).error();
  const std::string file_name(name);
  base::Fd file(::openat(dir.value().get(), file_name.c_str(),
                         O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!file) {
    if (errno == ELOOP) return base::fail("«" + file_name + "» is a link, not a file in your folder");
    return base::system_error(errno);
  }
  // Without O_NONBLOCK a pipe of that name would hold the call until someone reads it.
  struct stat status {};
  if (::fstat(file.get(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) return base::fail("«" + file_name + "» is not a file in your folder");
    if (static_cast<std::size_t>(status.st_size) > content_limit)
      return base::fail("the file is too large to add to: at most 5 MB");
  }
  std::string whole(text);
  if (whole.empty() || whole.back() != '\n') whole += '\n';
  if (auto written = write_all(file.get(), whole); !written) return std::move(written).error();
  return folder / file_name;
}

}  // namespace orbrand_engine::documents
