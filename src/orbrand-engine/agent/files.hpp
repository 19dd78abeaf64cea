#pragma once
// What the agent code asks of the file system: one path's kind, a small file's content, and the
// folders and files a launch writes into folders its agent may change.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/beneath.hpp"
#include "base/result.hpp"

namespace orbrand_engine::agent::detail {

// A regular file, symbolic links followed; a folder, a named pipe or a dangling link is not.
inline bool regular_file(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The whole of a small regular file; none for anything else or anything larger than `limit`.
// Opened without waiting, so a named pipe in its place cannot hold the caller.
std::optional<std::string> small_file(const std::filesystem::path& path, std::size_t limit);

// Makes the folder, which lies beneath `root` (the daemon's home), with every missing part, each
// reached from `root`'s descriptor and none a link: an agent may plant links in its own folders,
// and the daemon must not follow one out of them. Fails with "creating " and the path.
base::Result<base::Folder> make_folder(const std::filesystem::path& root, const std::filesystem::path& folder);

// The folder `relative` beneath `own`, a folder of the daemon's that an agent may change (a bot's
// folder, a family's agent folder), made with every missing part (with `mode`). Whatever the agent
// left there is mended rather than refused for good: a part that is no folder (a link, a file) is
// removed itself, never followed, and made again, and a folder whose owner may no longer enter it
// gets its owner's rights back; each mend is logged. Fails with "creating " and the path.
base::Result<base::Folder> mend_folder(const base::Folder& own, const std::filesystem::path& relative,
                                       mode_t mode = 0777);

// The folder `name` directly in `within`, made (with `mode`) when missing, for a folder whose own
// place no agent reaches but whose rights one may change (a bot's folder, a family's agent folder,
// each mounted into the sandbox as a whole): those rights are mended as mend_folder does; anything
// else in its way is refused.
base::Result<base::Folder> own_folder(const base::Folder& within, const std::string& name, mode_t mode = 0777);

// Replaces the file `name` in the folder with `content` as a whole: written to a new file beside
// it (never through a link an agent planted) and renamed over it, so a reader sees the old file or
// the new one and a failure leaves no half-written file. The system's error on failure. Only what
// is written anew at every launch goes without waiting for the disk; what a sign-in leaves is kept
// with `sync`.
base::Result<void> replace_file(const base::Folder& folder, std::string_view name, std::string_view content,
                                bool sync = false);

// Makes way for the file `name` in a folder an agent may change: a folder the agent left there is
// moved aside within it, under a hidden name, and logged (never emptied: what is in it is the
// agent's). Anything else at the name a replace or an unlink takes away itself. The system's error
// when it cannot be moved.
base::Result<void> clear_way(const base::Folder& own, std::string_view name);

}  // namespace orbrand_engine::agent::detail
