// What an update of a pack changes: files added, removed and changed (with a few of the lines
// that only one side has), the update's notes, and bots the installed version does not have.

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/utf8.hpp"
#include "orbrand_ipc/pack.hpp"

namespace orbrand_ipc::pack {
namespace {

std::string_view without_trailing_white_space(std::string_view line) {
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto cp = base::utf8::decode(line, pos);
    if (!cp || !base::utf8::is_white_space(*cp)) end = pos;
  }
  return line.substr(0, end);
}

// The lines that are not blank, each without its trailing white space. A line feed ends a line;
// a carriage return before it goes with it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = without_trailing_white_space(line);
    if (!line.empty()) lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

// The first few lines of `lines` that `other` does not hold anywhere, duplicates kept.
std::vector<std::string> only_in(const std::vector<std::string_view>& lines, const std::vector<std::string_view>& other) {
  const std::unordered_set<std::string_view> elsewhere(other.begin(), other.end());
  std::vector<std::string> out;
  for (const auto line : lines) {
    if (out.size() == max_changed_lines) break;
    if (!elsewhere.contains(line)) out.emplace_back(line);
  }
  return out;
}

FileChange file_change(const std::string& path, std::string_view installed, std::string_view update) {
  const auto old_lines = lines_of(installed);
  const auto new_lines = lines_of(update);
  return {path, only_in(old_lines, new_lines), only_in(new_lines, old_lines)};
}

}  // namespace

PackChanges changes(const Pack& installed, const Pack& update) {
  PackChanges out;
  out.from = installed.version;
  out.version = update.version;
  out.notes = update.changes;
  for (const auto& [path, text] : update.files) {
    const auto old = installed.files.find(path);
    if (old == installed.files.end()) {
      out.added.push_back(path);
    } else if (old->second != text) {
      out.changed.push_back(file_change(path, old->second, text));
    }
  }
  for (const auto& [path, text] : installed.files)
    if (!update.files.contains(path)) out.removed.push_back(path);
  for (const auto& recipe : update.recipes) {
    const bool known = std::any_of(installed.recipes.begin(), installed.recipes.end(),
                                   [&](const recipe::Recipe& old) { return old.name == recipe.name; });
    if (!known) out.new_bots.push_back(recipe.name);
  }
  return out;
}

}  // namespace orbrand_ipc::pack
