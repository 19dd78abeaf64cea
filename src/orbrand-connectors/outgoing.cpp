// Outgoing attachments: resolving a bot's entries inside its folder, pinning them, showing them
// on the card and checking them again at send time.

#include "orbrand_connectors/outgoing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "base/beneath.hpp"
#include "base/fd.hpp"
#include "base/hex.hpp"
#include "base/json_nlohmann.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/args.hpp"

namespace orbrand_connectors {

namespace fs = std::filesystem;

namespace {

// Read this much at a time: the hash never needs the whole file in memory.
constexpr std::size_t read_piece = 1 << 16;

std::string quoted(std::string_view entry) { return "«" + std::string(entry) + "»"; }

base::Error not_a_place(std::string_view entry) {
  return base::fail(quoted(entry) + " is not a place in your folder");
}

// The place of `path` below `root`: "." for the root itself, none when it lies outside. Both are
// canonical, so a lexical comparison is enough.
std::optional<fs::path> inside(const fs::path& root, const fs::path& path) {
  fs::path relative = path.lexically_relative(root);
  if (relative.empty()) return std::nullopt;
  if (*relative.begin() == "..") return std::nullopt;
  return relative;
}

// Opens the place below the folder's descriptor, never following a link: a link met on the way
// fails with the text for it.
base::Result<base::Fd> open_below(int root, const fs::path& relative) {
  // Non-blocking, so that a named pipe put in the folder cannot hold the caller.
  return base::open_beneath(root, relative, O_RDONLY | O_NONBLOCK);
}

// The direct members of an opened folder that are regular files (links followed) and not
// hidden, by name.
base::Result<std::vector<std::string>> files_of(int folder) {
  auto names = TRY(base::entries_of(folder));
  std::erase_if(names, [&](const std::string& name) {
    struct stat status {};
    return name.front() == '.' || ::fstatat(folder, name.c_str(), &status, 0) != 0 || !S_ISREG(status.st_mode);
  });
  std::sort(names.begin(), names.end());
  return names;
}

struct Taken {
  AttachedFile file;
  std::string data;  // kept only when asked for
};

class Resolver {
 public:
  Resolver(fs::path root, base::Fd root_fd, bool keep, const ResolveSeam& seam)
      : root_(std::move(root)), root_fd_(std::move(root_fd)), keep_(keep), seam_(seam) {}

  base::Result<void> entry(std::string_view entry) {
    std::string_view place = base::utf8::trim_white_space(entry);
    while (!place.empty() && place.front() == '/') place.remove_prefix(1);
    while (!place.empty() && place.back() == '/') place.remove_suffix(1);
    if (place.empty()) return not_a_place(entry);
    for (std::string_view rest = place;;) {
      const auto slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      if (part.empty() || part.front() == '.') return not_a_place(entry);
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }

    std::error_code error;
    const fs::path resolved = fs::canonical(root_ / fs::path(std::string(place)), error);
    if (error) return base::fail("there is no " + quoted(entry) + " in your folder");
    const auto relative = inside(root_, resolved);
    if (!relative) return base::fail(quoted(entry) + " is not in your folder");

    if (seam_.before_open) seam_.before_open(resolved);
    auto opened = open_below(root_fd_.get(), *relative);
    if (!opened) return std::move(opened).error();
    struct stat status {};
    if (::fstat(opened->get(), &status) != 0) return base::system_error(errno);
    if (!S_ISDIR(status.st_mode)) {
      // A named pipe or a device has no content to pin: it would go as an empty file.
      if (!S_ISREG(status.st_mode)) return base::fail(quoted(entry) + " is not a file in your folder");
      return take(std::move(opened).value(), status, resolved, *relative);
    }

    const auto names = TRY(files_of(opened->get()));
    for (const auto& name : names) {
      const fs::path candidate = fs::canonical(resolved / name, error);
      if (error) return base::fail(error.message());
      const auto place_of = inside(root_, candidate);
      if (!place_of || taken_.contains(candidate)) continue;
      if (seam_.before_open) seam_.before_open(candidate);
      auto file = open_below(root_fd_.get(), *place_of);
      if (!file) return std::move(file).error();
      if (::fstat(file->get(), &status) != 0) return base::system_error(errno);
      // One that is no longer a file since the folder was listed is no candidate.
      if (!S_ISREG(status.st_mode)) continue;
      TRY(take(std::move(file).value(), status, candidate, *place_of));
    }
    return {};
  }

