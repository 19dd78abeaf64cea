// Resolving paths beneath a folder's descriptor, and names that fit in a folder.

#include "base/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cerrno>
#include <vector>

#include "base/utf8.hpp"

namespace base {

namespace fs = std::filesystem;

std::string fitted_name(std::string_view prefix, std::string_view name, std::string_view suffix) {
  std::string_view stem = name;
  std::string_view ending;
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) {
    stem = name.substr(0, dot);
    ending = name.substr(dot);
  }
  if (prefix.size() + suffix.size() + ending.size() >= longest_name) {
    stem = name;
    ending = {};
  }
  const std::size_t fixed = prefix.size() + suffix.size() + ending.size();
  std::string out(prefix);
  out.append(utf8::cut(stem, fixed >= longest_name ? 0 : longest_name - fixed)).append(suffix).append(ending);
  return std::string(utf8::cut(out, longest_name));
}

namespace {

// The failure for the system's code, with errno set to it, whatever making the text did to it.
Error failure(int code) {
  Error error = code == ELOOP   ? fail(std::string(link_in_the_way))
                : code == EXDEV ? fail(std::string(out_of_the_folder))
                                : system_error(code);
  errno = code;
  return error;
}

// The parts of a relative path, "." and empty ones dropped; none when it is absolute or climbs.
bool parts_of(const fs::path& relative, std::vector<std::string>& parts) {
  if (relative.is_absolute()) return false;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    parts.push_back(part.native());
  }
  return true;
}

bool is_link(int folder, const std::string& name) {
  struct stat status {};
  return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

bool creates(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// The descriptor, or minus the errno.
int by_parts(int folder, const fs::path& relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!parts_of(relative, parts)) return -EXDEV;
  if (parts.empty()) parts.emplace_back(".");
  Fd held;
  int at = folder;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return is_link(at, parts[i]) ? -ELOOP : -errno;
    held = std::move(next);
    at = held.get();
  }
  const std::string& last = parts.back();
  Fd file(::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | ((flags & O_PATH) != 0 ? 0 : O_NOCTTY),
                   creates(flags) ? mode : 0));
  if (!file) {
    const int code = errno;
    return code != EEXIST && is_link(at, last) ? -ELOOP : -code;
  }
  if ((flags & O_PATH) != 0) {
    struct stat status {};
    if (::fstat(file.get(), &status) == 0 && S_ISLNK(status.st_mode)) return -ELOOP;
  }
  return file.release();
}

std::atomic<bool> without_openat2{false};

int beneath(int folder, const fs::path& relative, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!parts_of(relative, parts)) return -EXDEV;
  if (without_openat2.load(std::memory_order_relaxed)) return by_parts(folder, relative, flags, mode);
  open_how how{};
  // openat2 refuses a flag O_PATH does not take, O_NOCTTY among them.
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | ((flags & O_PATH) != 0 ? 0 : O_NOCTTY));
  how.mode = creates(flags) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* path = relative.empty() ? "." : relative.c_str();
  // EAGAIN: a rename raced the resolution and the kernel could not vouch for it; it is safe to
  // ask again, and a few times settle it.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, folder, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    const int code = errno;
    if (code == ENOSYS) {
      without_openat2.store(true, std::memory_order_relaxed);
      return by_parts(folder, relative, flags, mode);
    }
    if ((code == EINTR || code == EAGAIN) && attempt < 64) continue;
    return -code;
  }
}

Result<Fd> as_result(int fd) {
  if (fd >= 0) return Fd(fd);
  return failure(-fd);
}

}  // namespace

Result<Fd> open_beneath(int folder, const fs::path& relative, int flags, mode_t mode) {
  return as_result(beneath(folder, relative, flags, mode));
}

namespace beneath_detail {
Result<Fd> open_by_parts(int folder, const fs::path& relative, int flags, mode_t mode) {
  return as_result(by_parts(folder, relative, flags, mode));
}
}  // namespace beneath_detail

