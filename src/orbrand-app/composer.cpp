// The composer's operations on the main view: sending, attaching files, pasting, the outgoing
// chips, the folder action and dictation. The requests' wire model is brought in here.

#include "orbrand_app/composer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/beneath.hpp"
#include "base/local_zone.hpp"
#include "base/replace_file.hpp"
#include "base/time_format.hpp"
#include "base/utf8.hpp"
#include "orbrand_app/opener.hpp"
#include "orbrand_app/thread_items.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/names.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_ipc/request.hpp"

namespace orbrand::view {

void Platform::reveal_path(std::filesystem::path path) { opener::reveal(std::move(path)); }

namespace composer {
namespace {

namespace request = orbrand_ipc::request;

std::string text_of(std::string_view key) { return orbrand_i18n::lookup(orbrand_i18n::CURRENT.get(), key); }

// The components that name something: empty ones and "." are passed over.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  // The leading slash is kept as a part of its own, so "/a" and "a" stay different. "/a//b/./"
  // gives "/", "a" and "b", while ".." is kept as written.
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const auto part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return parts;
}

std::string shown_name(std::string_view path) {
  return base::utf8::repair(orbrand_ipc::last_component(path).value_or(std::string_view()));
}

// Only the name is folded, so the ending must already be in lower case. Adding 32 turns an ASCII
// capital into its small letter: 'P' is 80 and 'p' is 112.
bool ends_with_ascii_case(std::string_view name, std::string_view ending) {
  if (name.size() < ending.size()) return false;
  const auto tail = name.substr(name.size() - ending.size());
  return std::equal(tail.begin(), tail.end(), ending.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
  });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// The user's own folder inside the temporary folder, opened without following a link.
base::Result<base::Folder> own_folder_in(const std::filesystem::path& temporary_folder) {
  const std::string name = fmt::format("orbrand-{}", ::getuid());
  const auto path = temporary_folder / name;
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(system_error_text(errno));
  auto temporary = base::Folder::open(temporary_folder);
  if (!temporary) return base::fail(temporary.error().message());
  auto folder = temporary->folder(name);
  if (!folder) {
    // The name is a link or no folder at all. errno is still the one left by folder(), so no call
    // that may change it belongs in between.
    if (errno == ELOOP || errno == ENOTDIR) return base::fail(fmt::format("{} is not a folder of this user", path.string()));
    return base::fail(system_error_text(errno));
  }
  struct stat info {};
  // Asked of the open descriptor and not of the path, so owner and mode belong to the very folder
  // that is returned, even if the name is replaced meanwhile.
  if (::fstat(folder->fd(), &info) != 0) return base::fail(system_error_text(errno));
  if (info.st_uid != ::getuid()) return base::fail(fmt::format("{} is not a folder of this user", path.string()));
  // A folder that was already there may be open to others: 0755 & 077 is 055, so it is narrowed to
  // 0700. With 0700 the result is 0 and nothing changes.
  if ((info.st_mode & 077) != 0 && ::fchmod(folder->fd(), 0700) != 0) return base::fail(system_error_text(errno));
  return folder;
}

}  // namespace

// Compares the spelling only: "/a//b" equals "/a/b", but a link or a ".." that leads to the same
// file does not count as equal.
bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

Chip outgoing_chip(std::string_view path) {
  Chip chip;
  chip.name = shown_name(path);
  chip.path = std::string(path);
  static constexpr std::string_view pictures[] = {".jpg", ".jpeg", ".png", ".gif", ".tif", ".tiff"};
  chip.thumbnail = std::any_of(std::begin(pictures), std::end(pictures),
                               [&](std::string_view ending) { return ends_with_ascii_case(chip.name, ending); });
  return chip;
}

std::vector<Chip> outgoing(const State& state) {
  std::vector<Chip> chips;
  chips.reserve(state.composer_files.size());
  for (const auto& path : state.composer_files) chips.push_back(outgoing_chip(path));
  return chips;
}

// Without a selected bot or a connection nothing is sent, and text and files stay in the composer.
// Files alone are enough to send; white space alone is not.
void submit(Orbrand& view) {
  State& state = view.state();
  if (!state.selected || !view.is_connected()) return;
  const std::string& text = state.composer.text;
  if (base::utf8::trim_white_space(text).empty() && state.composer_files.empty()) return;
  std::vector<std::string> files = std::exchange(state.composer_files, {});
  state.composer_notice.reset();
  view.send(request::Send{.bot = *state.selected, .text = text, .files = std::move(files)});
  // The local text refers to this string, so it may be cleared only after the request has taken
  // its copy.
  state.composer.text.clear();
  view.render();
}

void add_files(Orbrand& view, const std::vector<std::string>& paths) {
  State& state = view.state();
  state.composer_notice.reset();
  const auto lang = orbrand_i18n::CURRENT.get();
  for (const auto& path : paths) {
    // stat follows links, so a link to a regular file is accepted. A path with a NUL is refused
    // before that call, because c_str() would end at the NUL and another file would be examined.
    struct stat info {};
    // A path that is not UTF-8 could never travel in a request.
    if (!base::utf8::is_valid(path) || path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode) || !orbrand_ipc::readable_file(path)) {
      state.composer_notice = orbrand_i18n::format(lang, "app.composer.file_unreadable", {{"name", shown_name(path)}});
      continue;
    }
    if (state.composer_files.size() >= max_files) {
      state.composer_notice = orbrand_i18n::format(lang, "app.composer.files_max", {{"max", max_files}});
      break;
    }
    // Looks at the paths added earlier in this call as well, so one that is given twice is
    // attached once.
    const bool attached = std::any_of(state.composer_files.begin(), state.composer_files.end(),
                                      [&](const std::string& held) { return same_path(held, path); });
    if (!attached) state.composer_files.push_back(path);
  }
  view.render();
}

