// How much a bot's folder may hold, and how much of the disk beneath it stays free, before the
// documents tools add to it.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/beneath.hpp"
#include "base/fd.hpp"
#include "orbrand_engine/documents.hpp"

namespace orbrand_engine::documents {

namespace {

struct Held {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};

// Adds what the open folder holds to `held`, and with `deeper` what the folders in it hold (links
// are counted, never followed). Stops as soon as either bound is passed.
void count(int folder, bool deeper, const FolderBounds& bounds, Held& held) {
  (void)base::each_entry(folder, [&](std::string_view listed, unsigned char) {
    if (++held.entries > bounds.entries) return false;
    const std::string name(listed);
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (S_ISREG(status.st_mode)) held.bytes += static_cast<std::uint64_t>(status.st_size);
    if (held.bytes > bounds.bytes) return false;
    if (deeper && S_ISDIR(status.st_mode)) {
      const base::Fd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (inner) count(inner.get(), false, bounds, held);
      if (held.entries > bounds.entries || held.bytes > bounds.bytes) return false;
    }
    return true;
  });
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  if (bytes >= 1024 * MiB && bytes % (1024 * MiB) == 0) return std::to_string(bytes / (1024 * MiB)) + " GB";
  if (bytes >= MiB && bytes % MiB == 0) return std::to_string(bytes / MiB) + " MB";
  return std::to_string(bytes) + " bytes";
}

base::Result<void> room_for(int bot_folder, std::uint64_t more, const FolderBounds& bounds) {
  Held held;
  // The tools write into the bot's folder and one level of folders in it; what the user keeps
  // deeper is theirs.
  count(bot_folder, true, bounds, held);
  if (held.entries >= bounds.entries)
    return base::fail("your folder is full: it already holds " + std::to_string(bounds.entries) +
                      " files and folders, as many as a bot's folder may; ask the user to move or delete some");
  if (held.bytes + more > bounds.bytes)
    return base::fail("your folder is full: with this its files would take more than " + size_text(bounds.bytes) +
                      ", the most a bot's folder may hold; ask the user to move or delete some");
  struct statvfs disk {};
  if (::fstatvfs(bot_folder, &disk) == 0) {
    const auto free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    if (free < more || free - more < bounds.keep_free)
      return base::fail("the disk is nearly full: saving this would leave less than " + size_text(bounds.keep_free) +
                        " free; ask the user to make room");
  }
  return {};
}

}  // namespace orbrand_engine::documents
