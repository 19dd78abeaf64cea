#pragma once
// Replacing a file whole: the new content is written beside the old file and renamed over it, so a
// reader, or a process killed at any moment, finds the old file or the new one, never half of one.
//
//   auto home = TRY(base::Folder::open(home_path));
//   TRY(base::replace_file(home, "vendra.json", text));
//
// The new file is written without a name where the file system allows it (a kill while writing
// leaves nothing), and named ".<name>.<digits>.tmp" only for the instant between linking and
// renaming it, or throughout where unnamed files are not had. A writer holds its temporary file
// locked while it lives, so each write of a name first removes the temporaries of that name whose
// writer died: leftovers never pile up, and no live write loses its file to another.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/beneath.hpp"
#include "base/result.hpp"

namespace base {

struct ReplaceOptions {
  // The permission bits of a new file, before the process's umask.
  mode_t mode = 0666;
  // A replaced file keeps its own permission bits instead.
  bool keep_mode = false;
  // Whether the file and the folder's entry are on the disk before the call returns. Off for files
  // written again from the store at every use, which a crash of the machine loses nothing of: a
  // kill still leaves the old file or the new one whole.
  bool sync = true;
  // The names an older writer of this file left behind (its own temporaries), removed by the
  // sweep as its own are.
  std::function<bool(std::string_view entry)> also_leftover;
  // Runs once the new file is whole under its temporary name, just before the rename: a failure
  // stops the write there, the temporary removed and the old file as it was. Tests stand a full
  // disk, or a kill, in with it.
  std::function<Result<void>(const std::filesystem::path& temporary)> before_rename;
};

// Replaces (or makes) the file `name` directly in `folder` with `content`, every step taken from
// the folder's descriptor: a link at the name is replaced itself, never followed. The system's
// error on failure, the old file then left as it was.
Result<void> replace_file(const Folder& folder, std::string_view name, std::string_view content,
                          const ReplaceOptions& options = {});

// The same for a file the user named by its path (an export's target): links on the way and at
// the name are followed, so the file they lead to is what is replaced, as a write to the path
// would replace it.
Result<void> replace_file_at(const std::filesystem::path& path, std::string_view content,
                             const ReplaceOptions& options = {});

// Whether `entry` is a temporary file that replace_file makes for `name`.
bool temporary_of(std::string_view entry, std::string_view name);

namespace replace_detail {
// replace_file as it runs where the file system has no unnamed files: the temporary is named from
// the start. The tests hold the two side by side.
Result<void> replace_named(const Folder& folder, std::string_view name, std::string_view content,
                           const ReplaceOptions& options = {});
}  // namespace replace_detail

}  // namespace base
