// Recipes and packs as the main view meets them in the daemon's replies: the installed packs
// with an update waiting, and a bot exported as a recipe file the user saves.

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <spdlog/spdlog.h>

#include "base/json.hpp"
#include "orbrand_app/fd.hpp"
#include "orbrand_app/log.hpp"
#include "orbrand_app/view.hpp"

namespace orbrand::view {
namespace {

// What the window reads of an installed pack and of its waiting update; the rest stays as sent.
struct PackUpdate {
  std::string version;
};
struct PackEntry {
  std::string name;
  std::optional<PackUpdate> update;
};
struct RecipeName {
  std::string name;
};

}  // namespace
}  // namespace orbrand::view

template <>
inline constexpr auto base::json::describe<orbrand::view::PackUpdate> =
    base::json::record("PackChanges", base::json::field("version", &orbrand::view::PackUpdate::version));
template <>
inline constexpr auto base::json::describe<orbrand::view::PackEntry> = base::json::record(
    "PackInfo", base::json::field("name", &orbrand::view::PackEntry::name),
    base::json::field("update", &orbrand::view::PackEntry::update));
template <>
inline constexpr auto base::json::describe<orbrand::view::RecipeName> = base::json::record(
    "Recipe", base::json::field("name", &orbrand::view::RecipeName::name, base::json::default_when_missing));

namespace orbrand::view {
namespace {

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// The Downloads folder in the user's home, or "/" when no home is found.
std::filesystem::path downloads_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home) / "Downloads";
  char buffer[16384];
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return std::filesystem::path(found->pw_dir) / "Downloads";
  return "/";
}

// Creates or replaces the file with the text; the system's error text on failure.
base::Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return base::fail(system_error_text(errno));
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd.get(), text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return base::fail(wrote < 0 ? system_error_text(errno) : "failed to write whole buffer");
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (::close(fd.release()) != 0) return base::fail(system_error_text(errno));
  return {};
}

}  // namespace

std::string recipe_file_name(std::string_view recipe_name) {
  std::string name(recipe_name);
  for (char& c : name) {
    if (c == '/' || c == ':') c = '-';
  }
  return name + ".orbrand.json";
}

void Orbrand::packs_came(const std::vector<orbrand_ipc::raw::PackInfo>& packs) {
  std::vector<std::pair<std::string, std::string>> updates;
  for (const auto& pack : packs) {
    auto entry = base::json::read_value<PackEntry>(pack.json);
    if (!entry.ok()) {
      log::target("orbrand::view")->debug("a pack the window cannot read: {}", entry.error().to_log_string());
      continue;
    }
    if (entry->update) updates.emplace_back(std::move(entry->name), std::move(entry->update->version));
  }
  state_.pack_updates = std::move(updates);
}

void Orbrand::save_recipe(orbrand_ipc::raw::Recipe recipe) {
  auto named = base::json::read_value<RecipeName>(recipe.json);
  const std::string name = recipe_file_name(named.ok() ? named->name : std::string());
  std::string text = recipe.json.pretty();
  text += '\n';
  platform_.choose_save_path(downloads_folder(), name,
                             [text = std::move(text)](std::optional<std::filesystem::path> chosen) {
                               if (!chosen) return;
                               if (auto wrote = write_file(*chosen, text); !wrote.ok()) {
                                 log::target("orbrand::view")
                                     ->warn("saving the recipe to {}: {}", chosen->string(), wrote.error().to_string());
                               }
                             });
}

}  // namespace orbrand::view
