// Safe names, free names and writing into a bot's folder without ever replacing a file.

#include "orbrand_engine/documents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/beneath.hpp"
#include "base/fd.hpp"
#include "base/replace_file.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "orbrand_connectors/attachment.hpp"
#include "orbrand_ipc/names.hpp"

namespace orbrand_engine::documents {

namespace {

namespace fs = std::filesystem;

// The n-th name tried for a new file: the name itself, then "{stem} 2{.ext}" and on, its stem
// shortened where the whole would be longer than a folder takes.
std::string numbered(std::string_view name, unsigned n) {
  // Both 0 and 1 leave the name without a number, so "report.pdf" is followed by "report 2.pdf"
  // and no "report 1.pdf" is tried.
  return base::fitted_name("", name, n < 2 ? std::string() : " " + std::to_string(n));
}

// One write may take only part of the bytes, so it goes on with the rest until none are left. A
// signal only repeats the write; another error ends it, with what was already written left in the
// file.
base::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return base::system_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

// The rule is the one the watched folders' names already follow; it lives with them.
std::string plain(std::string_view text) { return orbrand_ipc::safe_file_name(text); }

// Both paths are resolved through their links first, so a link inside the root that leads out does
// not count as inside. Both must exist, or the answer is false. The root itself counts as staying
// in.
bool stays_in(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::error_code error;
  const auto resolved_root = fs::canonical(root, error);
  if (error) return false;
  const auto resolved = fs::canonical(path, error);
  if (error) return false;
  auto inner = resolved.begin();
  for (auto outer = resolved_root.begin(); outer != resolved_root.end(); ++outer, ++inner) {
    // Compared part by part rather than as text, so "/a/bots-old" is not taken to be within
    // "/a/bots".
    if (inner == resolved.end() || *inner != *outer) return false;
  }
  return true;
}

namespace {

// Device and inode together name a file whatever it is called, so a rename keeps the identity
// while another file put under the same name has its own.
std::string identity_text(const struct stat& status) {
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

}  // namespace

// Follows links, so a link to a regular file gives that file's identity. Folders, pipes and
// missing files give none.
std::optional<std::string> identity_of(const std::filesystem::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return identity_text(status);
}

// Asks the open descriptor, so the answer is about the file held, even if its name has since gone
// to another.
std::optional<std::string> identity_of(const base::Fd& file) {
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return identity_text(status);
}

std::optional<std::filesystem::path> beneath_folders(const base::Folder& folders, const std::filesystem::path& path) {
  auto relative_to = [&](const fs::path& root) -> std::optional<fs::path> {
    // Works on the text of the paths alone. For a root "/h/bots", "/h/bots/a/../b/x.pdf" gives
    // "b/x.pdf"; "/h/other" gives "../other" and is refused, as is the root itself, which gives
    // ".".
    const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
    return relative;
  };
  if (auto relative = relative_to(folders.path())) return relative;
  // Named through the folder's real place, when the user made the folder of bot folders a link.
  if (const auto real = folders.location()) return relative_to(*real);
  return std::nullopt;
}

// Finds the path within the folder, opens it, and only then checks what was opened. Without an
// `identity`, any regular file there will do.
base::Result<Given> open_given(const base::Folder& folders, const std::filesystem::path& path,
                               const std::optional<std::string>& identity) {
  const auto relative = beneath_folders(folders, path);
  if (!relative) return base::fail("it is not in " + folders.path().string());
  // Opening a pipe for reading would otherwise wait for a writer; this way it opens at once and
  // the identity check turns it down.
  auto file = folders.open(*relative, O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (file.error().message() == base::link_in_the_way) return base::fail("a link stands on its way");
    return base::fail(file.error().message());
  }
  // Taken from the descriptor that is handed back, not from the path again, so the file checked is
  // the file the caller reads.
  const auto held = identity_of(*file);
  if (!held) return base::fail("it is no longer a file");
  if (identity && *identity != *held) return base::fail("it is no longer the file that was attached");
  return Given{std::move(file).value(), *relative};
}

// Turns "~/a.pdf" into a path under HOME. Other text, "~" alone included, is taken as it stands,
// as is everything when HOME is unset or empty.
std::filesystem::path unshown(std::string_view text) {
  const char* home = std::getenv("HOME");
  if (!text.starts_with("~/") || home == nullptr || *home == '\0') return fs::path(text);
  return fs::path(home) / fs::path(text.substr(2));
}

// The part after the last dot, with only A to Z lowered: "Scan.PDF" gives "pdf". No dot, or
// nothing after it, gives an empty text.
std::string ending_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ending(name.substr(dot + 1));
  for (char& c : ending) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ending;
}

// The received name decides the kind, and `save_as` cannot change it: "note.txt" for "scan.pdf"
// becomes "note.txt.pdf". If nothing of `save_as` is left after plain(), the received name is
// used.
base::Result<std::string> attachment_name(std::string_view name, const std::string* save_as) {
  if (name.find('.') == std::string_view::npos || !orbrand_ipc::readable_file(name))
    return base::fail("«" + std::string(name) + "» is not a kind of file Orbrand keeps (PDF, pictures, text, XML, Excel)");
  const auto ext = ending_of(name);
  std::string result;
  if (save_as != nullptr) {
    result = plain(*save_as);
    // "Kvittering.Pdf" for a .pdf is kept as written; any other name gets the ending added.
    if (!result.empty() && ending_of(result) != ext) result += "." + ext;
  }
  if (result.empty()) result = plain(name);
  if (result.empty()) return base::fail("the name is empty");
  return result;
}

// A bare file name has no parent, so it is taken in the current folder. Unlike write_new(), no
// other name is offered when this one cannot be made.
base::Result<void> write_exclusively(const std::filesystem::path& target, std::string_view bytes) {
  const auto folder = TRY(base::Folder::open(target.has_parent_path() ? target.parent_path() : fs::path(".")));
  return base::write_new_file(folder, target.filename().native(), bytes);
}

base::Result<std::filesystem::path> write_new(const base::Folder& folder, std::string_view name,
                                              std::string_view bytes) {
  const auto made = TRY(base::write_new_file(
      folder, [&](unsigned n) { return numbered(name, n); }, [&](int fd) { return write_all(fd, bytes); }));
  return folder.path(made.name);
}

// `make` fills a file under a temporary name, and only a finished one gets its real name. The
// returned path carries the name that was free, which may have a number added.
base::Result<std::filesystem::path> make_new(const base::Folder& folder, std::string_view name,
                                             const std::function<base::Result<void>(const std::filesystem::path&)>& make) {
  const int at = folder.fd();
  const std::string temporary = ".orbrand-" + base::Uuid::v4().to_simple() + ".part";
  // Takes the temporary name away on every way out. After a successful link the document stays
  // under its other name; after a failure the unfinished file goes.
  struct Remove {
    int at;
    const std::string& name;
    ~Remove() { ::unlinkat(at, name.c_str(), 0); }
  } remove{at, temporary};
  // Made through the opened folder, so the file lands where the link below looks for it.
  if (auto made = make(folder.through(temporary)); !made) return std::move(made).error();
  for (unsigned n = 1;; ++n) {
    auto candidate = numbered(name, n);
    // A link fails when the name is taken, where a rename would replace the file, so testing the
    // name and claiming it are one step. Only a taken name leads to the next number; other errors
    // end the search.
    if (::linkat(at, temporary.c_str(), at, candidate.c_str(), 0) == 0) return folder.path(candidate);
    if (errno != EEXIST) return base::system_error(errno);
  }
}

base::Result<std::filesystem::path> append_to(const base::Folder& folder, std::string_view name,
                                              std::string_view text) {
  const std::string file_name(name);
  // Creates the file when it is missing, and each write lands at the end even if something else
  // has added to it meanwhile.
  auto file = folder.open(file_name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, 0666);
  if (!file) {
    if (file.error().message() == base::link_in_the_way)
      return base::fail("«" + file_name + "» is a link, not a file in your folder");
    return std::move(file).error();
  }
  // Without O_NONBLOCK a pipe of that name would hold the call until someone reads it.
  struct stat status {};
  if (::fstat(file->get(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) return base::fail("«" + file_name + "» is not a file in your folder");
    if (static_cast<std::size_t>(status.st_size) > content_limit)
      return base::fail("the file is too large to add to: at most 5 MB");
  }
  std::string whole(text);
  // Ends the text with a line end so that the next addition starts on its own line; an empty text
  // adds a blank line.
  if (whole.empty() || whole.back() != '\n') whole += '\n';
  if (auto written = write_all(file->get(), whole); !written) return std::move(written).error();
  return folder.path(file_name);
}

}  // namespace orbrand_engine::documents
