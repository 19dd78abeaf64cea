// The command palette's catalogue and its filter.

#include "orbrand_app/palette.hpp"

#include <unicode/uchar.h>

#include <array>

#include "base/utf8.hpp"
#include "orbrand_app/actions.hpp"
#include "orbrand_app/keys.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand::palette {
namespace {

using Words = std::span<const std::string_view>;

// The keyword lists, fixed in both languages.
constexpr std::array<std::string_view, 3> rehearsal_words{"rehearsal", "generalprøve", "simulate"};
// Spelling variants are needed only where neither word contains the other, since the filter looks
// for the query anywhere inside a keyword.
constexpr std::array<std::string_view, 4> shadow_words{"shadow", "skyggedrift", "compare", "sammenlign"};
constexpr std::array<std::string_view, 6> adjust_words{"shadow", "skyggedrift", "adjust",
                                                       "juster", "instructions", "instruksjoner"};
constexpr std::array<std::string_view, 5> proof_words{"audit", "revisjon", "revisjonsbilag", "proof", "pdf"};
constexpr std::array<std::string_view, 3> browser_words{"browser", "nettleser", "computer"};
constexpr std::array<std::string_view, 5> show_how_words{"record", "opptak", "demonstrate", "skill", "ferdighet"};
constexpr std::array<std::string_view, 3> skill_words{"skill", "ferdighet", "test"};
constexpr std::array<std::string_view, 5> import_words{"recipe", "oppskrift", "pack", "pakke", "orbrandpack"};
constexpr std::array<std::string_view, 4> queue_words{"approve", "godkjenn", "kø", "queue"};
constexpr std::array<std::string_view, 6> case_words{"case", "sak", "saker", "saksmappe", "job", "oppdrag"};
constexpr std::array<std::string_view, 6> appearance_words{"theme", "tema", "font", "skrift", "language", "språk"};
constexpr std::array<std::string_view, 5> general_words{"awake", "våken", "reminder", "påminnelse", "siri"};
constexpr std::array<std::string_view, 4> packs_words{"pack", "pakke", "bransje", "industry"};
constexpr std::array<std::string_view, 4> statistics_words{"cost", "kost", "runs", "kjøringer"};
constexpr std::array<std::string_view, 4> about_words{"update", "oppdatering", "version", "versjon"};
// "update" also stands in the pack, check and About lists, so typing it brings up those items
// together with this one.
constexpr std::array<std::string_view, 5> install_words{"update", "oppdater", "oppdatering", "install", "installer"};
constexpr std::array<std::string_view, 5> pack_update_words{"update", "oppdater", "oppdatering", "pack", "pakke"};
constexpr std::array<std::string_view, 7> check_words{"update", "oppdater", "oppdatering", "version",
                                                      "versjon", "new", "ny"};

// Holds a translation key instead of a title, because the language is known only when the groups
// are built.
struct PaneRow {
  Pane pane;
  std::string_view title_key;
  Words words;
};
// Row order is the order of the items in the settings group. The spans point at the arrays above,
// which have static storage and so outlive every use of this table.
constexpr std::array<PaneRow, 5> panes{{
    {Pane::Appearance, "app.settings_window.appearance", appearance_words},
    {Pane::General, "app.settings_window.general", general_words},
    {Pane::Packs, "app.settings_window.packs", packs_words},
    {Pane::Statistics, "app.settings_window.statistics", statistics_words},
    {Pane::About, "app.settings_window.about", about_words},
}};

// Looks keys up in one language for the whole build.
struct Texts {
  // Read once, when groups() constructs its Texts, so a change of CURRENT halfway through a build
  // cannot mix two languages in one catalogue.
  orbrand_i18n::Lang lang = orbrand_i18n::CURRENT.get();

