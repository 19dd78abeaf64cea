/*
 * Prepares the texts and values the settings window shows: shortcut files, agent names,
 * statistics, monthly summaries and packs with their updates. The functions keep no state; what
 * they need comes in as arguments, apart from the file system and the local zone. Some feed each
 * other: `running_executable` gives a path that `shortcut_folder` can start from, and a `Month`
 * can go through `step_month` to `summary_period` and `month_title`. Numbers are formatted here
 * where the rounding or the decimal mark matters, and the finished text is put into the translated
 * line.
 */
#include "orbrand_app/settings_panes.hpp"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <system_error>

#include "base/local_zone.hpp"
#include "base/utf8.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_ipc/agent.hpp"
#include "orbrand_ipc/month_period.hpp"
#include "orbrand_ipc/pack.hpp"
#include "orbrand_ipc/summary.hpp"

namespace orbrand::settings_window {
namespace fs = std::filesystem;
using orbrand_i18n::Lang;

namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

}  // namespace

// Goes from the program's folder to its sibling `share`: /opt/app/bin/tool gives
// /opt/app/share/Shortcuts/en, or nb for Norwegian.
std::optional<fs::path> shortcut_folder(const fs::path& executable, Lang lang) {
  if (executable.empty() || !executable.has_parent_path()) return std::nullopt;
  const fs::path folder = executable.parent_path();
  // The root is its own parent, so /tool has no sibling folder to offer. A relative bin/tool stops
  // here as well, since "bin" has no parent path.
  if (!folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
  return folder.parent_path() / "share" / "Shortcuts" / (lang == Lang::Nb ? "nb" : "en");
}

std::vector<Shortcut> siri_shortcuts(const fs::path& executable, Lang lang) {
  std::vector<Shortcut> found;
  const auto folder = shortcut_folder(executable, lang);
  if (!folder) return found;
  std::error_code error;
  fs::directory_iterator entries(*folder, error);
  // A folder that is missing or cannot be opened means no shortcuts, not an error.
  if (error) return found;
  // An entry that cannot be read ends the listing there; what was read stays.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const std::string file = entries->path().filename().native();
    const auto dot = file.rfind('.');
    // The ending has to match exactly, in lower case, with a name before it: ".shortcut" is passed
    // over, while "a.b.shortcut" is listed as "a.b".
    if (dot == std::string::npos || dot == 0 || file.compare(dot + 1, std::string::npos, "shortcut") != 0) continue;
    // Only the shown name is repaired to valid UTF-8. The path keeps the bytes of the file name,
    // or the file could not be opened again.
    found.push_back({base::utf8::repair(std::string_view(file).substr(0, dot)), *folder / file});
  }
  // The directory gives its entries in no fixed order. Repair can make two names equal, so the
  // path decides between those.
  std::sort(found.begin(), found.end(), [](const Shortcut& a, const Shortcut& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.path.native() < b.path.native();
  });
  return found;
}

// An empty path stands for failure; `shortcut_folder` answers that with nullopt.
fs::path running_executable() {
  std::error_code error;
  auto program = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : program;
}

// An id without a name here is shown as it is.
std::string agent_name(std::string_view id) {
  if (id == "claude") return "Claude Code";
  if (id == "grok") return "Grok Build";
  if (id == "tavik") return "Tavik";
  return std::string(id);
}

std::string share_text(Lang lang, std::uint32_t part, std::uint32_t whole) {
  // No share exists of nothing: a dash is shown instead of dividing by zero.
  if (whole == 0) return "\u2013";
  // Multiplied as a double, so a large `part` cannot overflow 32 bits. Halves round up: 1 of 8 is
  // 12.5 and shows as 13, and 199 of 200 already shows as 100.
  const double share = std::round(static_cast<double>(part) * 100.0 / static_cast<double>(whole));
  return orbrand_i18n::format(lang, "app.stats.percent", {{"value", static_cast<std::int64_t>(share)}});
}

std::string approved_text(Lang lang, const orbrand_ipc::AgentStats& stats) {
  const std::string percent = share_text(lang, stats.approved_unchanged, stats.proposals);
  return orbrand_i18n::format(lang, "app.stats.of",
                              {{"percent", percent},
                               {"approved", stats.approved_unchanged},
                               {"proposals", stats.proposals}});
}

std::string two_decimals(double amount) {
  // Not printf: Qt sets the process locale from LANG, and under nb_NO its mark is a comma. Fixed
  // notation never uses an exponent; 400 places hold the largest double.
  char text[400];
  // The largest double has 309 digits before the point, so with sign, point and two decimals 313
  // characters are enough. to_chars writes no terminating null, hence the string is built from the
  // two pointers.
  const auto made = std::to_chars(text, text + sizeof text, amount, std::chars_format::fixed, 2);
  return std::string(text, made.ptr);
}

// The zone can change the month: 23:30 UTC on 31 January is already February at UTC+1.
Month local_month(base::Instant instant) {
  const auto local = base::local_zone().local_time(instant.to_sys_seconds());
  return {local.year, local.month};
}

// Counts months from year 0, so a step across New Year needs no special case. Gives nullopt for a
// month after `now`; there is no limit backwards. Months must be 1 to 12, as `month - 1` is
// unsigned and would wrap at 0.
std::optional<Month> step_month(Month shown, std::int32_t step, Month now) {
  const std::int64_t index = static_cast<std::int64_t>(shown.year) * 12 + (shown.month - 1) + step;
  const std::int64_t limit = static_cast<std::int64_t>(now.year) * 12 + (now.month - 1);
  if (index > limit) return std::nullopt;
  // Rounded towards minus infinity, so months before year 0 step as well.
  const std::int64_t year = index >= 0 ? index / 12 : -((-index + 11) / 12);
  // One step back from January 2024 is index 24287: year 2023, remainder 11, so month 12. Index -1
  // gives year -1, month 12.
  return Month{static_cast<std::int32_t>(year), static_cast<std::uint32_t>(index - year * 12 + 1)};
}

