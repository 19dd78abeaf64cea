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

#include "base/replace_file.hpp"
#include "orbrand_app/fd.hpp"
#include "orbrand_app/log.hpp"
#include "orbrand_app/view.hpp"

namespace orbrand::view {
namespace {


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

// Creates or replaces the file with the text whole (a file there keeps its permission bits); the
// system's error text on failure.
base::Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
  base::ReplaceOptions options;
  options.mode = 0644;
  options.keep_mode = true;
  return base::replace_file_at(path, text, options);
}

}  // namespace

std::string recipe_file_name(std::string_view recipe_name) {
  std::string name(recipe_name);
  for (char& c : name) {
    if (c == '/' || c == ':') c = '-';
  }
  return name + ".orbrand.json";
}

void Orbrand::packs_came(const std::vector<orbrand_ipc::pack::PackInfo>& packs) {
  std::vector<std::pair<std::string, std::string>> updates;
  for (const auto& pack : packs) {
    if (pack.update) updates.emplace_back(pack.name, pack.update->version);
  }
  state_.pack_updates = std::move(updates);
}

void Orbrand::save_recipe(const orbrand_ipc::recipe::Recipe& recipe) {
  const std::string name = recipe_file_name(recipe.name);
  std::string text = orbrand_ipc::recipe::write_pretty(recipe);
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
