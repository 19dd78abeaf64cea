#include "orbrand_ipc/names.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "base/utf8.hpp"

namespace orbrand_ipc {
namespace {

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

constexpr std::array<std::string_view, 19> readable_extensions = {
    "md",  "pdf", "txt", "csv", "tsv",  "xml",  "eml",  "log",  "jpg",  "png",
    "gif", "tif", "json", "html", "jpeg", "heic", "tiff", "xlsx", "xlsm"};

}  // namespace

std::optional<std::string_view> last_component(std::string_view path) {
  while (!path.empty()) {
    const auto slash = path.rfind('/');
    const std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::string_view before = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    if (component.empty() || component == ".") {
      path = before;
      continue;
    }
    if (component == "..") return std::nullopt;
    return component;
  }
  return std::nullopt;
}

std::string safe_file_name(std::string_view name) {
  std::string safe(base::utf8::trim_white_space(name));
  for (char& c : safe) {
    if (c == '/' || c == ':' || c == '\\' || c == '\0') c = '-';
  }
  std::string_view rest = safe;
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  return std::string(base::utf8::trim_white_space(rest));
}

bool valid_folder(std::string_view name) {
  const std::string_view trimmed = base::utf8::trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > 64) return false;
  if (trimmed.front() == '.') return false;
  // NUL too: the system call would cut the name short there, and the folder used would not be
  // the one checked.
  if (trimmed.find_first_of(std::string_view("/:\\\0", 4)) != std::string_view::npos) return false;
  return !equals_ascii_case_insensitive(trimmed, "done");
}

bool readable_file(std::string_view path) {
  const auto file_name = last_component(path);
  if (!file_name) return false;
  const auto dot = file_name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string extension =
      base::utf8::lower_case(base::utf8::repair(file_name->substr(dot + 1))).value_or(std::string());
  return std::find(readable_extensions.begin(), readable_extensions.end(), extension) != readable_extensions.end();
}

}  // namespace orbrand_ipc
