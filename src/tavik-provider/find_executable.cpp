/*
 * Finds the program file for a command name by trying places in a fixed order. The search path
 * comes first and needs a file that may be executed; a name that is itself a path is checked
 * directly instead. After that come install folders below the user's home and then the system
 * folders, where a regular file is enough. The first match wins, and no match gives an empty
 * optional.
 */
#include "tavik_provider/find_executable.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/search_path.hpp"

namespace tavik_provider {

namespace {

namespace fs = std::filesystem;

// An empty HOME counts as unset, and the user database is asked instead. Its strings lie in the
// local buffer, so the result is copied into a path before returning.
std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// A regular file, symbolic links followed.
bool regular_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_executable_file(const fs::path& path) { return regular_file(path) && ::access(path.c_str(), X_OK) == 0; }

// More than one path component: absolute, or a "/" between two non-empty parts.
bool names_a_path(std::string_view name) {
  // Counting parts skips empty ones: "bin/tool" has two and is a path, while "tool/" has one and
  // is searched for.
  if (!name.empty() && name.front() == '/') return true;
  int parts = 0;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    auto slash = name.find('/', pos);
    if (slash == std::string_view::npos) slash = name.size();
    if (slash > pos) ++parts;
    pos = slash + 1;
  }
  return parts > 1;
}

std::optional<fs::path> on_search_path(std::string_view name, const std::optional<fs::path>& home) {
  if (names_a_path(name)) {
    fs::path path(name);
    if (path.is_relative()) {
      // The error code keeps a vanished working folder from throwing.
      std::error_code ec;
      path = fs::current_path(ec) / path;
    }
    if (is_executable_file(path)) return path;
    return std::nullopt;
  }
  // The daemon may still be learning its PATH from the login shell.
  const auto search = base::search_path::get();
  // Ends only this part of the search; the caller still tries the fixed folders.
  if (!search) return std::nullopt;
  const std::string_view folders(*search);
  std::size_t pos = 0;
  while (pos <= folders.size()) {
    auto colon = folders.find(':', pos);
    if (colon == std::string_view::npos) colon = folders.size();
    std::string folder(folders.substr(pos, colon - pos));
    pos = colon + 1;
    // With home "/home/u", the entry "~/bin" becomes "/home/u/bin". Without a home the entry is
    // skipped.
    if (!folder.empty() && folder.front() == '~') {
      if (!home) continue;
      folder = home->string() + folder.substr(1);
    }
    fs::path candidate = fs::path(folder) / fs::path(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_executable(std::string_view name) {
  return find_executable(name, default_system_folders);
}

std::optional<fs::path> find_executable(std::string_view name, std::span<const fs::path> system_folders) {
  const auto home = home_folder();
  if (auto found = on_search_path(name, home)) return found;
  if (!home) return std::nullopt;
  // Plain text joins: a name that is itself a path stays below these folders.
  const std::string n(name);
  const std::string h = home->string() + "/";
  // For the name "pi" the first candidate is ".pi/local/pi" below the home folder.
  const fs::path candidates[] = {
      h + "." + n + "/local/" + n, h + ".local/bin/" + n, h + ".npm-global/bin/" + n,
      h + ".bun/bin/" + n,         h + ".volta/bin/" + n,
  };
  for (const auto& candidate : candidates)
    if (regular_file(candidate)) return candidate;
  for (const auto& folder : system_folders) {
    const fs::path candidate = folder.string() + "/" + n;
    if (regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tavik_provider
