// The watched folders: listing the files waiting in them, confining the names a bot gives, and
// the files connector. Every file a bot names is opened relative to its folder's descriptor and
// never through a link, so nothing swapped in between a check and a read or move is followed.

#include "orbrand_engine/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "base/beneath.hpp"
#include "base/fd.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_connectors/attachment.hpp"
#include "orbrand_engine/shared.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/paths.hpp"

namespace orbrand_engine::files {

namespace {

using Json = nlohmann::ordered_json;
using orbrand_connectors::Outcome;

using base::Fd;

// Takes the number as an argument because later calls may change errno. ENOENT on Linux gives "No
// such file or directory (os error 2)", with `what` as its context.
base::Error system_error(int number, const std::string& what) {
  return base::fail(std::string(std::strerror(number)) + " (os error " + std::to_string(number) + ")").context(what);
}

std::string trimmed(std::string_view text) { return std::string(base::utf8::trim_white_space(text)); }

// With separators and a leading dot refused, neither ".." nor a path into another folder gets
// through. Hidden files are refused as well, in step with `waiting`, which does not list them.
// Callers trim first, so a space before the dot does not hide it.
bool bad_name(std::string_view name) {
  return name.empty() || name.starts_with('.') || name.find('/') != std::string_view::npos ||
         name.find('\\') != std::string_view::npos;
}

std::string not_a_name(std::string_view name) { return "«" + std::string(name) + "» is not a file name in the folder"; }

// The regular file `name` directly in the folder, opened without following a link; the text for
// the bot when it is not one.
base::Result<Fd> open_inside(const base::Folder& folder, std::string_view folder_name, const std::string& name) {
  // O_NONBLOCK is for a named pipe: opening one to read would otherwise wait for a writer. It
  // opens at once instead, and the check of its kind below turns it away.
  auto file = folder.open(name, O_RDONLY | O_NONBLOCK);
  if (!file) {
    // Reads the errno left by the open, so nothing that could change it may come in between.
    if (errno == ENOENT)
      return base::fail("there is no «" + name + "» in " + std::string(folder_name) + "; see files_list");
    return base::fail("«" + name + "» is not a file in " + std::string(folder_name));
  }
  // Asks the open descriptor and not the name, so the kind checked is that of the very file that
  // is handed back.
  struct stat status {};
  if (::fstat(file->get(), &status) != 0 || !S_ISREG(status.st_mode))
    return base::fail("«" + name + "» is not a file in " + std::string(folder_name));
  return file;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Folds only A to Z: "Bilag" equals "bilag", while "Æ" and "æ" stay different, as bytes outside
// ASCII are compared as they are.
bool same_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

Json string_property(std::string_view description) {
  Json made = Json::object();
  made["type"] = "string";
  if (!description.empty()) made["description"] = description;
  return made;
}

// Without a name there is no `required` either, so files_list can be called with no arguments at
// all.
base::json::Value schema(bool with_name, std::string_view name_description) {
  Json properties = Json::object();
  properties["folder"] = string_property("The folder's name, as your routine has it; may be left out if you have one");
  if (with_name) properties["name"] = string_property(name_description);
  Json made = Json::object();
  made["type"] = "object";
  made["properties"] = std::move(properties);
  if (with_name) made["required"] = Json::array({"name"});
  return base::json::from_raw(std::move(made));
}

}  // namespace

// The one way into a watched folder in this code, so listing, reading and moving trim the folder's
// name alike and work from a descriptor.
base::Result<base::Folder> opened(std::string_view name) {
  const auto folders = orbrand_ipc::folders_dir();
  const auto path = folders / std::string(base::utf8::trim_white_space(name));
  return base::Folder::made_at(folders, path).context("making the folder " + path.string());
}

base::Result<std::filesystem::path> folder(std::string_view name) { return TRY(opened(name)).path(); }

// Gives the names of the regular files directly in the folder, sorted. Subfolders, Done among
// them, fall away by their kind, and that is what keeps handled files from being listed again.
base::Result<std::set<std::string>> waiting(std::string_view folder_name) {
  const auto dir = TRY(opened(folder_name));
  const auto& path = dir.path();
  // Read by kind as listed, without a look at each entry: the d_type the listing carries.
  std::vector<std::string> names;
  // The callback can only stop the listing, not return an error, so it leaves the error here. It
  // is looked at before `listed`, since it says which entry failed.
  std::optional<base::Error> unreadable;
  const auto listed = base::each_entry(dir.fd(), [&](std::string_view name, unsigned char type) {
    if (name.starts_with('.')) return true;
    // Some file systems give no kind in the listing; only then is the entry itself looked at,
    // without following a link.
    if (type == DT_UNKNOWN) {
      struct stat status {};
      if (::fstatat(dir.fd(), std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        unreadable = system_error(errno, "looking at " + std::string(name) + " in " + path.string());
        return false;
      }
      // Anything that is not a regular file stays DT_UNKNOWN and so fails the test below.
      type = S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_REG) names.push_back(base::utf8::is_valid(name) ? std::string(name) : base::utf8::repair(name));
    return true;
  });
  if (unreadable) return std::move(*unreadable);
  if (!listed) return system_error(errno, "listing the folder " + path.string());
  // Sorted first, the set is built in one linear pass.
  std::sort(names.begin(), names.end());
  return std::set<std::string>(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
}

// Opens the file only to check it: the descriptor is dropped at once and the path is returned.
base::Result<std::filesystem::path> inside(std::string_view folder_name, std::string_view name) {
  const auto file = trimmed(name);
  if (bad_name(file)) return base::fail(not_a_name(file));
  const auto dir = TRY(opened(folder_name));
  TRY(open_inside(dir, folder_name, file));
  return dir.path(file);
}

Files::Files(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::string Files::label() const {
  return orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), "daemon.connector.files");
}

std::vector<orbrand_connectors::ToolSpec> Files::tools() const {
  using orbrand_connectors::ActionClass;
  return {
      {"files_list", "The files waiting in the folders your routines watch (~/Orbrand/<folder>), not those moved to Done.",
       schema(false, ""), ActionClass::Read},
      {"files_read",
       "Read a file in one of your folders: text as text; a picture or a PDF as a picture (a PDF's first page).",
       schema(true, "The file's name, as files_list shows it"), ActionClass::Read},
      {"files_done", "Move a file you have handled to Done in its folder, so it is not seen again.", schema(true, ""),
       ActionClass::Internal},
  };
}

// The folders a bot may use are those its routines wait on for new files. The set drops duplicates
// and sorts them. If the routines cannot be read the list is empty, so the bot gets no folder
// rather than a wrong one.
std::vector<std::string> Files::folders(std::string_view bot) const {
  auto routines = shared_->store()->lock()->routines(std::string(bot));
  if (!routines) return {};
  std::set<std::string> names;
  for (const auto& routine : *routines)
    if (routine.condition)
      if (const auto* files = std::get_if<orbrand_ipc::Condition::NewFiles>(&*routine.condition))
        names.insert(trimmed(files->folder));
  return {names.begin(), names.end()};
}

bool Files::available_for(std::string_view bot) const { return !folders(bot).empty(); }

// Settles which folder a call means, and accepts only names from `folders`. With "Bilag" watched,
// " bilag" gives "Bilag": the routine's spelling is returned, not the bot's, because the name goes
// on to the disk.
base::Result<std::string> Files::folder_arg(std::string_view bot, const base::json::Value& args) const {
  const auto names = folders(bot);
  const auto& raw = base::json::raw(args);
  const auto given = raw.is_object() ? raw.find("folder") : raw.end();
  // A folder that is not a string counts as left out.
  if (given != raw.end() && given->is_string()) {
    const auto wanted = trimmed(given->get_ref<const std::string&>());
    for (const auto& name : names)
      if (same_ascii_case(name, wanted)) return name;
    return base::fail("«" + wanted + "» is not one of your folders: " + joined(names));
  }
  // One folder needs no naming; with several the bot must choose, and is given their names.
  if (names.size() == 1) return names.front();
  return base::fail("say which folder: " + joined(names));
}

base::Result<Outcome> Files::call(std::string_view bot, std::string_view tool, const base::json::Value& args) const {
  if (tool == "files_list") return list(bot, args);
  if (tool == "files_read") return read(bot, args);
  if (tool == "files_done") return done(bot, args);
  return base::fail("unknown tool " + std::string(tool));
}

// Made from the arguments as the bot gave them: a folder left out is not looked up, and a missing
// or non-string value shows as empty.
orbrand_ipc::Proposal Files::describe(std::string_view, std::string_view, const base::json::Value& args) const {
  const auto& raw = base::json::raw(args);
  const auto text = [&](const char* key) {
    const auto found = raw.is_object() ? raw.find(key) : raw.end();
    return found != raw.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  orbrand_ipc::Proposal card;
  card.title = orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.files.done",
                                    {{"name", text("name")}, {"folder", text("folder")}});
  return card;
}

base::Result<Outcome> Files::list(std::string_view bot, const base::json::Value& args) const {
  const auto& raw = base::json::raw(args);
  std::vector<std::string> names;
  // Any `folder` member at all, even one that is not a string, goes through folder_arg, which may
  // ask the bot to choose. Only without the member are all the folders listed.
  if (raw.is_object() && raw.contains("folder"))
    names.push_back(TRY(folder_arg(bot, args)));
  else
    names = folders(bot);
  std::string text;
  for (const auto& name : names) {
    const auto files = TRY(waiting(name));
    if (!text.empty()) text += '\n';
    text += name + ": ";
    if (files.empty()) {
      text += "empty";
      continue;
    }
    const auto dir = TRY(opened(name));
    for (const auto& file : files) {
      // The size of the entry itself: a link put there since the listing is no file of the folder.
      struct stat status {};
      const bool sized =
          ::fstatat(dir.fd(), file.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
      const auto bytes = sized ? static_cast<std::uintmax_t>(status.st_size) : 0;
      // Rounds up, so a small file does not look empty: 1 byte and 1024 bytes both give 1 kB, 1025
      // give 2, and 0 stays 0. An entry that could not be sized also shows 0.
      const auto kilobytes = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
      text += "\n- " + file + " (" + std::to_string(kilobytes) + " kB)";
    }
  }
  return Outcome{Outcome::Outside{"files", std::move(text)}};
}

// What reading and moving have in common: the folder, the name as given for replies, the trimmed
// name for the disk, and the folder held open.
base::Result<Files::Named> Files::name_arg(std::string_view bot, const base::json::Value& args) const {
  decltype(Named::where) where;
  where.folder = TRY(folder_arg(bot, args));
  where.given = TRY(orbrand_connectors::arg_str(args, "name"));
  where.file = trimmed(where.given);
  // Comes before the folder is opened, so a refused name does not touch the disk.
  if (bad_name(where.file)) return base::fail(not_a_name(where.file));
  auto dir = TRY(opened(where.folder));
  where.path = dir.path();
  // `dir` is moved away here, so its path must have been taken before.
  return Named{std::move(where), std::move(dir)};
}

base::Result<Outcome> Files::read(std::string_view bot, const base::json::Value& args) const {
  const auto named = TRY(name_arg(bot, args));
  // Bound by position, so the order of the fields matters: `name` is the folder's name here, and
  // `file` the trimmed name of the file.
  const auto& [name, given, file, path] = named.where;
  const Fd opened(TRY(open_inside(named.dir, name, file)));
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0) return system_error(errno, "reading " + file);
  // Before the buffer is made, so that an oversized file is refused without taking the memory for
  // it.
  if (static_cast<std::uint64_t>(status.st_size) > read_limit)
    return base::fail("«" + file + "» is too large to read: at most 100 MB");
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(status.st_size));
  std::size_t have = 0;
  // A read may give less than asked for, so it goes on until the size seen above is reached. A
  // signal only repeats the read, and 0 means the file has shrunk since. Bytes added meanwhile are
  // left out.
  while (have < bytes.size()) {
    const auto got = ::read(opened.get(), bytes.data() + have, bytes.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return system_error(errno, "reading " + file);
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  // Cuts off the zero bytes left at the end when the file turned out shorter.
  bytes.resize(have);
  return orbrand_connectors::attachment::read(file, bytes, "", "file " + name + "/" + given);
}

base::Result<Outcome> Files::done(std::string_view bot, const base::json::Value& args) const {
  const auto named = TRY(name_arg(bot, args));
  const auto& [name, given, file, path] = named.where;
  // The open that follows is only a check, with the same answers as reading gives, and is closed
  // again; the move itself goes by name within this folder.
  const base::Folder& dir = named.dir;
  { const Fd opened(TRY(open_inside(dir, name, file))); }
  // Done is made in the folder that was opened, and never through a link put in its place.
  const auto done_dir = TRY(dir.make("Done").context("making " + (path / "Done").string()));
  // Never replaces: a name taken, even by a writer racing this move, gets the next number.
  for (unsigned n = 1;; ++n) {
    // For "a.pdf" the names tried are "a.pdf", "2 a.pdf", "3 a.pdf" and so on.
    const auto target = base::fitted_name(n == 1 ? std::string() : std::to_string(n) + " ", file);
    // RENAME_NOREPLACE makes the test for a taken name and the move a single step in the kernel; a
    // separate test before the move would leave a gap in which another file could be overwritten.
    if (::renameat2(dir.fd(), file.c_str(), done_dir.fd(), target.c_str(), RENAME_NOREPLACE) == 0) break;
    const int number = errno;
    // Only a taken name is worth another try; any other failure would repeat with every number.
    if (number != EEXIST) return system_error(number, "moving " + file + " to Done");
    // Ends the search when number 100001 is taken too, so the loop cannot go on without limit.
    if (n > 100000) return system_error(number, "moving " + file + " to Done");
  }
  return Outcome{Outcome::Text{"Moved " + given + " to Done in " + name + "."}};
}

}  // namespace orbrand_engine::files