void remove_file(Orbrand& view, std::size_t index) {
  auto& files = view.state().composer_files;
  if (index < files.size()) files.erase(files.begin() + static_cast<std::ptrdiff_t>(index));
  view.render();
}

void text_changed(Orbrand& view, std::string text) { view.state().composer.text = std::move(text); }

std::vector<std::string> paths_from_uri_list(std::string_view list) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    const auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    static constexpr std::string_view scheme = "file://";
    // Cut to the seven characters of the scheme at most, which turns the test of the ending into a
    // test of the whole start, with capitals accepted. A shorter line fails.
    if (!ends_with_ascii_case(line.substr(0, std::min(line.size(), scheme.size())), scheme)) continue;
    line.remove_prefix(scheme.size());
    const auto slash = line.find('/');
    if (slash == std::string_view::npos) continue;
    const auto host = line.substr(0, slash);
    if (!host.empty() && host != "localhost") continue;
    line.remove_prefix(slash);
    std::string path;
    bool sound = true;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '%') {
        path += line[i];
        continue;
      }
      // Both digits must lie inside the line. "/a%20" has 5 characters with the % at 2, and 2 + 2
      // = 4 is below 5; "/a%2" has only 4, so the whole path is dropped.
      const int high = i + 2 < line.size() ? hex_value(line[i + 1]) : -1;
      const int low = i + 2 < line.size() ? hex_value(line[i + 2]) : -1;
      if (high < 0 || low < 0) {
        sound = false;
        break;
      }
      // "%20" gives 2 * 16 + 0 = 32, a space. The result may hold a NUL or text that is not UTF-8;
      // add_files refuses both.
      path += static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (sound) paths.push_back(std::move(path));
  }
  return paths;
}

// The declared type and the first bytes must agree. Too few bytes compare unequal, since substr
// stops at the end. The returned views point to literals and stay valid.
std::optional<std::string_view> picture_extension(std::string_view media_type, std::string_view bytes) {
  const auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  if (media_type == "image/png" && starts("\x89PNG\r\n\x1a\n")) return "png";
  if ((media_type == "image/jpeg" || media_type == "image/jpg") && starts("\xFF\xD8\xFF")) return "jpg";
  if (media_type == "image/gif" && (starts("GIF87a") || starts("GIF89a"))) return "gif";
  // The lengths are given because these marks contain a NUL, at which a view made from the plain
  // literal would end.
  if (media_type == "image/tiff" && (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))))
    return "tiff";
  return std::nullopt;
}

base::Result<std::filesystem::path> save_picture(const std::filesystem::path& temporary_folder, std::string_view stem,
                                                 std::string_view extension, std::string_view bytes) {
  auto folder = own_folder_in(temporary_folder);
  if (!folder.ok()) return base::fail(folder.error().message());
  // Two pictures pasted within one second would get one name: the later one gets a number. The
  // picture has its name only once it is whole.
  base::NewFileOptions options;
  options.mode = 0600;
  auto saved = base::write_new_file(
      folder.value(),
      [&](unsigned number) {
        // With the extension "png", number 1 gives "stem.png" and number 2 gives "stem 2.png";
        // past 10000 no name is offered.
        if (number > 10000) return std::string();
        return number == 1 ? fmt::format("{}.{}", stem, extension) : fmt::format("{} {}.{}", stem, number, extension);
      },
      [&](int fd) -> base::Result<void> {
        for (std::string_view rest = bytes; !rest.empty();) {
          const ssize_t wrote = ::write(fd, rest.data(), rest.size());
          if (wrote < 0 && errno == EINTR) continue;
          // A write may take only part of the bytes, and the loop goes on with the rest. A result
          // of 0 sets no errno, so it is reported as a full disk.
          if (wrote <= 0) return base::fail(system_error_text(wrote < 0 ? errno : ENOSPC));
          rest.remove_prefix(static_cast<std::size_t>(wrote));
        }
        return {};
      },
      options);
  if (!saved) return base::fail(saved.error().message());
  // Builds the same folder name as own_folder_in; a change to one has to be made in the other.
  return temporary_folder / fmt::format("orbrand-{}", ::getuid()) / saved->name;
}

