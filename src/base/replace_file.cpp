// Replacing a file whole through a temporary beside it, and sweeping the temporaries of dead writers.

#include "base/replace_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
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
void sweep(const Folder& folder, std::string_view name,
           const std::function<bool(std::string_view entry)>& also_leftover = {}) {
  std::vector<std::string> found;
  (void)each_entry(folder.fd(), [&](std::string_view entry, unsigned char type) {
    if ((type == DT_REG || type == DT_UNKNOWN) &&
        (temporary_of(entry, name) || (also_leftover && also_leftover(entry))))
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

// How one attempt ended: done, or the reason to try the other way or again.
enum class Attempt { Done, NoUnnamed, Again };

constexpr int attempts = 8;

// A file without a name in the folder, locked, so no sweep ever takes it from a live writer once
// it has one; none where the system has no unnamed files.
Result<std::optional<Fd>> open_unnamed(const Folder& folder, mode_t mode) {
  auto file = open_beneath(folder.fd(), ".", O_TMPFILE | O_RDWR, mode);
  if (!file) {
    // Kernels without O_TMPFILE read it as O_DIRECTORY and answer EISDIR; file systems without
    // it answer EOPNOTSUPP.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::optional<Fd>();
    return std::move(file).error();
  }
  if (::flock(file->get(), LOCK_EX) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) return failed(errno);
  return std::optional<Fd>(std::move(file).value());
}

// The unnamed file given the name `name` in the folder: 0, or the system's error (EEXIST when
// the name is taken; what is there is never replaced).
int link_unnamed(int fd, const Folder& folder, const std::string& name) {
  const std::string through = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, through.c_str(), folder.fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  // Without /proc the file can be linked by its descriptor only with the right to.
  if (errno == ENOENT && ::linkat(fd, "", folder.fd(), name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

// A temporary named from the start, locked at once; none when the name was taken.
Result<std::optional<Fd>> open_named(const Folder& folder, const std::string& temporary, mode_t mode) {
  auto file = open_beneath(folder.fd(), temporary, O_RDWR | O_CREAT | O_EXCL, mode);
  if (!file) {
    if (errno == EEXIST) return std::optional<Fd>();
    return std::move(file).error();
  }
  if (::flock(file->get(), LOCK_EX) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) {
    const int code = errno;
    ::unlinkat(folder.fd(), temporary.c_str(), 0);
    return failed(code);
  }
  return std::optional<Fd>(std::move(file).value());
}

// An unnamed file that cannot be linked: written again, named from the start.
bool cannot_link(int error) { return error == ENOENT || error == EPERM || error == EOPNOTSUPP; }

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

// A temporary named from the start, locked at once.
Result<Attempt> named_once(const Folder& folder, const std::string& target, std::string_view content,
                           const ReplaceOptions& options) {
  const std::string temporary = temporary_name(target);
  auto file = TRY(open_named(folder, temporary, options.mode));
  if (!file) return Attempt::Again;
  if (auto filled = fill(folder, target, file->get(), content, options); !filled) {
    ::unlinkat(folder.fd(), temporary.c_str(), 0);
    return std::move(filled).error();
  }
  return TRY(put_in_place(folder, temporary, target, options)) ? Attempt::Done : Attempt::Again;
}

// A temporary without a name while it is written, named only to be renamed over the target.
Result<Attempt> unnamed_once(const Folder& folder, const std::string& target, std::string_view content,
                             const ReplaceOptions& options) {
  auto file = TRY(open_unnamed(folder, options.mode));
  if (!file) return Attempt::NoUnnamed;
  TRY(fill(folder, target, file->get(), content, options));
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::string temporary = temporary_name(target);
    const int linked = link_unnamed(file->get(), folder, temporary);
    if (linked == EEXIST) continue;
    if (cannot_link(linked)) return Attempt::NoUnnamed;
    if (linked != 0) return failed(linked);
    return TRY(put_in_place(folder, temporary, target, options)) ? Attempt::Done : Attempt::Again;
  }
  return failed(EEXIST);
}

Result<void> replace(const Folder& folder, std::string_view name, std::string_view content,
                     const ReplaceOptions& options, bool unnamed) {
  const std::string target(name);
  sweep(folder, target, options.also_leftover);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const Attempt done = unnamed ? TRY(unnamed_once(folder, target, content, options))
                                 : TRY(named_once(folder, target, content, options));
    if (done == Attempt::Done) return {};
    if (done == Attempt::NoUnnamed) unnamed = false;
  }
  return failed(EEXIST);
}

// A new file whole and on the disk, the step before it is named.
Result<void> fill_new(int fd, const NewFill& fill, const NewFileOptions& options) {
  TRY(fill(fd));
  if (options.sync && ::fsync(fd) != 0) return failed(errno);
  if (options.before_link) TRY(options.before_link());
  return {};
}

// The unnamed file, written and then linked to the first free name.
Result<Attempt> new_unnamed(const Folder& folder, const NewNames& names, const NewFill& fill,
                            const NewFileOptions& options, NewFile& made) {
  auto file = TRY(open_unnamed(folder, options.mode));
  if (!file) return Attempt::NoUnnamed;
  TRY(fill_new(file->get(), fill, options));
  for (unsigned number = 1;; ++number) {
    std::string name = names(number);
    if (name.empty()) return failed(EEXIST);
    const int linked = link_unnamed(file->get(), folder, name);
    if (linked == EEXIST) continue;
    if (cannot_link(linked)) return Attempt::NoUnnamed;
    if (linked != 0) return failed(linked);
    if (options.sync) (void)::fsync(folder.fd());
    made = NewFile{std::move(name), std::move(*file)};
    return Attempt::Done;
  }
}

// The file named as a temporary from the start, given its name by a second link (or, where the
// file system has no links, a rename that replaces nothing), then its temporary name removed. A
// kill before that leaves the temporary, which the next write of the first name sweeps.
Result<Attempt> new_named(const Folder& folder, const NewNames& names, const NewFill& fill,
                          const NewFileOptions& options, NewFile& made) {
  const std::string first = names(1);
  const std::string temporary = temporary_name(first);
  auto file = TRY(open_named(folder, temporary, options.mode));
  if (!file) return Attempt::Again;
  bool named = false;
  const auto drop = [&](int code) -> Error {
    if (!named) ::unlinkat(folder.fd(), temporary.c_str(), 0);
    return failed(code);
  };
  if (auto filled = fill_new(file->get(), fill, options); !filled) {
    ::unlinkat(folder.fd(), temporary.c_str(), 0);
    return std::move(filled).error();
  }
  for (unsigned number = 1;; ++number) {
    std::string name = number == 1 ? first : names(number);
    if (name.empty()) return drop(EEXIST);
    int code = ::linkat(folder.fd(), temporary.c_str(), folder.fd(), name.c_str(), 0) == 0 ? 0 : errno;
    if (code == EPERM || code == EOPNOTSUPP || code == EMLINK) {
      code = ::renameat2(folder.fd(), temporary.c_str(), folder.fd(), name.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
      named = code == 0;
    }
    if (code == EEXIST) continue;
    if (code == ENOENT) {
      // The temporary was swept before this writer held its lock: written again, unless the
      // folder itself is gone.
      struct stat still {};
      if (::fstat(folder.fd(), &still) == 0 && still.st_nlink > 0) return Attempt::Again;
    }
    if (code != 0) return drop(code);
    if (!named) ::unlinkat(folder.fd(), temporary.c_str(), 0);
    if (options.sync) (void)::fsync(folder.fd());
    made = NewFile{std::move(name), std::move(*file)};
    return Attempt::Done;
  }
}

Result<NewFile> make_new(const Folder& folder, const NewNames& names, const NewFill& fill,
                         const NewFileOptions& options, bool unnamed) {
  NewFile made;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (!unnamed && attempt == 0) sweep(folder, names(1));
    const Attempt done = unnamed ? TRY(new_unnamed(folder, names, fill, options, made))
                                 : TRY(new_named(folder, names, fill, options, made));
    if (done == Attempt::Done) return made;
    if (done == Attempt::NoUnnamed) {
      unnamed = false;
      sweep(folder, names(1));
    }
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

Result<NewFile> write_new_file(const Folder& folder, const NewNames& names, const NewFill& fill,
                               const NewFileOptions& options) {
  return make_new(folder, names, fill, options, true);
}

Result<void> write_new_file(const Folder& folder, std::string_view name, std::string_view content,
                            const NewFileOptions& options) {
  const std::string only(name);
  TRY(write_new_file(
      folder, [&](unsigned number) { return number == 1 ? only : std::string(); },
      [&](int fd) { return write_all(fd, content); }, options));
  return {};
}

namespace replace_detail {
Result<NewFile> write_new_named(const Folder& folder, const NewNames& names, const NewFill& fill,
                                const NewFileOptions& options) {
  return make_new(folder, names, fill, options, false);
}

Result<void> replace_named(const Folder& folder, std::string_view name, std::string_view content,
                           const ReplaceOptions& options) {
  return replace(folder, name, content, options, false);
}
}  // namespace replace_detail

}  // namespace base