  std::string operator()(std::string_view key) const { return orbrand_i18n::lookup(lang, key); }
  // Fills a single placeholder; a label with two has to call orbrand_i18n::format itself, as the
  // pack updates do.
  std::string operator()(std::string_view key, std::string_view name, std::string_view value) const {
    return orbrand_i18n::format(lang, key, {{name, value}});
  }
};

// Words and action may be left out: without words an item is found by its label alone. Items with
// a named action pass Do::None, so what they run is told by the action's name and not by the Do
// value.
Item item(std::string label, std::string_view icon, Do what, Words words = {}, std::string_view action = {}) {
  return Item{std::move(label), icon, words, action, std::move(what)};
}

// Builds the items about the current bot. Its name goes into nearly every label, so a query for
// the name finds them too.
void add_bot_group(const Current& bot, const Texts& t, std::vector<Group>& out) {
  Group group{t("app.palette.group_bot", "name", bot.name), {}};
  auto& items = group.items;
  // Nine is the number of items besides the skills when both conditions below hold. A stopped bot
  // without a browser and with 4 skills fills 10 of the 13 places.
  items.reserve(9 + bot.skills.size());
  if (bot.running) items.push_back(item(t("app.palette.stop", "name", bot.name), "close", {Do::Stop{}}));
  items.push_back(item(t("app.palette.bot_settings", "name", bot.name), "settings", {Do::BotSettings{}}));
  // Label and payload come from the same flag and must stay opposite to it: with rehearsal on, the
  // label is the "off" text and the item carries false. It carries the wanted state, not a request
  // to flip.
  items.push_back(item(t(bot.rehearsal ? "app.palette.rehearsal_off" : "app.palette.rehearsal_on", "name", bot.name),
                       "file-pen", {Do::Rehearsal{!bot.rehearsal}}, rehearsal_words));
  items.push_back(item(t("app.palette.shadow", "name", bot.name), "chart-pie", {Do::Shadow{}}, shadow_words));
  items.push_back(
      item(t("app.palette.shadow_adjust", "name", bot.name), "file-pen", {Do::ShadowAdjust{}}, adjust_words));
  items.push_back(item(t("app.palette.proof", "name", bot.name), "circle-check", {Do::Proof{}}, proof_words));
  items.push_back(item(t("app.palette.export", "name", bot.name), "archive", {Do::Export{}}));
  // Showing how is offered only along with the browser item, under the same flag.
  if (bot.browser) {
    items.push_back(item(t("app.palette.computer"), "monitor", {Do::Browser{}}, browser_words));
    items.push_back(item(t("app.palette.show_how"), "mouse-pointer-click", {Do::ShowHow{}}, show_how_words));
  }
  // The id travels in the Do value and the name appears only in the label, so two skills with the
  // same name still start the right one.
  for (const auto& [id, name] : bot.skills)
    items.push_back(item(t("app.palette.test_skill", "name", name), "circle-check", {Do::TestSkill{id}}, skill_words));
  out.push_back(std::move(group));
}

// Lists the bots that can be opened, then the two ways to get another one.
void add_bots_group(const Input& input, const Texts& t, std::vector<Group>& out) {
  Group group{t("app.palette.group_bots"), {}};
  group.items.reserve(input.bots.size() + 2);
  for (const auto& [id, name] : input.bots) {
    // The current bot is left out only while it is in view. When something else is shown, its item
    // stays as the way back, even though the bot also has its own group.
    if (input.current && input.current_in_view && input.current->id == id) continue;
    group.items.push_back(item(t("app.palette.open_bot", "name", name), "inbox", {Do::OpenBot{id}}));
  }
  group.items.push_back(item(t("app.palette.new_bot"), "plus", {Do::None{}}, {}, view::NewBotAction));
  group.items.push_back(item(t("app.palette.import"), "file-pen", {Do::Import{}}, import_words));
  out.push_back(std::move(group));
}

void add_go_group(const Texts& t, std::vector<Group>& out) {
  Group group{t("app.palette.group_go"), {}};
  group.items.reserve(3);
  group.items.push_back(item(t("app.palette.queue"), "circle-check", {Do::None{}}, queue_words, view::OpenQueue));
  group.items.push_back(item(t("app.palette.cases"), "archive", {Do::Cases{}}, case_words));
  group.items.push_back(item(t("app.palette.search"), "search", {Do::None{}}, {}, view::FocusSearch));
  out.push_back(std::move(group));
}

// One item opens the settings as a whole, then one for each row of the pane table, so a new row
// there needs no change here.
void add_settings_group(const Texts& t, std::vector<Group>& out) {
  Group group{t("app.palette.group_app"), {}};
  group.items.reserve(1 + panes.size());
  group.items.push_back(item(t("app.palette.settings"), "settings", {Do::None{}}, {}, view::OpenSettings));
  for (const PaneRow& row : panes) {
    // The inner lookup translates the pane's title first, and the result then fills the "section"
    // placeholder.
    group.items.push_back(item(t("app.palette.settings_section", "section", t(row.title_key)), "settings",
                               {Do::Settings{row.pane}}, row.words));
  }
  out.push_back(std::move(group));
}

// Up to three items besides the pack updates: at most one about the app's release, then the check
// and quit, which are present in every build of the list.
void add_orbrand_group(const Input& input, const Texts& t, std::vector<Group>& out) {
  Group group{t("app.palette.group_orbrand"), {}};
  group.items.reserve(3 + input.pack_updates.size());
  if (input.update && input.update_installable) {
    group.items.push_back(item(t("app.palette.install_update", "version", input.update->version), "arrow-up",
                               {Do::InstallUpdate{}}, install_words));
  } else if (input.update) {
    // Nothing to install here: the item says the release is out and opens About, which says how.
    group.items.push_back(item(t("app.palette.update_from_build", "version", input.update->version), "arrow-up",
                               {Do::CheckUpdates{}}, check_words));
  }
  // Every pack gets its own label with name and version, but the Do value is the same for all of
  // them and carries neither.
  for (const auto& [pack, version] : input.pack_updates) {
    group.items.push_back(item(
        orbrand_i18n::format(t.lang, "app.palette.pack_update", {{"pack", pack}, {"version", version}}), "arrow-up",
        {Do::PackUpdate{}}, pack_update_words));
  }
  group.items.push_back(item(t("app.palette.check_updates"), "arrow-up", {Do::CheckUpdates{}}, check_words));
  group.items.push_back(item(t("app.palette.quit"), "close", {Do::None{}}, {}, view::Quit));
  out.push_back(std::move(group));
}

// Simple folding maps one code point to exactly one, so "KØ" equals "kø", while "ß" does not
// become "ss". The matching below counts on this one-to-one mapping.
char32_t fold(char32_t cp) noexcept { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT)); }

}  // namespace

