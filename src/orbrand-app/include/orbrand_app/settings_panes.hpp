#pragma once
// What the General, Statistics and Industry packs panes of the Settings window compute without
// the UI framework: the shortcut files that ship beside the app, the statistics table's cells,
// the month summary's months and periods, and the texts of a pack card. The Qt side draws them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/instant.hpp"
#include "orbrand_i18n/lang.hpp"

namespace orbrand_ipc {
struct AgentStats;
struct Summary;
namespace pack {
struct PackInfo;
struct PackChanges;
}  // namespace pack
}  // namespace orbrand_ipc

namespace orbrand::settings_window {

// One shortcut file: its name without the last extension, and its full path.
struct Shortcut {
  std::string name;
  std::filesystem::path path;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// The folder of the language's shortcut files for the program at `executable`: the executable's
// parent's parent, then share/Shortcuts/<en|nb>. Nothing when the path has no such parents.
std::optional<std::filesystem::path> shortcut_folder(const std::filesystem::path& executable, orbrand_i18n::Lang lang);

// The "*.shortcut" entries of that folder (the extension compared exactly; ".shortcut" alone has
// none), names made valid UTF-8, sorted by name and then path, byte-wise. Empty when the folder
// cannot be listed; entries that cannot be read are skipped. Never fails.
std::vector<Shortcut> siri_shortcuts(const std::filesystem::path& executable, orbrand_i18n::Lang lang);

// The running program's path (empty when it cannot be had).
std::filesystem::path running_executable();

// "Claude Code", "Grok Build", "Tavik", or the id as it stands.
std::string agent_name(std::string_view id);

// part × 100 / whole, rounded half away from zero, as "{value}%"; "–" when the whole is 0.
std::string share_text(orbrand_i18n::Lang lang, std::uint32_t part, std::uint32_t whole);

// "{percent} ({approved} of {proposals})" for the Approved unchanged column.
std::string approved_text(orbrand_i18n::Lang lang, const orbrand_ipc::AgentStats& stats);

// The amount with exactly two decimals and a full stop, no grouping ("1234.50").
std::string two_decimals(double amount);

// A calendar month.
struct Month {
  std::int32_t year = 1970;
  std::uint32_t month = 1;  // 1 to 12
  friend bool operator==(const Month&, const Month&) = default;
};

// The local month of the instant.
Month local_month(base::Instant instant);

// The month `step` months from `shown`, or nothing when that is later than `now`.
std::optional<Month> step_month(Month shown, std::int32_t step, Month now);

// From local midnight on the month's first day to the next month's, the end replaced by `now`
// when that is earlier; nothing when either midnight does not exist in the local zone.
std::optional<std::pair<base::Instant, base::Instant>> summary_period(Month month, base::Instant now);

// "{month} so far" for the current month, else "{month} {year}".
std::string month_title(orbrand_i18n::Lang lang, Month month, bool current);

// The card's lines under the tiles: decided, warned (empty when nothing was warned) and cost.
struct SummaryLines {
  std::string decided;
  std::string warned;
  std::string cost;
};
SummaryLines summary_lines(orbrand_i18n::Lang lang, const orbrand_ipc::Summary& summary);

// One tile of the month summary card.
struct SummaryTile {
  std::uint32_t count = 0;
  std::string label;
  bool warning = false;  // drawn in the warning colour
};
std::vector<SummaryTile> summary_tiles(orbrand_i18n::Lang lang, const orbrand_ipc::Summary& summary);

// A pack card's texts.
struct PackLines {
  std::string title;      // "name version"
  std::string publisher;  // verified or unverified line
  bool verified = false;
  std::string bots;   // "Bots: …" or that they have been deleted
  std::string files;  // "{files} knowledge files and templates · {id}"
  std::string remove_confirm;
};
PackLines pack_lines(orbrand_i18n::Lang lang, const orbrand_ipc::pack::PackInfo& pack);

// An update block's texts; the optional lines are empty when their lists are.
struct UpdateLines {
  std::string title;
  std::string install;
  std::vector<std::string> notes;  // each after "• "
  struct Change {
    std::string path;
    std::vector<std::string> lines;  // removed ("− ") before added ("+ ")
    std::vector<bool> added;         // per line: an added one
  };
  std::vector<Change> changed;
  std::string added;
  std::string removed;
  std::string new_bots;
};
UpdateLines update_lines(orbrand_i18n::Lang lang, const orbrand_ipc::pack::PackChanges& update);

}  // namespace orbrand::settings_window
