// Reading small files and writing the files of a launch.

#include "agent/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "agent/log.hpp"
#include "base/replace_file.hpp"

namespace orbrand_engine::agent::detail {

namespace fs = std::filesystem;

// Reads small files whole, and makes, mends and fills the folders a launch writes into. Inside a
// base::Folder, names are looked up from its descriptor and checked without following links,
// because an agent may have changed what stands there. own_folder and mend_folder both give an
// owner's lost rights back, but only mend_folder removes what is no folder. A caller that may find
// a folder at a file's name calls clear_way before replace_file.
std::optional<std::string> small_file(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> content;
  struct stat status {};
  // Asked of the open descriptor, not the path, so what is checked is what is read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    // From here an empty file gives an empty string, not none.
    content.emplace();
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // The sign is tested first, as the cast would turn -1 into a huge size. Counting the bytes
      // read also catches a file that grows meanwhile; one of exactly `limit` bytes still passes.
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

namespace {

// A folder whose owner may no longer enter or change it gets its owner's rights back.
base::Result<void> give_rights_back(const base::Folder& at, const std::string& name, const struct stat& status) {
  // Mode 0555 lacks the owner's write bit and becomes 0755 below, the other bits kept; 0700 is
  // left alone, as is another user's folder.
  if ((status.st_mode & S_IRWXU) == S_IRWXU || status.st_uid != ::geteuid()) return {};
  // Never through a link put there since (the system refuses a link's rights); one gone
  // meanwhile is made below.
  if (::fchmodat(at.fd(), name.c_str(), (status.st_mode | S_IRWXU) & 07777, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno != ENOENT && errno != EOPNOTSUPP)
    return base::fail(std::strerror(errno));
  log()->warn("the folder {} had its owner's rights taken away: they were given back", at.path(name).string());
  return {};
}

}  // namespace

base::Result<base::Folder> own_folder(const base::Folder& within, const std::string& name, mode_t mode) {
  struct stat status {};
  // A missing name or a link fails this test and is left to `make`.
  if (::fstatat(within.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode))
    TRY(give_rights_back(within, name, status).context("creating " + within.path(name).string()));
  return within.make(name, mode).context("creating " + within.path(name).string());
}

base::Result<base::Folder> mend_folder(const base::Folder& own, const fs::path& relative, mode_t mode) {
  const fs::path whole = own.path(relative);
  auto failed = [&](int code) { return base::fail(std::strerror(code)).context("creating " + whole.string()); };
  // A second handle, because `at` moves down one part at a time while `own` stays the caller's.
  base::Folder at = TRY(own.again().context("creating " + whole.string()));
  for (const auto& part : relative) {
    const std::string name = part.native();
    // A trailing slash yields an empty last part: "a/b/" is walked as "a", "b" and "".
    if (name.empty() || name == ".") continue;
    // Going up could leave `own`, so it is refused rather than resolved.
    if (name == "..") return failed(EXDEV);
    struct stat status {};
    if (::fstatat(at.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      // A link to a folder does not count as one here, since the status is the link's own; it is
      // unlinked below.
      if (S_ISDIR(status.st_mode)) {
        TRY(give_rights_back(at, name, status).context("creating " + whole.string()));
      } else {
        // Gone meanwhile, or a folder by now (the agent is still at it), is no failure: the folder
        // is made below, or what stands there by then is refused.
        if (::unlinkat(at.fd(), name.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) return failed(errno);
        log()->warn("{} stood where the folder {} belongs: it was removed and the folder made again",
                    S_ISLNK(status.st_mode) ? "a link" : S_ISREG(status.st_mode) ? "a file" : "something else",
                    at.path(name).string());
      }
    }
    // The next part is looked up in this folder's descriptor, so swapping an earlier part for a
    // link does not redirect it.
    at = TRY(at.make(name, mode).context("creating " + whole.string()));
  }
  return at;
}

namespace {

// A name no other writer picks: the process, a counter and a random part.
std::string aside_name(std::string_view name) {
  // The counter is shared by all threads, while each thread has its own random generator, which
  // therefore needs no lock.
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return "." + std::string(name) + "." + std::to_string(::getpid()) + "." + std::to_string(++counter) + "." +
         std::to_string(random() & 0xffffff) + ".tmp";
}

base::Error system_error(int code) { return base::fail(std::strerror(code)); }

}  // namespace

base::Result<void> replace_file(const base::Folder& folder, std::string_view name, std::string_view content,
                                bool sync) {
  base::ReplaceOptions options;
  options.mode = 0600;
  options.sync = sync;
  return base::replace_file(folder, name, content, options);
}

base::Result<void> clear_way(const base::Folder& own, std::string_view name) {
  const std::string target(name);
  struct stat status {};
  // Nothing at the name, or anything but a folder, counts as a clear way.
  if (::fstatat(own.fd(), target.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) return {};
  const std::string aside = aside_name(target + ".in-the-way");
  // Renamed within the same folder, so the contents move along untouched.
  if (::renameat(own.fd(), target.c_str(), own.fd(), aside.c_str()) != 0)
    return system_error(errno).context("moving " + own.path(target).string() + " aside");
  log()->warn("a folder stood where the file {} belongs: it was moved aside to {}", own.path(target).string(),
              own.path(aside).string());
  return {};
}

}  // namespace orbrand_engine::agent::detail
