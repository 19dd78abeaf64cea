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
//
// Its companion, write_new_file, writes a file that is to be new: whole and on the disk before it
// has any name, then linked to its name, which fails when the name is taken instead of replacing
// what is there. A file under the name is always a whole one; a kill leaves no file at all.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/beneath.hpp"
#include "base/fd.hpp"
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

struct NewFileOptions {
  // The permission bits of the file, before the process's umask.
  mode_t mode = 0666;
  // Whether the file and the folder's entry are on the disk before the call returns.
  bool sync = true;
  // Runs once the file is whole, just before it is given its name: a failure stops the write
  // there, and no file is left under any name. Tests stand a full disk, or a kill, in with it.
  std::function<Result<void>()> before_link;
};

// The names a new file may take, the first free one taken: the name for 1, 2, ...; an empty
// name when there are no more (the write then fails with EEXIST).
using NewNames = std::function<std::string(unsigned number)>;
// Writes the file's whole content into the open descriptor, from its start. It may be called a
// second time, on a new descriptor, where the first file could not be given a name.
using NewFill = std::function<Result<void>(int fd)>;

// A new file as written: the name it took in the folder, and the file, open for reading and
// writing (what was written can be read back through it whatever the name shows later).
struct NewFile {
  std::string name;
  Fd file;
};

// Makes the file `name` directly in `folder` with `content` and gives it the name only once it is
// whole: EEXIST when anything is at the name (a link included, never followed), which is then
// left as it was. The system's error on failure, with no file made.
Result<void> write_new_file(const Folder& folder, std::string_view name, std::string_view content,
                            const NewFileOptions& options = {});
// The same, filled by `fill` and named the first free name of `names`.
Result<NewFile> write_new_file(const Folder& folder, const NewNames& names, const NewFill& fill,
                               const NewFileOptions& options = {});

// Whether `entry` is a temporary file that replace_file makes for `name`.
bool temporary_of(std::string_view entry, std::string_view name);

namespace replace_detail {
// replace_file as it runs where the file system has no unnamed files: the temporary is named from
// the start. The tests hold the two side by side.
Result<void> replace_named(const Folder& folder, std::string_view name, std::string_view content,
                           const ReplaceOptions& options = {});
// write_new_file the same way: named from the start, linked to its name, then unnamed again.
Result<NewFile> write_new_named(const Folder& folder, const NewNames& names, const NewFill& fill,
                                const NewFileOptions& options = {});
}  // namespace replace_detail

}  // namespace base
