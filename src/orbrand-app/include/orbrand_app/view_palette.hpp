#pragma once
// The command palette in the main window: the snapshot of the window's state the catalogue is
// built from, and carrying out the chosen item. What lies outside the main view (the Settings
// window, installing an update) goes through an Outside, so the whole table runs in tests.

#include <optional>

#include "orbrand_app/palette.hpp"
#include "orbrand_app/updater.hpp"

namespace orbrand::view {

class Orbrand;

namespace palette_items {

// The app around the main window.
class Outside {
 public:
  virtual ~Outside() = default;
  // Opens the Settings window at the pane.
  virtual void settings_at(palette::Pane pane) = 0;
  // Opens the Settings window at About and installs the release there.
  virtual void install_update(const updater::Latest& release) = 0;
};

// The palette's input from the view's state, the release the update check found and whether this
// copy can install it.
palette::Input input(const Orbrand& view, const std::optional<updater::Latest>& update,
                     bool update_installable = true);

// Carries out a chosen item's `Do` (its window action, if any, ran before): closes the palette,
// then acts on the selected bot, the view or the app around it, and renders. Requests go only
// while connected; bot-bound items do nothing without a selected bot.
void carry_out(Orbrand& view, const palette::Do& what, const std::optional<updater::Latest>& update,
               Outside& outside);

// Closes the palette (a backdrop click, Escape); nothing when it is closed.
void dismiss(Orbrand& view);

}  // namespace palette_items
}  // namespace orbrand::view