  std::vector<Taken> done() && { return std::move(files_); }

 private:
  // Size from the descriptor before anything is read, so one huge file cannot fill memory; the
  // hash and content from that same descriptor.
  base::Result<void> take(base::Fd file, const struct stat& status, const fs::path& path, const fs::path& place) {
    if (taken_.contains(path)) return {};
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size > attachments_most_bytes - total_) {
      return base::fail("the attachments are too large together: at most 25 MB in one mail");
    }
    Taken taken;
    base::Sha256 hash;
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(read_piece, std::max<std::uint64_t>(size, 1))),
                      '\0');
    if (keep_) taken.data.reserve(size);
    std::uint64_t read_so_far = 0;
    while (read_so_far < size) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - read_so_far));
      const ssize_t got = ::read(file.get(), piece.data(), want);
      if (got < 0) {
        if (errno == EINTR) continue;
        return base::system_error(errno);
      }
      if (got == 0) break;  // shrunk while read: the size is what was read
      const std::string_view bytes(piece.data(), static_cast<std::size_t>(got));
      hash.update(bytes);
      if (keep_) taken.data.append(bytes);
      read_so_far += static_cast<std::uint64_t>(got);
    }
    const auto digest = hash.finish();
    total_ += read_so_far;
    taken.file.attached = Attached{
        .name = base::utf8::repair(place.generic_string()),
        .size = read_so_far,
        .sha256 = base::hex::encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())),
    };
    taken.file.path = path;
    taken_.insert(path);
    files_.push_back(std::move(taken));
    if (files_.size() > attachments_most_files) {
      return base::fail("at most " + std::to_string(attachments_most_files) + " files in one mail");
    }
    return {};
  }

  fs::path root_;
  base::Fd root_fd_;
  bool keep_;
  const ResolveSeam& seam_;
  std::set<fs::path> taken_;
  std::vector<Taken> files_;
  std::uint64_t total_ = 0;
};

base::Result<std::vector<Taken>> resolve(const fs::path& folder, const std::vector<std::string>& entries, bool keep,
                                         const ResolveSeam& seam) {
  if (entries.empty()) return std::vector<Taken>{};
  // The bot's folder lies in the folder of bot folders, which others may write: it is reached from
  // there without following a link, and only the place it was opened as counts as the folder.
  auto opened = base::Folder::at(folder.parent_path(), folder);
  if (!opened) {
    if (errno == ENOENT) return base::fail("your folder has no files to attach yet");
    return std::move(opened).error();
  }
  auto root = opened->location();
  if (!root) return std::move(root).error();
  Resolver resolver(std::move(root).value(), std::move(opened).value().descriptor(), keep, seam);
  for (const auto& entry : entries) TRY(resolver.entry(entry));
  auto files = std::move(resolver).done();
  if (files.empty()) return base::fail("the folder named in `attachments` has no files");
  return files;
}

// The pinned list, when `attachments` reads as one; else none.
std::optional<std::vector<Attached>> pinned(const base::json::Value& args) {
  const auto& json = base::json::raw(args);
  if (!json.is_object()) return std::nullopt;
  const auto found = json.find("attachments");
  if (found == json.end() || !found->is_array()) return std::nullopt;
  auto read = base::json::read_json<std::vector<Attached>>(*found, {.as_held_value = true});
  if (!read) return std::nullopt;
  return std::move(read).value();
}