std::optional<std::pair<base::Instant, base::Instant>> summary_period(Month month, base::Instant now) {
  auto period = orbrand_ipc::month_period(month.year, month.month);
  if (!period) return std::nullopt;
  // The running month ends at `now`; a month already past keeps its full length.
  if (now < period->second) period->second = now;
  return period;
}

// The caller decides what is current; that title leaves out the year.
std::string month_title(Lang lang, Month month, bool current) {
  const std::string name = orbrand_i18n::lookup(lang, "app.summary.month_" + std::to_string(month.month));
  if (current) return orbrand_i18n::format(lang, "app.summary.this_month", {{"month", name}});
  return orbrand_i18n::format(lang, "app.summary.month", {{"month", name}, {"year", month.year}});
}

SummaryLines summary_lines(Lang lang, const orbrand_ipc::Summary& s) {
  SummaryLines lines;
  lines.decided = orbrand_i18n::format(lang, "app.summary.decided",
                                       {{"count", s.proposals_decided},
                                        {"unchanged", s.approved_unchanged},
                                        {"edited", s.approved_edited},
                                        {"rejected", s.rejected}});
  if (s.warned != 0)
    lines.warned =
        orbrand_i18n::format(lang, "app.summary.warned_line", {{"count", s.warned}, {"rejected", s.warned_rejected}});
  // Made into text first, so the cost keeps its point and two decimals whatever the process locale
  // is.
  const std::string cost = two_decimals(s.cost_usd);
  lines.cost = orbrand_i18n::format(lang, "app.summary.cost", {{"runs", s.runs}, {"cost", cost}});
  return lines;
}

std::vector<SummaryTile> summary_tiles(Lang lang, const orbrand_ipc::Summary& s) {
  const std::pair<std::uint32_t, const char*> counts[] = {
      {s.mails_read, "mails_read"}, {s.files_read, "files_read"}, {s.files_done, "files_done"},
      {s.documents, "documents"},   {s.drafts, "drafts"},         {s.archived, "archived"},
      {s.sent, "sent"},             {s.cases_closed, "cases_closed"}, {s.warned, "warned"}};
  std::vector<SummaryTile> tiles;
  for (const auto& [count, key] : counts)
    tiles.push_back({count, orbrand_i18n::lookup(lang, std::string("app.summary.") + key), false});
  // Marks the last tile, so "warned" has to stay last in the list above. Counts of zero get a tile
  // too.
  tiles.back().warning = s.warned != 0;
  return tiles;
}

PackLines pack_lines(Lang lang, const orbrand_ipc::pack::PackInfo& pack) {
  PackLines lines;
  lines.title = pack.name + " " + pack.version;
  lines.verified = pack.verified.has_value();
  // `verified` holds a publisher name of its own, and that one is shown when present; otherwise it
  // is the name in `publisher`, with the unverified wording.
  lines.publisher = pack.verified
                        ? orbrand_i18n::format(lang, "app.settings_window.packs_verified", {{"publisher", *pack.verified}})
                        : orbrand_i18n::format(lang, "app.settings_window.packs_unverified",
                                               {{"publisher", pack.publisher}});
  lines.bots = pack.bot_names.empty()
                   ? orbrand_i18n::lookup(lang, "app.settings_window.packs_no_bots")
                   : orbrand_i18n::format(lang, "app.settings_window.packs_bots", {{"bots", joined(pack.bot_names)}});
  lines.files =
      orbrand_i18n::format(lang, "app.settings_window.packs_files", {{"files", pack.files}, {"id", pack.id}});
  lines.remove_confirm = orbrand_i18n::format(lang, "app.settings_window.packs_remove_confirm", {{"name", pack.name}});
  return lines;
}

UpdateLines update_lines(Lang lang, const orbrand_ipc::pack::PackChanges& update) {
  UpdateLines lines;
  lines.title = orbrand_i18n::format(lang, "app.settings_window.packs_update",
                                     {{"version", update.version}, {"from", update.from}});
  lines.install =
      orbrand_i18n::format(lang, "app.settings_window.packs_update_install", {{"version", update.version}});
  for (const auto& note : update.notes) lines.notes.push_back("\u2022 " + note);
  for (const auto& file : update.changed) {
    // `lines` and `added` run in parallel and must grow together: entry i of `added` tells whether
    // line i is new. One line removed and two added give false, true, true.
    UpdateLines::Change change{file.path, {}, {}};
    for (const auto& line : file.removed) {
      change.lines.push_back("\u2212 " + line);
      change.added.push_back(false);
    }
    for (const auto& line : file.added) {
      change.lines.push_back("+ " + line);
      change.added.push_back(true);
    }
    lines.changed.push_back(std::move(change));
  }
  // These three lines are set only when there is something to list, so an unset one means no such
  // change.
  if (!update.added.empty())
    lines.added = orbrand_i18n::format(lang, "app.settings_window.packs_update_added", {{"files", joined(update.added)}});
  if (!update.removed.empty())
    lines.removed =
        orbrand_i18n::format(lang, "app.settings_window.packs_update_removed", {{"files", joined(update.removed)}});
  if (!update.new_bots.empty())
    lines.new_bots =
        orbrand_i18n::format(lang, "app.settings_window.packs_update_bots", {{"bots", joined(update.new_bots)}});
  return lines;
}

}  // namespace orbrand::settings_window
