#pragma once
// The new-bot designer's presses, the reading of a picked recipe or pack file, the two previews'
// texts, the welcome page's agent rows, and the export of the selected bot as a recipe. All of it
// works on the main view's state and runs on the UI thread; the window only draws what these
// functions leave there.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "orbrand_ipc/agent.hpp"
#include "orbrand_ipc/pack.hpp"
#include "orbrand_ipc/recipe.hpp"
#include "orbrand_ipc/suggestion.hpp"

namespace orbrand::view {
class Orbrand;
}

namespace orbrand::view::new_bot {

// The largest file the designer reads: a pack's files are capped at 4 MiB of text, so this leaves
// room for the rest of a pack and its escapes.
inline constexpr std::uint64_t max_picked_bytes = 16 * 1024 * 1024;

// The main screen's presses. Suggest and Create do nothing while not connected or with a blank
// description or name.
void suggest(Orbrand& view);
void create(Orbrand& view);
void cancel(Orbrand& view);
void toggle_routine(Orbrand& view);
// Picks the built-in recipe at that place in the list (while the designer is open).
void pick_built_in(Orbrand& view, std::size_t index);
// The welcome page's recipe button: a fresh designer with that recipe picked.
void open_with_recipe(Orbrand& view, std::size_t index);

// Offers the open dialog; the chosen file is read and recognised once the dialog answers.
void pick_recipe(Orbrand& view);
// Reads a picked file: only a regular file (also when reached through a link) of at most
// `max_picked_bytes`, opened without blocking, whose bytes are UTF-8.
base::Result<std::string> read_picked(const std::filesystem::path& path);
// Whether the text is a pack's: it holds "orbrand_pack" between quotes that are not escaped.
bool is_pack(std::string_view text);
// The outcome of reading a picked file, applied to the designer: a pack or a recipe preview, or
// the unreadable line. Dropped when the designer has closed meanwhile.
void picked(Orbrand& view, const base::Result<std::string>& text);

// The previews' presses.
void toggle_rehearsal(Orbrand& view);
void cancel_pack(Orbrand& view);
void cancel_recipe(Orbrand& view);
void install_pack(Orbrand& view);
void make_bot(Orbrand& view);

// The routine row under the inputs: its tick and text in the current language.
std::string routine_line(const orbrand_ipc::SuggestedRoutine& routine, bool keep);
// A row that is on or off.
std::string tick_row(bool on, std::string_view text);

// What the pack preview shows, top to bottom, in the current language.
struct PackScreen {
  std::string title;
  bool verified = false;  // the icon: circle-check, else triangle-alert
  std::string trust;      // the publisher line
  std::string description;  // empty: not shown
  std::string bots_title;
  struct Bot {
    std::string name;
    std::string asks_title;  // "Beyond the defaults…" or the nothing line
    std::vector<std::string> asks;
  };
  std::vector<Bot> bots;
  std::string files;
  std::string confidential;  // empty: not shown
  std::string rehearsal;
  std::string never;
};
PackScreen pack_screen(const orbrand_ipc::pack::PackPreview& preview, bool rehearsal);

// What the recipe preview shows, top to bottom, in the current language.
struct RecipeScreen {
  std::string title;
  std::string role;  // empty: not shown
  std::string asks_title;
  std::vector<std::string> asks;  // empty: the box holds only the nothing line, not in the warning colour
  std::vector<std::string> instructions;  // one row per line; empty when the instructions are blank
  std::string rehearsal;
  std::string never;
};
RecipeScreen recipe_screen(const orbrand_ipc::recipe::Recipe& recipe, bool rehearsal);

// One agent row of the welcome page.
struct AgentRow {
  std::string mark;  // "✓", "•" or "–"
  std::string name;
  std::string status;
  friend bool operator==(const AgentRow&, const AgentRow&) = default;
};
// The rows for the agent list, in its order; none while no list has come.
std::optional<std::vector<AgentRow>> agent_rows(const std::optional<std::vector<orbrand_ipc::AgentInfo>>& agents);

// Asks the daemon for the selected bot as a recipe; its reply opens the save dialog.
void export_recipe(Orbrand& view);

}  // namespace orbrand::view::new_bot