std::string size_text(std::uint64_t size) {
  if (size < 1'048'576) return std::to_string((size + 1023) / 1024) + " KB";
  // Tenths of a mebibyte, rounded, in whole numbers: no locale can change the decimal point.
  const std::uint64_t tenths = (size / 1'048'576) * 10 + ((size % 1'048'576) * 10 + 524'288) / 1'048'576;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

}  // namespace

std::vector<std::string> attachment_entries(const base::json::Value& args) {
  std::vector<std::string> entries;
  const auto& json = base::json::raw(args);
  if (!json.is_object()) return entries;
  const auto found = json.find("attachments");
  if (found == json.end()) return entries;
  if (found->is_string()) {
    entries.push_back(found->get<std::string>());
  } else if (found->is_array()) {
    for (const auto& element : *found) {
      if (element.is_string()) {
        entries.push_back(element.get<std::string>());
      } else if (element.is_object()) {
        const auto name = element.find("name");
        if (name != element.end() && name->is_string()) entries.push_back(name->get<std::string>());
      }
    }
  }
  return entries;
}

base::Result<std::vector<AttachedFile>> attached_files(const fs::path& folder, const base::json::Value& args,
                                                       const ResolveSeam& seam) {
  auto taken = TRY(resolve(folder, attachment_entries(args), false, seam));
  std::vector<AttachedFile> files;
  files.reserve(taken.size());
  for (auto& t : taken) files.push_back(std::move(t.file));
  return files;
}

std::optional<std::string> refuse_attachments(const std::optional<fs::path>& folder, const base::json::Value& args) {
  if (attachment_entries(args).empty()) return std::nullopt;
  if (!folder) return "you have no folder to attach files from";
  auto files = attached_files(*folder, args);
  if (!files) return files.error().to_string();
  return std::nullopt;
}

base::json::Value prepare_attachments(const std::optional<fs::path>& folder, const base::json::Value& args) {
  const auto& json = base::json::raw(args);
  if (!folder || !json.is_object() || !json.contains("attachments")) return args;
  auto files = attached_files(*folder, args);
  if (!files) return args;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& file : *files) {
    list.push_back({{"name", file.attached.name}, {"size", file.attached.size}, {"sha256", file.attached.sha256}});
  }
  nlohmann::ordered_json prepared = json;
  prepared["attachments"] = std::move(list);
  return base::json::from_raw(std::move(prepared));
}

std::vector<std::string> attachment_lines(const base::json::Value& args) {
  if (const auto files = pinned(args)) {
    std::vector<std::string> lines;
    lines.reserve(files->size());
    for (const auto& file : *files) lines.push_back(file.name + " (" + size_text(file.size) + ")");
    return lines;
  }
  return attachment_entries(args);
}

std::string attachments_line(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string line = "\n\nAttachments (read with read_attachment): ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) line += ", ";
    line += names[i];
  }
  return line;
}

base::json::Value attachments_schema() {
  return base::json::from_raw(nlohmann::ordered_json{
      {"type", "array"},
      {"items", {{"type", "string"}}},
      {"description",
       "Files in your folder (~/Orbrand/<your name>) to attach, by their place in it: \"Kostnader okt.xlsx\", "
       "\"Bilag okt/2026-10-03 Taxi.pdf\", or a folder in it (\"Bilag okt\") for every file there."},
  });
}

base::Result<std::vector<Outgoing>> outgoing(const std::optional<fs::path>& folder, const base::json::Value& args,
                                             const ResolveSeam& seam) {
  const auto entries = attachment_entries(args);
  if (entries.empty()) return std::vector<Outgoing>{};
  if (!folder) return base::fail("there is no folder to attach files from");
  const auto was_pinned = pinned(args).value_or(std::vector<Attached>{});
  auto resolved = resolve(*folder, entries, true, seam);
  if (was_pinned.empty()) {
    if (!resolved) return std::move(resolved).error();
  } else {
    // The entries are then the pinned files themselves: one that no longer resolves (deleted,
    // renamed, turned into a link) is as much a change since approval as a changed byte.
    const auto same = [](const Attached& pin, const Taken& now) { return pin == now.file.attached; };
    if (!resolved || !std::equal(was_pinned.begin(), was_pinned.end(), resolved->begin(), resolved->end(), same)) {
      return base::fail(
          "an attachment was changed, added or removed after the mail was approved, so nothing was sent. Propose it "
          "again.");
    }
  }
  auto taken = std::move(resolved).value();
  std::vector<Outgoing> files;
  files.reserve(taken.size());
  for (auto& t : taken) {
    std::string name = t.file.path.filename().string();
    base::utf8::repair_in_place(name);
    const std::string_view mime = mime_of(name);
    files.push_back(Outgoing{.name = std::move(name), .mime = std::string(mime), .data = std::move(t.data),
                             .path = std::move(t.file.path)});
  }
  return files;
}

}  // namespace orbrand_connectors