Result<Folder> Folder::open(const fs::path& path, Last last) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (last == Last::NoLink ? O_NOFOLLOW : 0)));
  if (!fd) {
    // A link to a folder meets O_DIRECTORY first and says "Not a directory".
    struct stat status {};
    const int code = errno;
    if (code == ENOTDIR && ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) return failure(ELOOP);
    return failure(code);
  }
  return Folder(std::move(fd), path);
}

namespace {

// `path` relative to `root` as written; none when it does not lie beneath it.
std::optional<fs::path> written_beneath(const fs::path& root, const fs::path& path) {
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative;
}

}  // namespace

Result<Folder> Folder::at(const fs::path& root, const fs::path& path) {
  const auto relative = written_beneath(root, path);
  if (!relative) return failure(EXDEV);
  return TRY(open(root)).folder(*relative);
}

Result<Folder> Folder::made_at(const fs::path& root, const fs::path& path, mode_t mode) {
  const auto relative = written_beneath(root, path);
  if (!relative) return failure(EXDEV);
  auto opened = open(root);
  if (!opened && errno == ENOENT) {
    // The root is the caller's to trust, as it is named: made as it stands.
    std::error_code error;
    fs::create_directories(root, error);
    if (error) return system_error(error.value());
    opened = open(root);
  }
  if (!opened) return std::move(opened).error();
  return opened->make(*relative, mode);
}

Result<Folder> Folder::folder(const fs::path& relative) const {
  Fd fd = TRY(open_beneath(fd_.get(), relative, O_RDONLY | O_DIRECTORY));
  return Folder(std::move(fd), path(relative));
}

Result<Folder> Folder::make(const fs::path& relative, mode_t mode) const {
  std::vector<std::string> parts;
  if (!parts_of(relative, parts)) return failure(EXDEV);
  Folder at = TRY(again());
  for (const auto& part : parts) {
    int opened = beneath(at.fd(), part, O_RDONLY | O_DIRECTORY, 0);
    if (opened == -ENOENT) {
      if (::mkdirat(at.fd(), part.c_str(), mode) != 0 && errno != EEXIST) return failure(errno);
      opened = beneath(at.fd(), part, O_RDONLY | O_DIRECTORY, 0);
    }
    if (opened < 0) return failure(-opened);
    at = Folder(Fd(opened), at.path_ / part);
  }
  return at;
}

Result<Fd> Folder::open(const fs::path& relative, int flags, mode_t mode) const {
  return open_beneath(fd_.get(), relative, flags, mode);
}

Result<Folder> Folder::again() const {
  Fd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy) return failure(errno);
  return Folder(std::move(copy), path_);
}

Result<std::vector<std::string>> Folder::entries() const { return entries_of(fd_.get()); }

Result<void> each_entry(int folder, const std::function<bool(std::string_view name, unsigned char type)>& each) {
  Fd listing(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  DIR* stream = listing ? ::fdopendir(listing.get()) : nullptr;
  if (stream == nullptr) return system_error(errno);
  (void)listing.release();  // the stream owns it now
  // A duplicate shares the folder's reading position: a listing before this one left it at the end.
  ::rewinddir(stream);
  errno = 0;
  bool stopped = false;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && !each(name, entry->d_type)) {
      stopped = true;  // whatever errno the call left is its own
      break;
    }
    errno = 0;
  }
  const int code = stopped ? 0 : errno;
  ::closedir(stream);
  if (code == 0) return {};
  errno = code;
  return system_error(code);
}

Result<std::vector<std::string>> entries_of(int folder) {
  std::vector<std::string> names;
  TRY(each_entry(folder, [&](std::string_view name, unsigned char) {
    names.emplace_back(name);
    return true;
  }));
  return names;
}

Result<fs::path> Folder::location() const {
  std::error_code error;
  fs::path where = fs::read_symlink("/proc/self/fd/" + std::to_string(fd_.get()), error);
  if (error) return system_error(error.value());
  if (!where.is_absolute() || where.native().ends_with(" (deleted)")) return fail("the folder is no longer there");
  return where;
}

fs::path Folder::through(std::string_view name) const {
  return fs::path("/proc/self/fd") / std::to_string(fd_.get()) / fs::path(name);
}

}  // namespace base
