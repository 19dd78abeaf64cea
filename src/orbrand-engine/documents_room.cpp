// How much of the disk beneath a bot's folder stays free before the documents tools add to it.

#include <sys/statvfs.h>

#include <string>

#include "orbrand_engine/documents.hpp"

namespace orbrand_engine::documents {

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  if (bytes >= 1024 * MiB && bytes % (1024 * MiB) == 0) return std::to_string(bytes / (1024 * MiB)) + " GB";
  if (bytes >= MiB && bytes % MiB == 0) return std::to_string(bytes / MiB) + " MB";
  return std::to_string(bytes) + " bytes";
}

base::Result<void> room_for(int bot_folder, std::uint64_t more, const KeepFree& keep_free) {
  // What the user keeps in the folder is theirs and never counted: only what every writer of the
  // disk shares is.
  struct statvfs disk {};
  if (::fstatvfs(bot_folder, &disk) != 0) return {};
  const auto free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  if (free < more || free - more < keep_free.bytes)
    return base::fail("the disk is nearly full: saving this would leave less than " + size_text(keep_free.bytes) +
                      " free; ask the user to make room");
  // A file system without a fixed table of files (f_files 0) never runs out of them.
  const auto files = static_cast<std::uint64_t>(disk.f_favail);
  if (disk.f_files != 0 && files <= keep_free.files)
    return base::fail("the disk is nearly full: saving this would leave room for fewer than " +
                      std::to_string(keep_free.files) + " files; ask the user to make room");
  return {};
}

}  // namespace orbrand_engine::documents
