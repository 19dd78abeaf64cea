#include "orbrand_app/prefs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/beneath.hpp"
#include "base/json.hpp"
#include "base/replace_file.hpp"
#include "base/utf8.hpp"
#include "orbrand_app/log.hpp"
#include "orbrand_ipc/paths.hpp"

using orbrand::prefs::Appearance;

template <>
inline constexpr auto base::json::describe<Appearance> = base::json::record(
    "Appearance", base::json::field("theme", &Appearance::theme, base::json::default_to("Default Light")),
    base::json::field("ui_font", &Appearance::ui_font, base::json::default_when_missing),
    base::json::field("mono_font", &Appearance::mono_font, base::json::default_to("JetBrains Mono")),
    base::json::field("font_size", &Appearance::font_size, base::json::default_to(16.0F)),
    base::json::field("language", &Appearance::language, base::json::default_to("en")));

namespace orbrand::prefs {
namespace {

std::string error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// The shortest text that reads back as the same float, with a decimal point.
std::string size_text(float size) {
  char buffer[32];
  const auto made = std::to_chars(buffer, buffer + sizeof buffer, size);
  std::string text(buffer, made.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::filesystem::path file() { return orbrand_ipc::home() / "app.json"; }

float clamp_size(float size) noexcept {
  if (std::isnan(size)) return Appearance{}.font_size;
  return std::clamp(size, MIN_SIZE, MAX_SIZE);
}

Appearance parse(std::string_view text) {
  auto read = base::json::read<Appearance>(text);
  if (!read.ok()) return Appearance{};
  Appearance appearance = std::move(read).value();
  appearance.font_size = clamp_size(appearance.font_size);
  return appearance;
}

std::string to_text(const Appearance& appearance) {
  // The toolkit writes a float through double (11.7 as 11.699999809265137); the size's line gets
  // the float's own shortest form. A text value cannot hold a raw line feed, so the line start
  // is found only where the key is.
  std::string text = base::json::write_pretty(appearance);
  constexpr std::string_view key = "\n  \"font_size\": ";
  const auto at = text.find(key);
  if (at == std::string::npos) return text;
  const auto start = at + key.size();
  const auto end = text.find_first_of(",\n", start);
  text.replace(start, end - start, size_text(appearance.font_size));
  return text;
}

Appearance load() {
  std::ifstream in(file(), std::ios::binary);
  if (!in) return Appearance{};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !base::utf8::is_valid(text)) return Appearance{};
  return parse(text);
}

void save(const Appearance& appearance) {
  const auto path = file();
  const auto folder = path.parent_path();
  const auto warn = [&](const std::string& why) {
    log::target("orbrand::prefs")->warn("saving {}: {}", base::utf8::repair(path.native()), why);
  };
  // A missing home is made private, as the daemon makes it; an existing one is left as it is.
  std::error_code ignored;
  if (!std::filesystem::exists(folder, ignored)) {
    std::filesystem::create_directories(folder, ignored);
    ::chmod(folder.c_str(), 0700);
  }
  const std::string text = to_text(appearance);
  const auto opened = base::Folder::open(folder);
  if (!opened) {
    warn(error_text(errno));
    return;
  }
  base::ReplaceOptions options;
  options.mode = 0644;
  // An earlier build's temporaries: ".app.json." and six letters or digits.
  options.also_leftover = [](std::string_view entry) {
    constexpr std::string_view legacy = ".app.json.";
    return entry.size() == legacy.size() + 6 && entry.starts_with(legacy) &&
           entry.find('.', legacy.size()) == std::string_view::npos;
  };
  if (auto replaced = base::replace_file(*opened, path.filename().native(), text, options); !replaced)
    warn(replaced.error().to_string());
}

std::vector<std::string> installed(std::span<const std::string_view> candidates,
                                   std::span<const std::string> installed_families) {
  std::vector<std::string> kept;
  for (const auto candidate : candidates)
    if (std::find(installed_families.begin(), installed_families.end(), candidate) != installed_families.end())
      kept.emplace_back(candidate);
  return kept;
}

}  // namespace orbrand::prefs