// Gathers copied files and saved pictures as paths and attaches them through one add_files call,
// so pictures meet the same checks and limit as files. Text is only noted here, not inserted.
bool paste(Orbrand& view, const std::vector<ClipEntry>& clipboard, const PasteSetup& setup) {
  State& state = view.state();
  std::vector<std::string> collected;
  bool has_text = false;
  for (const auto& entry : clipboard) {
    if (std::holds_alternative<ClipText>(entry)) {
      has_text = true;
    } else if (const auto* files = std::get_if<ClipFiles>(&entry)) {
      collected.insert(collected.end(), files->paths.begin(), files->paths.end());
    } else if (const auto* picture = std::get_if<ClipPicture>(&entry)) {
      const auto extension = picture_extension(picture->media_type, picture->bytes);
      if (!extension) {
        state.composer_notice = text_of("app.composer.picture_unreadable");
        continue;
      }
      const base::LocalTime local = base::local_zone().local_time(view.now().to_sys_seconds());
      const std::string stem = text_of("app.composer.pasted_name") + " " + base::format_time("%H.%M.%S", local);
      auto saved = save_picture(setup.temporary_folder, stem, *extension, picture->bytes);
      if (saved.ok()) {
        collected.push_back(saved.value().native());
      } else {
        state.composer_notice = saved.error().message();
      }
    }
  }
  if (!collected.empty()) {
    add_files(view, collected);
    return true;
  }
  view.render();
  return state.composer_notice.has_value() && !has_text;
}

std::filesystem::path bot_folder(const std::filesystem::path& folders, std::string_view bot_name) {
  // The raw name must not be joined: a slash in it would add folders, and a name that starts with
  // one would replace the left side of the path altogether.
  return folders / orbrand_ipc::safe_file_name(bot_name);
}

std::string joined(std::string_view base, std::string_view heard) {
  // Only the end of the base: white space inside it stays as typed.
  std::size_t keep = 0;
  for (std::size_t pos = 0; pos < base.size();) {
    const auto cp = base::utf8::decode(base, pos);
    // Moves past each character that is not white space or cannot be decoded, so keep ends after
    // the last such one. "Hi  " keeps 2 bytes, and joined with " there " it gives "Hi there".
    if (!cp || !base::utf8::is_white_space(*cp)) keep = pos;
  }
  const std::string_view kept = base.substr(0, keep);
  const std::string_view words = base::utf8::trim_white_space(heard);
  if (kept.empty()) return std::string(words);
  if (words.empty()) return std::string(kept);
  std::string text(kept);
  text += ' ';
  text += words;
  return text;
}

bool listening(const State& state) { return state.listening != nullptr; }

void toggle_listen(Orbrand& view, std::function<void()> wake, const StartHelper& start) {
  State& state = view.state();
  if (state.listening) {
    // Only asks for the end: the dictation stays in the state, so that take_heard can still take
    // the final text, and is cleared there.
    state.listening->listening->stop();
    view.render();
    return;
  }
  state.listen_error.reset();
  auto started = start ? start(std::move(wake)) : listen::Listening::start(std::move(wake));
  if (!started.ok()) {
    state.listen_error = started.error().message();
    view.render();
    return;
  }
  auto dictation = std::make_shared<Dictation>();
  dictation->listening = std::move(started).value();
  dictation->base = state.composer.text;
  state.listening = std::move(dictation);
  view.render();
}

bool take_heard(Orbrand& view) {
  State& state = view.state();
  if (!state.listening) return false;
  // This copy of the pointer keeps the dictation alive past the reset below and while the view
  // renders.
  const std::shared_ptr<Dictation> dictation = state.listening;
  bool ended = false;
  bool focus = false;
  for (auto& heard : dictation->listening->take()) {
    if (heard.kind == listen::Heard::Kind::Error) {
      state.listen_error = std::move(heard.text);
    } else {
      // Joined to the text from the start of the dictation, not to the current text. After the
      // partial results "good" and "good day" the composer holds "good day" once, not both.
      state.composer.text = joined(dictation->base, heard.text);
    }
    // A final result or an error ends the dictation, and whatever was taken after it is dropped.
    if (heard.kind != listen::Heard::Kind::Partial) {
      ended = true;
      focus = true;
      break;
    }
  }
  // Output that ended without a final line ends the dictation too, keeping the text.
  if (!ended && dictation->listening->closed()) ended = true;
  if (ended) state.listening.reset();
  view.render();
  return focus;
}

}  // namespace composer

void Orbrand::open_folder() {
  const orbrand_ipc::Bot* bot = selected_bot();
  if (bot == nullptr) return;
  const auto& threads = state_.threads;
  if (const auto thread = threads.find(bot->id); thread != threads.end()) {
    const auto& items = thread->second.items;
    // The std::get below throws for a row that is not a Notice, so this depends on last_saved_file
    // giving only such rows.
    if (const auto row = last_saved_file(items)) {
      if (const auto path = saved_file(std::get<tavik_core::model::Notice>(items[*row].content).text)) {
        platform_.reveal_path(*path);
        return;
      }
    }
  }
  // Reached when the thread has no saved file or its path cannot be had. A folder that does not
  // exist is not created, and then nothing opens.
  const auto folder = composer::bot_folder(orbrand_ipc::folders_dir(), bot->name);
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) platform_.open_path(folder);
}


}  // namespace orbrand::view
