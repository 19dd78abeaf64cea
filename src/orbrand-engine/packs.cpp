// The installed packs' folder: listing, the record, the pack files, the update text and the
// writes that replace a file in one step.

#include "orbrand_engine/packs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/beneath.hpp"
#include "base/replace_file.hpp"
#include "base/utf8.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand_engine::packs {

namespace fs = std::filesystem;

fs::path packs_folder(const fs::path& home) { return home / "packs"; }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

base::Result<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return base::fail(file.string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::fail(file.string() + ": could not be read");
  return std::move(text).str();
}

base::Result<Installed> read_installed(const fs::path& folder) {
  const auto text = TRY(read_text(folder / "installed.json"));
  if (!base::utf8::is_valid(text)) return base::fail("installed.json is not UTF-8 text");
  return base::json::read<Installed>(text);
}

std::string write_installed(const Installed& installed) { return base::json::write_pretty(installed); }

std::vector<Listed> all(const fs::path& home) {
  std::vector<Listed> listed;
  std::error_code failed;
  fs::directory_iterator entries(packs_folder(home), failed);
  if (failed) return listed;
  for (auto entry = entries; entry != fs::directory_iterator(); entry.increment(failed)) {
    if (failed) break;
    auto installed = read_installed(entry->path());
    if (!installed) continue;
    listed.push_back(
        Listed{base::utf8::repair(entry->path().filename().string()), entry->path(), std::move(installed).value()});
  }
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.id < b.id; });
  return listed;
}

base::Result<orbrand_ipc::pack::Opened> read_pack(const fs::path& file) {
  const auto text = TRY(read_text(file));
  if (!base::utf8::is_valid(text)) return base::fail(file.string() + " is not UTF-8 text");
  return orbrand_ipc::pack::open(text);
}

std::string told(const orbrand_ipc::pack::PackChanges& changes) {
  const auto lang = orbrand_i18n::CURRENT.get();
  const auto joined = [](const std::vector<std::string>& parts, std::string_view between) {
    std::string out;
    for (const auto& part : parts) {
      if (!out.empty()) out += between;
      out += part;
    }
    return out;
  };
  if (!changes.notes.empty()) return joined(changes.notes, " \u00b7 ");
  std::vector<std::string> paths;
  for (const auto& changed : changes.changed) paths.push_back(changed.path);
  paths.insert(paths.end(), changes.added.begin(), changes.added.end());
  paths.insert(paths.end(), changes.removed.begin(), changes.removed.end());
  if (paths.empty()) return orbrand_i18n::lookup(lang, "daemon.pack.updated_nothing");
  return orbrand_i18n::format(lang, "daemon.pack.updated_files", {{"files", joined(paths, ", ")}});
}

namespace {

// Writes the whole text to a new or emptied file; `sync` waits until it is on the disk.
base::Result<void> write_whole(const fs::path& file, std::string_view text, bool sync) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(file.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const auto wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      return base::fail(file.string() + ": " + why);
    }
    done += static_cast<std::size_t>(wrote);
  }
  if ((sync && ::fsync(fd) != 0) | (::close(fd) != 0)) return base::fail(file.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace

base::Result<void> replace_file(const fs::path& file, std::string_view text) {
  const auto failed = [&](const base::Error& error) { return base::fail(file.string() + ": " + error.to_string()); };
  const auto folder = base::Folder::open(file.parent_path());
  if (!folder) return failed(folder.error());
  base::ReplaceOptions options;
  // An earlier build wrote through "<name>.partial" and left it behind when it was killed.
  options.also_leftover = [legacy = file.filename().native() + ".partial"](std::string_view entry) {
    return entry == legacy;
  };
  if (auto replaced = base::replace_file(*folder, file.filename().native(), text, options); !replaced)
    return failed(replaced.error());
  return {};
}

namespace {

base::Error file_error(const fs::path& path, const std::error_code& failed) {
  return base::fail(path.string() + ": " + failed.message());
}

}  // namespace

// The pack's files as a new tree "files.new", swapped in for "files" once every file is written:
// a failure leaves the bots the old tree whole.
base::Result<void> write_files(const fs::path& folder, const orbrand_ipc::pack::PackFiles& files) {
  std::error_code failed;
  const auto fresh = folder / "files.new";
  const auto current = folder / "files";
  const auto old = folder / "files.old";
  fs::remove_all(fresh, failed);
  fs::remove_all(old, failed);
  if (!files.empty()) {
    for (const auto& [path, text] : files) {
      const auto target = fresh / path;
      fs::create_directories(target.parent_path(), failed);
      if (failed) return file_error(target.parent_path(), failed);
      TRY(write_whole(target, text, false));
    }
  }
  failed.clear();
  // One exchange puts the new tree in place, so a kill at any moment leaves "files" the old tree
  // or the new one; the old one, now "files.new", goes next (or with the next write).
  if (!files.empty() && ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0) {
    fs::remove_all(fresh, failed);
    return {};
  }
  // No tree yet, or a file system without the exchange: two renames.
  if (fs::exists(current, failed)) {
    fs::rename(current, old, failed);
    if (failed) return file_error(current, failed);
  }
  if (!files.empty()) {
    fs::rename(fresh, current, failed);
    if (failed) {
      std::error_code ignored;
      fs::rename(old, current, ignored);
      return file_error(fresh, failed);
    }
  }
  fs::remove_all(old, failed);
  return {};
}

std::shared_ptr<std::mutex> lock_of(const std::string& id) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard held(guard);
  auto& slot = locks[id];
  if (auto live = slot.lock()) return live;
  auto made = std::make_shared<std::mutex>();
  slot = made;
  return made;
}

}  // namespace orbrand_engine::packs
