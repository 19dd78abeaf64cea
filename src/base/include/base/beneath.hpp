#pragma once
// Paths beneath a folder that someone else can change (an agent's own folders, a synced or shared
// folder): the folder is opened once, and every later step is resolved from its descriptor, never
// through a link and never out of it. What was checked is then what is written, read, copied or
// mounted, whatever is renamed or linked in between.
//
//   auto bots = TRY(base::Folder::open(home));
//   auto copies = TRY(bots.make("bots/" + id + "/work/attachments", 0700));
//   base::Fd copy = TRY(copies.open(name, O_RDWR | O_CREAT | O_EXCL, 0600));

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace base {

// The longest name one entry of a folder may have, in bytes.
inline constexpr std::size_t longest_name = 255;

// `prefix`, `name` and `suffix` as one entry's name of at most `longest_name` bytes: the suffix
// goes before the name's ending (".pdf"), and where the whole would be longer the name's stem is
// cut at a character's boundary, so the prefix and suffix (what makes the name unique) and the
// ending (what says what it is) stay. A name whose ending leaves no room is cut as a whole.
std::string fitted_name(std::string_view prefix, std::string_view name, std::string_view suffix = {});

// Whether a failure of this file says a link stood in the way, or the path led out of its folder.
inline constexpr std::string_view link_in_the_way = "a link stands in the way";
inline constexpr std::string_view out_of_the_folder = "it leads out of the folder";

// One folder, opened once. A failure of any of its operations leaves errno as the system's code
// for it (ELOOP for a link in the way, EXDEV for a way out of the folder), as open_beneath does.
class Folder {
 public:
  // How the folder's own path is taken: a root the user named (the home, the folder of bot
  // folders) has its links followed, once, here; a folder someone else can change may not itself
  // be a link.
  enum class Last { Followed, NoLink };

  // The folder at `path`; `path` is kept as the name of the folder in messages and in the paths
  // this folder gives.
  static Result<Folder> open(const std::filesystem::path& path, Last last = Last::Followed);
  // `path`, which must lie beneath `root` as written, reached from `root` opened as above: the
  // folder itself, or made with every missing part (the root's own made as named).
  static Result<Folder> at(const std::filesystem::path& root, const std::filesystem::path& path);
  static Result<Folder> made_at(const std::filesystem::path& root, const std::filesystem::path& path,
                                mode_t mode = 0777);

  Folder(Folder&&) noexcept = default;
  Folder& operator=(Folder&&) noexcept = default;

  // The folder `relative` beneath this one, every part of it a real folder.
  Result<Folder> folder(const std::filesystem::path& relative) const;
  // The same, each missing part made with `mode` (before the process's umask).
  Result<Folder> make(const std::filesystem::path& relative, mode_t mode = 0777) const;
  // The entry `relative` beneath this one opened with `flags` (close-on-exec and no controlling
  // terminal added) and `mode` for one it creates. O_EXCL never follows a last link either.
  Result<Fd> open(const std::filesystem::path& relative, int flags, mode_t mode = 0) const;

  // A second descriptor of the same folder.
  Result<Folder> again() const;
  // The names of the entries directly in it ("." and ".." left out), in the order the system
  // lists them.
  Result<std::vector<std::string>> entries() const;

  // The path the folder was opened by, or that path joined with a relative one: for messages
  // and for what is shown; never opened again by the code that holds the folder.
  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path path(const std::filesystem::path& relative) const {
    return relative.empty() || relative == "." ? path_ : path_ / relative;
  }
  // Where the folder lies now, as the system names it (links resolved): for paths the agent's
  // sandbox shows at the same place.
  Result<std::filesystem::path> location() const;
  // A path that a library taking only a path resolves through this descriptor, to the entry
  // `name` directly in it: "/proc/self/fd/<n>/<name>". Valid while the folder is held.
  std::filesystem::path through(std::string_view name) const;

  int fd() const noexcept { return fd_.get(); }
  // The descriptor itself, for a holder that outlives the folder (a launch that mounts it).
  Fd descriptor() && noexcept { return std::move(fd_); }

 private:
  Folder(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Fd fd_;
  std::filesystem::path path_;
};

// The one resolution every Folder operation takes: `relative` beneath the folder descriptor, no
// part of it a link (the last one included) and none leading out of it (no absolute path, no ".."
// above the folder). A link fails with `link_in_the_way`, a way out with `out_of_the_folder`, any
// other failure with the system's text; `errno` is left as the system set it.
Result<Fd> open_beneath(int folder, const std::filesystem::path& relative, int flags, mode_t mode = 0);

// The names of the entries directly in the folder the descriptor holds, as Folder::entries; the
// descriptor itself is left as it was.
Result<std::vector<std::string>> entries_of(int folder);
// The same, each entry handed to `each` with the kind the listing carries (a dirent d_type,
// DT_UNKNOWN where the file system gives none) as it is read, until `each` answers false: for a
// folder too large to hold its names at once. Always from the folder's first entry. A failure
// leaves `errno` as the system set it.
Result<void> each_entry(int folder, const std::function<bool(std::string_view name, unsigned char type)>& each);

namespace beneath_detail {
// The same resolution one part at a time, for a kernel without openat2 (before 5.6, or a filter
// that answers it with ENOSYS); the tests hold the two side by side.
Result<Fd> open_by_parts(int folder, const std::filesystem::path& relative, int flags, mode_t mode = 0);
}  // namespace beneath_detail

}  // namespace base
