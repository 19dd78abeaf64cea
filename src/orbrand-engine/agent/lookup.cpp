// Finding Grok Build, the interpreter folder of a script agent, and the not-installed message.

#include "orbrand_engine/agent/lookup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "agent/environment.hpp"
#include "agent/files.hpp"
#include "agent/text.hpp"
#include "base/search_path.hpp"
#include "base/utf8.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand_engine::agent {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t first_line_limit = 256;

// The folders of PATH in order, an empty element kept (it names the current folder, as in a
// shell). None at all when PATH is not set.
std::vector<fs::path> path_folders(const char* value) {
  std::vector<fs::path> folders;
  if (value == nullptr) return folders;
  const std::string_view text(value);
  std::size_t start = 0;
  while (true) {
    const auto colon = text.find(':', start);
    folders.emplace_back(std::string(text.substr(start, colon == std::string_view::npos ? colon : colon - start)));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return folders;
}

bool holds(const fs::path& folder, const std::string& name) { return detail::regular_file(folder / name); }

// The entries of a folder, highest name first (byte order), so that the newest version by name
// is tried first. Every entry counts, folder or not; a folder that cannot be listed gives none.
std::vector<fs::path> entries_highest_first(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().native());
  if (ec) return {};
  std::sort(names.begin(), names.end(), std::greater<>());
  std::vector<fs::path> entries;
  entries.reserve(names.size());
  for (auto& name : names) entries.push_back(folder / name);
  return entries;
}

// The first line of the program's first 256 bytes, read with one read, as text with invalid
// UTF-8 replaced, without the line feed and a carriage return before it. None when it cannot be
// read. O_NONBLOCK keeps a named pipe at that path from stalling the launch.
std::optional<std::string> first_line(const fs::path& program) {
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char bytes[first_line_limit];
  ssize_t count = 0;
  do {
    count = ::read(fd, bytes, sizeof bytes);
  } while (count < 0 && errno == EINTR);
  ::close(fd);
  if (count < 0) return std::nullopt;
  std::string text = base::utf8::repair(std::string_view(bytes, static_cast<std::size_t>(count)));
  if (const auto feed = text.find('\n'); feed != std::string::npos) text.resize(feed);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// The interpreter a `#!/usr/bin/env` line starts: the first word after env that is neither an
// option nor a variable assignment. None for any other first line. A name holding "/" is run by
// env as a path, without a search, so it needs no PATH either (and never leads the search out of
// the version folders).
std::optional<std::string> interpreter(std::string_view line) {
  if (!line.starts_with("#!")) return std::nullopt;
  std::string_view rest = base::utf8::trim_white_space(line.substr(2));
  constexpr std::string_view env = "/usr/bin/env";
  if (!rest.starts_with(env)) return std::nullopt;
  for (const auto word : detail::words(rest.substr(env.size()))) {
    if (word.starts_with('-') || word.find('=') != std::string_view::npos) continue;
    if (word == "." || word == ".." || word.find('/') != std::string_view::npos ||
        word.find('\0') != std::string_view::npos)
      return std::nullopt;
    return std::string(word);
  }
  return std::nullopt;
}

// The first candidate folder that holds the interpreter: the program's own folder, the version
// managers' trees, the per-user folders, then the system folders.
std::optional<fs::path> interpreter_folder(const fs::path& program, const std::string& name,
                                           std::span<const fs::path> system_folders) {
  if (const auto folder = program.parent_path(); !folder.empty() && holds(folder, name)) return folder;
  if (const auto home = detail::home()) {
    for (const auto& version : entries_highest_first(*home / "Library/Application Support/Vinto/runtimes" / name))
      for (const auto& build : entries_highest_first(version))
        if (holds(build / "bin", name)) return build / "bin";
    for (const auto& version : entries_highest_first(*home / ".nvm/versions" / name))
      if (holds(version / "bin", name)) return version / "bin";
    for (const char* folder :
         {".vinto/bin", ".volta/bin", ".local/share/mise/shims", ".asdf/shims", ".bun/bin", ".local/bin"})
      if (holds(*home / folder, name)) return *home / folder;
  }
  for (const auto& folder : system_folders)
    if (holds(folder, name)) return folder;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_grok() { return find_grok(tavik_provider::default_system_folders); }

std::optional<fs::path> find_grok(std::span<const fs::path> system_folders) {
  const std::string name = "grok";
  const auto search = base::search_path::get();
  for (const auto& folder : path_folders(search ? search->c_str() : nullptr))
    if (holds(folder, name)) return folder / name;
  if (const auto home = detail::home()) {
    for (const char* folder : {".grok/bin", ".local/bin", ".npm-global/bin", ".bun/bin"})
      if (holds(*home / folder, name)) return *home / folder / name;
  }
  for (const auto& folder : system_folders)
    if (holds(folder, name)) return folder / name;
  return std::nullopt;
}

std::optional<std::string> path_for(const fs::path& program) {
  return path_for(program, tavik_provider::default_system_folders);
}

std::optional<std::string> path_for(const fs::path& program, std::span<const fs::path> system_folders) {
  const auto search = base::search_path::get();
  const char* daemon_path = search ? search->c_str() : nullptr;
  const auto line = first_line(program);
  if (!line) return std::nullopt;
  const auto name = interpreter(*line);
  if (!name) return std::nullopt;
  for (const auto& folder : path_folders(daemon_path))
    if (holds(folder, *name)) return std::nullopt;
  const auto found = interpreter_folder(program, *name, system_folders);
  if (!found || found->native().find(':') != std::string::npos) return std::nullopt;
  // Without a PATH of its own the daemon has nothing to repeat; an empty element after the folder
  // would add the agent's current folder to its search.
  std::string value = found->native();
  if (daemon_path != nullptr) {
    value += ':';
    value += daemon_path;
  }
  return base::utf8::repair(value);
}

base::Error missing(std::string_view agent, std::string_view program) {
  return base::fail(orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.agent.missing",
                                         {{"agent", agent}, {"program", program}}));
}

namespace detail {

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::optional<std::size_t> start;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const auto cp = base::utf8::decode(text, pos);
    const bool space = cp && base::utf8::is_white_space(*cp);
    if (space && start) {
      out.push_back(text.substr(*start, at - *start));
      start.reset();
    } else if (!space && !start) {
      start = at;
    }
  }
  if (start) out.push_back(text.substr(*start));
  return out;
}

}  // namespace detail

}  // namespace orbrand_engine::agent
