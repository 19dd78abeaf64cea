/*
 * Checks and rewrites file and folder names, working on text alone and never touching the disk.
 * readable_file takes the last component of a path and looks its extension up in a fixed list,
 * while safe_file_name returns a changed name and valid_folder only judges one. For characters
 * that would disturb a displayed name, breaks_names holds the single rule: check_name refuses a
 * name with one, and its message quotes that name through shown_name, which makes them visible.
 */
#include "orbrand_ipc/names.hpp"

#include <algorithm>
#include <cstdio>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "base/utf8.hpp"
#include "orbrand_i18n/lookup.hpp"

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

// Walks back past empty and "." components: "a/b/./" shrinks to "a/b/.", then to "a/b", and gives
// "b". A ".." met on the way gives nothing, and so do "" and "/". The result is a view into path,
// so it must not outlive that text.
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
  // The checks ignore white space around the name, but the caller's text keeps it. The limit of 64
  // below is in bytes, not characters.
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
  // A dot in first place does not start an extension: ".pdf" is refused, while "report.PDF" goes
  // on with "pdf".
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string extension =
      base::utf8::lower_case(base::utf8::repair(file_name->substr(dot + 1))).value_or(std::string());
  return std::find(readable_extensions.begin(), readable_extensions.end(), extension) != readable_extensions.end();
}

bool breaks_names(char32_t c) noexcept {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string shown_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t start = pos;
    const auto c = base::utf8::decode(name, pos);
    if (!c) {
      base::utf8::append(out, base::utf8::replacement);
      continue;
    }
    if (!breaks_names(*c)) {
      out.append(name.substr(start, pos - start));
    } else if (*c <= 0x1F) {
      // The Unicode pictures for control characters stand in code order from U+2400, so a tab,
      // U+0009, is shown as U+2409.
      base::utf8::append(out, 0x2400 + *c);
    } else {
      char code[16];
      std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(*c));
      out += code;
    }
  }
  return out;
}

base::Result<void> check_name(std::string_view name) {
  std::size_t pos = 0;
  while (pos < name.size()) {
    // The loop relies on decode moving pos forward even when it fails. Bytes that do not decode
    // cause no refusal here.
    const auto c = base::utf8::decode(name, pos);
    if (c && breaks_names(*c)) {
      return base::fail(orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.names.unsafe",
                                             {{"name", shown_name(name)}}));
    }
  }
  return {};
}

}  // namespace orbrand_ipc