std::string_view pane_name(Pane pane) noexcept {
  switch (pane) {
    case Pane::Appearance: return "appearance";
    case Pane::General: return "general";
    case Pane::Packs: return "packs";
    case Pane::Statistics: return "statistics";
    case Pane::About: return "about";
  }
  // Reached only by a value outside the cases above. Leaving out a default label lets the compiler
  // warn when a new Pane has no name.
  return "appearance";
}

// The order of the calls is the order of the groups. Without a current bot the first is missing
// and four remain.
std::vector<Group> groups(const Input& input) {
  const Texts t;
  std::vector<Group> out;
  out.reserve(5);
  if (input.current) add_bot_group(*input.current, t, out);
  add_bots_group(input, t, out);
  add_go_group(t, out);
  add_settings_group(t, out);
  add_orbrand_group(input, t, out);
  return out;
}

Filter::Filter(std::string_view query) {
  const std::string_view trimmed = base::utf8::trim_white_space(query);
  // The loop has no step of its own: decode moves the position past what it read, for malformed
  // bytes as well, or the loop would not end.
  for (std::size_t at = 0; at < trimmed.size();) {
    // Bytes that are not UTF-8 stand for themselves; they match only the same bytes' stand-in.
    const auto cp = base::utf8::decode(trimmed, at);
    needle_.push_back(cp ? fold(*cp) : U'\uFFFD');
  }
}

bool Filter::matches_text(std::string_view text) const {
  // A query of nothing but white space is trimmed to an empty needle, so it keeps every item, just
  // as no query does.
  if (needle_.empty()) return true;
  // A plain substring search over folded code points, decoding as it goes: nothing is allocated.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t at = start;
    std::size_t matched = 0;
    // Compares from this start until a mismatch or the end of either side. For the needle "ab" in
    // "aab", start 0 fails at its second code point and start 1 matches both.
    while (matched < needle_.size() && at < text.size()) {
      const auto cp = base::utf8::decode(text, at);
      if ((cp ? fold(*cp) : U'\uFFFD') != needle_[matched]) break;
      ++matched;
    }
    if (matched == needle_.size()) return true;
    // Moves the start by one whole code point, so no attempt begins in the middle of a multi-byte
    // character.
    base::utf8::decode(text, start);
  }
  return false;
}

// The whole query has to lie within the label or within a single keyword. It is not split at
// spaces, so "skill test" is not found by the separate keywords "skill" and "test".
bool Filter::matches(const Item& item) const {
  if (matches_text(item.label)) return true;
  for (const std::string_view word : item.keywords) {
    if (matches_text(word)) return true;
  }
  return false;
}

// Finds the keystroke to show beside an item. The loop runs to the end on purpose of its result:
// among several bindings without a context, the last one wins.
std::string_view shortcut(std::string_view action) noexcept {
  std::string_view found;
  for (const keys::Binding& binding : keys::app_bindings()) {
    if (binding.action == action && binding.context.empty()) found = binding.keystroke;
  }
  // Items without a named action pass an empty one and get no shortcut, whatever the bindings
  // hold.
  return action.empty() ? std::string_view() : found;
}

}  // namespace orbrand::palette
