// Replacing a file whole through a temporary beside it, and sweeping the temporaries of dead writers.

#include "base/replace_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "base/utf8.hpp"

namespace base {

namespace {

constexpr std::string_view ending = ".tmp";
constexpr std::size_t random_digits = 16;

// ".<name>." with the name cut where the whole temporary name would be too long.
std::string prefix_of(std::string_view name) {
  const std::size_t room = longest_name - 2 - random_digits - ending.size();
  std::string prefix = ".";
  prefix.append(utf8::cut(name, room)).push_back('.');
  return prefix;
}

std::string temporary_name(std::string_view name) {
  // Seeded per thread; a forked child that repeats its parent's names meets EEXIST and draws again.
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = prefix_of(name);
  std::uint64_t drawn = random();
  for (std::size_t i = 0; i < random_digits; ++i, drawn >>= 4) out.push_back(digits[drawn & 0xf]);
  out.append(ending);
  return out;
}

bool lower_hex_or_dot(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.'; }

Error failed(int code) {
  errno = code;
  return system_error(code);
}

// Removes what a dead writer of `name` left: a temporary whose lock can be taken has no writer
// any more (a live one holds it from before its name exists to after the rename). What cannot be
// opened, or is no plain file, is left alone.
void sweep(const Folder& folder, std::string_view name, const ReplaceOptions& options) {
  std::vector<std::string> found;
  (void)each_entry(folder.fd(), [&](std::string_view entry, unsigned char type) {
    if ((type == DT_REG || type == DT_UNKNOWN) &&
        (temporary_of(entry, name) || (options.also_leftover && options.also_leftover(entry))))
      found.emplace_back(entry);
    return true;
  });
  for (const auto& entry : found) {
    auto file = open_beneath(folder.fd(), entry, O_RDONLY | O_NONBLOCK);
    struct stat opened {}, named {};
    if (!file || ::fstat(file->get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the file that was locked: a writer that finished has renamed it away by now.
    if (::fstatat(folder.fd(), entry.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == opened.st_ino &&
        named.st_dev == opened.st_dev)
      ::unlinkat(folder.fd(), entry.c_str(), 0);
  }
}

Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return failed(errno);
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// The content in the open file, with the mode it is to have, on the disk when asked.
Result<void> fill(const Folder& folder, const std::string& target, int fd, std::string_view content,
                  const ReplaceOptions& options) {
  struct stat old {};
  if (options.keep_mode && ::fstatat(folder.fd(), target.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0)
    return failed(errno);
  TRY(write_all(fd, content));
  if (options.sync && ::fsync(fd) != 0) return failed(errno);
  return {};
}

// The file under its temporary name renamed over the target; the temporary removed on failure.
// False when the temporary was gone: a sweep took it before this writer held its lock (only a
// named temporary is ever unlocked while its writer lives), and the caller writes again.
Result<bool> put_in_place(const Folder& folder, const std::string& temporary, const std::string& target,
                          const ReplaceOptions& options) {
  if (options.before_rename) {
    if (auto stopped = options.before_rename(folder.path(temporary)); !stopped) {
      ::unlinkat(folder.fd(), temporary.c_str(), 0);
      return std::move(stopped).error();
    }
  }
  if (::renameat(folder.fd(), temporary.c_str(), folder.fd(), target.c_str()) != 0) {
    const int code = errno;
    ::unlinkat(folder.fd(), temporary.c_str(), 0);
    struct stat still {};
    if (code == ENOENT && ::fstat(folder.fd(), &still) == 0 && still.st_nlink > 0) return false;
    return failed(code);
  }
  if (options.sync) (void)::fsync(folder.fd());
  return true;
}

// How one attempt ended: done, or the reason to try the other way or again.
enum class Attempt { Done, NoUnnamed, Again };

constexpr int attempts = 8;

// A temporary named from the start, locked at once.
Result<Attempt> named_once(const Folder& folder, const std::string& target, std::string_view content,
                           const ReplaceOptions& options) {
  const std::string temporary = temporary_name(target);
  auto file = open_beneath(folder.fd(), temporary, O_WRONLY | O_CREAT | O_EXCL, options.mode);
  if (!file) {
    if (errno == EEXIST) return Attempt::Again;
    return std::move(file).error();
  }
  if (::flock(file->get(), LOCK_EX) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) {
    const int code = errno;
    ::unlinkat(folder.fd(), temporary.c_str(), 0);
    return failed(code);
  }
  if (auto filled = fill(folder, target, file->get(), content, options); !filled) {
    ::unlinkat(folder.fd(), temporary.c_str(), 0);
    return std::move(filled).error();
  }
  return TRY(put_in_place(folder, temporary, target, options)) ? Attempt::Done : Attempt::Again;
}

// A temporary without a name while it is written, named only to be renamed over the target.
Result<Attempt> unnamed_once(const Folder& folder, const std::string& target, std::string_view content,
                             const ReplaceOptions& options) {
  auto file = open_beneath(folder.fd(), ".", O_TMPFILE | O_WRONLY, options.mode);
  if (!file) {
    // Kernels without O_TMPFILE read it as O_DIRECTORY and answer EISDIR; file systems without
    // it answer EOPNOTSUPP.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return Attempt::NoUnnamed;
    return std::move(file).error();
  }
  // Locked before it has a name, so no sweep ever takes it from a live writer.
  if (::flock(file->get(), LOCK_EX) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) return failed(errno);
  TRY(fill(folder, target, file->get(), content, options));
  const std::string through = "/proc/self/fd/" + std::to_string(file->get());
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::string temporary = temporary_name(target);
    int linked = ::linkat(AT_FDCWD, through.c_str(), folder.fd(), temporary.c_str(), AT_SYMLINK_FOLLOW);
    // Without /proc the file can be linked by its descriptor only with the right to.
    if (linked != 0 && errno == ENOENT)
      linked = ::linkat(file->get(), "", folder.fd(), temporary.c_str(), AT_EMPTY_PATH);
    if (linked != 0) {
      if (errno == EEXIST) continue;
      if (errno == ENOENT || errno == EPERM || errno == EOPNOTSUPP) return Attempt::NoUnnamed;
      return failed(errno);
    }
    return TRY(put_in_place(folder, temporary, target, options)) ? Attempt::Done : Attempt::Again;
  }
  return failed(EEXIST);
}

Result<void> replace(const Folder& folder, std::string_view name, std::string_view content,
                     const ReplaceOptions& options, bool unnamed) {
  const std::string target(name);
  sweep(folder, target, options);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const Attempt done = unnamed ? TRY(unnamed_once(folder, target, content, options))
                                 : TRY(named_once(folder, target, content, options));
    if (done == Attempt::Done) return {};
    if (done == Attempt::NoUnnamed) unnamed = false;
  }
  return failed(EEXIST);
}

}  // namespace

bool temporary_of(std::string_view entry, std::string_view name) {
  const std::string prefix = prefix_of(name);
  if (entry.size() <= prefix.size() + ending.size() || !entry.starts_with(prefix) || !entry.ends_with(ending))
    return false;
  // Random hexadecimal digits; an earlier build's temporaries held decimal numbers and dots.
  const std::string_view middle = entry.substr(prefix.size(), entry.size() - prefix.size() - ending.size());
  for (const char c : middle)
    if (!lower_hex_or_dot(c)) return false;
  return middle.front() != '.' && middle.back() != '.';
}

Result<void> replace_file(const Folder& folder, std::string_view name, std::string_view content,
                          const ReplaceOptions& options) {
  return replace(folder, name, content, options, true);
}

Result<void> replace_file_at(const std::filesystem::path& path, std::string_view content,
                             const ReplaceOptions& options) {
  std::error_code error;
  std::filesystem::path target = std::filesystem::weakly_canonical(path, error);
  if (error || target.filename().empty()) target = path;
  const auto folder = TRY(Folder::open(target.has_parent_path() ? target.parent_path() : "."));
  return replace_file(folder, target.filename().native(), content, options);
}

namespace replace_detail {
Result<void> replace_named(const Folder& folder, std::string_view name, std::string_view content,
                           const ReplaceOptions& options) {
  return replace(folder, name, content, options, false);
}
}  // namespace replace_detail

}  // namespace base
