/*
 * Turns a waiting count and a language into the tray's texts, treating an unknown count like zero.
 */
#include "orbrand_app/tray_face.hpp"

#include "orbrand_i18n/lookup.hpp"

namespace orbrand::tray {

Face face(std::optional<std::uint64_t> count, orbrand_i18n::Lang lang) {
  Face face;
  if (count && *count > 0) {
    face.title = " " + std::to_string(*count);
    face.waiting = orbrand_i18n::plural(lang, "app.queue.waiting", static_cast<std::int64_t>(*count));
  } else {
    face.waiting = orbrand_i18n::lookup(lang, "app.tray.none_waiting");
  }
  face.open = orbrand_i18n::lookup(lang, "app.tray.open");
  face.quit = orbrand_i18n::lookup(lang, "app.tray.quit");
  return face;
}

// Drops the one leading space that face() puts before the number: " 3" becomes "3", and an empty
// title stays empty.
std::string badge(const Face& face) { return face.title.empty() ? std::string() : face.title.substr(1); }

}  // namespace orbrand::tray
