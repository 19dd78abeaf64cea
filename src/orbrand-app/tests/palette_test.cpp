// The command palette: its catalogue over the edge cases of the window's state, its filter, and
// what carrying out each kind of item sends or calls, on a main view without a window.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "orbrand_app/palette.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_app/view_palette.hpp"
#include "orbrand_i18n/lang.hpp"
#include "support/view_fixture.hpp"
#include "testing/log_capture.hpp"

namespace {

using app_testing::bot_json;
using app_testing::list;
using app_testing::reply_line;
using app_testing::Window;
using orbrand::palette::Do;
using orbrand::palette::Input;
namespace palette = orbrand::palette;
namespace items = orbrand::view::palette_items;

// Runs the body in the language, then goes back to English.
template <class Body>
void in_language(orbrand_i18n::Lang lang, Body body) {
  // The language is shared state, so it must be put back before the next test compares English
  // labels. It goes back to English whatever was set before: a call nested inside another would
  // leave the rest of the outer body in English.
  orbrand_i18n::CURRENT.set(lang);
  body();
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
}

// Keeps the order of the groups, so one comparison with a list checks which groups there are, how
// many, and their order.
std::vector<std::string> titles(const std::vector<palette::Group>& groups) {
  std::vector<std::string> out;
  for (const auto& group : groups) out.push_back(group.title);
  return out;
}

// Keeps the order of the items, for the same kind of whole-list comparison as titles().
std::vector<std::string> labels(const palette::Group& group) {
  std::vector<std::string> out;
  for (const auto& item : group.items) out.push_back(item.label);
  return out;
}

// Sets the id and the name alone. The tests turn on running, rehearsal, browser and skills
// afterwards, and the expected lists rely on those being off or empty by default.
palette::Current bot(std::string id, std::string name) {
  palette::Current current;
  current.id = std::move(id);
  current.name = std::move(name);
  return current;
}

// The baseline the catalogue tests change one field at a time: two bots, none of them current, no
// release and no pack updates.
Input two_bots() {
  Input in;
  in.bots = {{"a", "Inbox"}, {"b", "Books"}};
  return in;
}

TEST(PaletteCatalogue, Groups) {
  // No current bot: four groups, Bots first with every bot.
  {
    // With no current bot there is no group of its own, so Bots is at index 0. It holds one item
    // per bot and then two fixed ones: 2 + 2 = 4.
    const auto groups = palette::groups(two_bots());
    EXPECT_EQ(titles(groups), (std::vector<std::string>{"Bots", "Go to", "Settings", "Orbrand"}));
    EXPECT_EQ(labels(groups[0]), (std::vector<std::string>{"Open Inbox", "Open Books", "New bot",
                                                            "Import a recipe or a pack…"}));
    EXPECT_EQ(labels(groups[1]), (std::vector<std::string>{"Approval queue", "Cases", "Search messages"}));
    EXPECT_EQ(labels(groups[2]),
              (std::vector<std::string>{"Settings", "Settings: Appearance", "Settings: General",
                                        "Settings: Industry packs", "Settings: Statistics", "Settings: About Orbrand"}));
    // Nothing waiting: exactly the check and quitting.
    EXPECT_EQ(labels(groups[3]), (std::vector<std::string>{"Check for updates", "Quit Orbrand"}));
  }
  // A current bot: its group first, titled with its name; the Bots group leaves it out.
  {
    Input in = two_bots();
    in.current = bot("a", "Inbox");
    const auto groups = palette::groups(in);
    EXPECT_EQ(titles(groups), (std::vector<std::string>{"Inbox", "Bots", "Go to", "Settings", "Orbrand"}));
    // The bot is idle and has neither a browser nor skills, so just the six items that need no
    // further state appear.
    EXPECT_EQ(labels(groups[0]),
              (std::vector<std::string>{"Settings for Inbox", "Put Inbox in rehearsal",
                                        "How did Inbox shadow you? Compare with what you did",
                                        "Adjust Inbox to what you did in shadow mode",
                                        "Audit record for Inbox: the last 30 days", "Export Inbox as a recipe…"}));
    EXPECT_EQ(labels(groups[1]), (std::vector<std::string>{"Open Books", "New bot", "Import a recipe or a pack…"}));
    // With "a" left out, index 0 is the item for "b". The id is compared as well as the kind, so
    // an item that opens the wrong bot fails here.
    EXPECT_EQ(groups[1].items[0].what, (Do{Do::OpenBot{"b"}}));
  }
  // Away from the current bot's pages (the queue, the cases view, the designer) the Bots group
  // offers it too, in its place, so the keyboard gets back to it.
  {
    Input in = two_bots();
    in.current = bot("a", "Inbox");
    // Being current and being in view are separate. The bot keeps its own group at the front
    // either way; this flag decides whether Bots lists it as well.
    in.current_in_view = false;
    const auto groups = palette::groups(in);
    EXPECT_EQ(titles(groups), (std::vector<std::string>{"Inbox", "Bots", "Go to", "Settings", "Orbrand"}));
    EXPECT_EQ(labels(groups[1]),
              (std::vector<std::string>{"Open Inbox", "Open Books", "New bot", "Import a recipe or a pack…"}));
    EXPECT_EQ(groups[1].items[0].what, (Do{Do::OpenBot{"a"}}));
  }
  // The only bot as the current one leaves Bots with the new bot and the import.
  {
    Input in;
    in.bots = {{"a", "Inbox"}};
    in.current = bot("a", "Inbox");
    // Index 1, because the current bot's own group takes index 0.
    EXPECT_EQ(labels(palette::groups(in)[1]), (std::vector<std::string>{"New bot", "Import a recipe or a pack…"}));
  }
}

TEST(PaletteCatalogue, TheCurrentBotsItemsFollowItsState) {
  // Each case sets the state of the current bot and gives the whole list of what its items do, in
  // order. Comparing actions rather than labels keeps these cases free of wording.
  struct Case {
    std::string_view name;
    bool running, rehearsal, browser;
    std::vector<std::pair<std::string, std::string>> skills;
    std::vector<Do> want;
  };
  // These four items are there in each state and stay together: what depends on the state comes
  // before or after them.
  const Do common_tail[] = {{Do::Shadow{}}, {Do::ShadowAdjust{}}, {Do::Proof{}}, {Do::Export{}}};
  // Builds an expected list as head, the four common items, then tail. The head is taken by value,
  // so it can grow in place and be returned. The browser case gives 2 + 4 + 5 = 11 items, the idle
  // one 2 + 4 + 0 = 6.
  const auto with = [&](std::vector<Do> head, std::vector<Do> tail) {
    head.insert(head.end(), std::begin(common_tail), std::end(common_tail));
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {"idle, not rehearsing", false, false, false, {}, with({{Do::BotSettings{}}, {Do::Rehearsal{true}}}, {})},
      {"running: stop comes first", true, false, false, {},
       with({{Do::Stop{}}, {Do::BotSettings{}}, {Do::Rehearsal{true}}}, {})},
      {"in rehearsal: the item takes it out", false, true, false, {},
       with({{Do::BotSettings{}}, {Do::Rehearsal{false}}}, {})},
      {"browser and show-how together, after export, before the skills", false, false, true,
       {{"s1", "Book"}, {"s2", "Pay"}, {"s3", "File"}},
       with({{Do::BotSettings{}}, {Do::Rehearsal{true}}},
            {{Do::Browser{}}, {Do::ShowHow{}}, {Do::TestSkill{"s1"}}, {Do::TestSkill{"s2"}}, {Do::TestSkill{"s3"}}})},
      {"skills without a browser", false, false, false, {{"s1", "Book"}},
       with({{Do::BotSettings{}}, {Do::Rehearsal{true}}}, {{Do::TestSkill{"s1"}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Input in = two_bots();
    in.current = bot("a", "Inbox");
    in.current->running = c.running;
    in.current->rehearsal = c.rehearsal;
    in.current->browser = c.browser;
    in.current->skills = c.skills;
    // A copy, not a reference: the list that groups() returns is gone at the end of this
    // statement.
    const auto group = palette::groups(in).front();
    std::vector<Do> got;
    for (const auto& item : group.items) got.push_back(item.what);
    // The comparison covers what an action carries, so turning rehearsal on and turning it off
    // count as different, as do two skills with different ids.
    EXPECT_EQ(got, c.want);
  }
  Input in = two_bots();
  in.current = bot("a", "Inbox");
  in.current->rehearsal = true;
  in.current->skills = {{"s1", "Book"}};
  const auto group = palette::groups(in).front();
  // The bot is not running, so no stop item pushes the others down: its settings are at index 0
  // and the rehearsal item at index 1. The one skill comes last, after the common items.
  EXPECT_EQ(group.items[1].label, "Take Inbox out of rehearsal");
  EXPECT_EQ(group.items.back().label, "Test the skill «Book» in rehearsal");
}

TEST(PaletteCatalogue, UpdatesAndWindowActions) {
  Input in = two_bots();
  // Both sources of updates are filled at once, to fix their order: the release, then the packs in
  // the order given, then the two fixed items, 1 + 2 + 2 = 5 in all.
  in.update = orbrand::updater::Latest{"2.4.0", "https://example.invalid/o.zip", "00", ""};
  in.pack_updates = {{"regnskap", "1.2"}, {"advokat", "3.0"}};
  const auto groups = palette::groups(in);
  EXPECT_EQ(labels(groups.back()),
            (std::vector<std::string>{"Update to Orbrand 2.4.0 and restart", "Update the pack regnskap to 1.2",
                                      "Update the pack advokat to 3.0", "Check for updates", "Quit Orbrand"}));
  EXPECT_EQ(groups.back().items[0].what, (Do{Do::InstallUpdate{}}));
  // The action names no pack, unlike the label. Carrying it out opens the settings at the packs
  // pane, as the table in EachKindSendsOrCalls shows, so one action serves both pack items.
  EXPECT_EQ(groups.back().items[1].what, (Do{Do::PackUpdate{}}));

  // A copy run from where it was built cannot install the release: the item says it is out and
  // opens About, which says how this copy is updated; nothing offers an install.
  {
    // A copy with one flag changed, so that any difference from the groups above comes from that
    // flag. The first part of the test relies on the flag being on by default.
    Input built = in;
    built.update_installable = false;
    // Takes a copy of the items, since the groups they come from are temporary. Within this block
    // the name hides the namespace alias `items`.
    const auto items = palette::groups(built).back().items;
    EXPECT_EQ(items[0].label, "Orbrand 2.4.0 is out: update this copy where it was built");
    EXPECT_EQ(items[0].what, (Do{Do::CheckUpdates{}}));
    // Goes through all the groups, not just the last one, so an install offered elsewhere in the
    // catalogue fails too.
    for (const auto& group : palette::groups(built))
      for (const auto& item : group.items) EXPECT_NE(item.what, (Do{Do::InstallUpdate{}})) << item.label;
    in_language(orbrand_i18n::Lang::Nb, [&] {
      EXPECT_EQ(palette::groups(built).back().items[0].label,
                "Orbrand 2.4.0 er ute: oppdater denne kopien der den ble bygget");
    });
  }

  // The items with a window action do nothing more themselves, and show its key stroke.
  struct Shown {
    std::string label;
    std::string_view action;
    std::string_view stroke;
  };
  // Gathers the items bound to a window action in catalogue order, which is the order the indexes
  // below depend on.
  std::vector<Shown> with_action;
  for (const auto& group : groups) {
    for (const auto& item : group.items) {
      // An item without a window action is carried out through `what` alone and has no stroke to
      // look up here.
      if (item.action.empty()) continue;
      // If such an item also had something of its own to do, choosing it would do two things: the
      // window action and that.
      EXPECT_EQ(item.what, (Do{Do::None{}})) << item.label;
      with_action.push_back({item.label, item.action, palette::shortcut(item.action)});
    }
  }
  // Stops the test on a wrong count, because the lines below read indexes 0 to 4.
  ASSERT_EQ(with_action.size(), 5u);
  EXPECT_EQ(with_action[0].label, "New bot");
  EXPECT_EQ(with_action[0].stroke, "cmd-n");
  EXPECT_EQ(with_action[1].stroke, "cmd-shift-a");
  EXPECT_EQ(with_action[2].stroke, "cmd-f");
  EXPECT_EQ(with_action[3].stroke, "cmd-,");
  EXPECT_EQ(with_action[4].stroke, "cmd-q");
}

TEST(PaletteCatalogue, KeywordsAreTheSameInBothLanguages) {
  // Turns on the browser, a skill, a release and a pack update, so that the optional items they
  // bring are compared too, not just the fixed ones.
  Input in = two_bots();
  in.current = bot("a", "Inbox");
  in.current->browser = true;
  in.current->skills = {{"s1", "Book"}};
  in.update = orbrand::updater::Latest{"2.4.0", "u", "00", ""};
  in.pack_updates = {{"p", "1"}};
  const auto english = palette::groups(in);
  std::vector<palette::Group> norwegian;
  // The list is declared outside because the body returns nothing: it assigns the groups while
  // Norwegian is set, and the comparison runs after English is back.
  in_language(orbrand_i18n::Lang::Nb, [&] { norwegian = palette::groups(in); });
  ASSERT_EQ(english.size(), norwegian.size());
  for (std::size_t g = 0; g < english.size(); ++g) {
    // The items are paired by index, so a different number of them must end the test before the
    // loop reads past the shorter list.
    ASSERT_EQ(english[g].items.size(), norwegian[g].items.size());
    for (std::size_t i = 0; i < english[g].items.size(); ++i) {
      const auto& en = english[g].items[i];
      const auto& nb = norwegian[g].items[i];
      // With both end iterators given, std::equal also compares the lengths, so a keyword missing
      // at the end of one list fails.
      EXPECT_TRUE(std::equal(en.keywords.begin(), en.keywords.end(), nb.keywords.begin(), nb.keywords.end()));
      EXPECT_EQ(en.what, nb.what);
    }
  }
  // Index 2 is "Go to" here, since the current bot's group comes first. This also proves that the
  // language really changed; otherwise the equal keywords above would say nothing.
  EXPECT_NE(labels(english[2]), labels(norwegian[2]));  // the labels do change
}

TEST(PaletteFilter, MatchesLabelsAndKeywordsAsPlainText) {
  // The labels of the items a query lets through, over the whole catalogue.
  const auto found = [](std::string_view query, orbrand_i18n::Lang lang) {
    std::vector<std::string> out;
    in_language(lang, [&] {
      Input in;
      // The second bot's name is full of characters that mean something in a regular expression,
      // among them a parenthesis that is not closed. A filter that read queries as patterns would
      // fail on it or match something else.
      in.bots = {{"a", "Inbox"}, {"b", "A.*b (x"}};
      // The filter and the catalogue are both made while the language is set, so the query is
      // tried against the labels of that language.
      const palette::Filter filter(query);
      for (const auto& group : palette::groups(in)) {
        for (const auto& item : group.items) {
          if (filter.matches(item)) out.push_back(item.label);
        }
      }
    });
    return out;
  };
  const auto en = orbrand_i18n::Lang::En;
  const auto nb = orbrand_i18n::Lang::Nb;
  struct Case {
    std::string_view query;
    orbrand_i18n::Lang lang;
    std::vector<std::string> want;
  };
  // The queue is found by words in both languages while the labels are English, so those matches
  // come from the keywords. The query "  inbox " has spaces that the label "Open Inbox" lacks, so
  // the filter must drop them at the ends.
  const Case cases[] = {
      {"kø", en, {"Approval queue"}},
      {"approve", en, {"Approval queue"}},
      {"KØ", en, {"Approval queue"}},  // case does not matter, beyond ASCII too
      {"godkjenn", en, {"Approval queue"}},
      {"  inbox ", en, {"Open Inbox"}},
      {".*b (", en, {"Open A.*b (x"}},  // never a pattern
      {"nothing by that name", en, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query));
    EXPECT_EQ(found(c.query, c.lang), c.want);
  }
  // In Norwegian, the English keyword still finds the queue, whatever it is called there.
  EXPECT_EQ(found("approve", nb).size(), 1u);
  // The other direction of the same rule: a keyword that finds the queue in English finds one item
  // in Norwegian too.
  EXPECT_EQ(found("kø", nb).size(), 1u);
  // Without a current bot the catalogue has 4 items in Bots, 3 in Go to, 6 in Settings and 2 in
  // Orbrand, 15 together. A new fixed item changes this number.
  EXPECT_EQ(found("", en).size(), 15u);  // an empty query lets every item through
}

// Records what the palette asks of the app around the main window.
struct FakeOutside final : items::Outside {
  // Each call becomes one line of text, in order, so a case can list what it expects and an empty
  // list means that nothing was asked.
  std::vector<std::string> calls;
  void settings_at(palette::Pane pane) override { calls.push_back(fmt::format("settings {}", palette::pane_name(pane))); }
  // Records the version alone, which is enough to tell that the release handed to carry_out() was
  // passed on.
  void install_update(const orbrand::updater::Latest& release) override {
    calls.push_back("install " + release.version);
  }
};

// The methods of request lines, in order.
std::vector<std::string> methods(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // Each line must hold this key: the position is used without checking that it was found.
    const auto at = line.find(R"("method":")");
    // The text searched for is 10 characters long, so this is where the name begins. In
    // {"id":15,"method":"skills", it is found at 9, the name starts at 19, the closing quote is at
    // 25, and the 6 characters between are "skills".
    const auto start = at + 10;
    out.push_back(line.substr(start, line.find('"', start) - start));
  }
  return out;
}

bool any_contains(const std::vector<std::string>& lines, std::string_view part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

TEST(PaletteDo, EachKindSendsOrCalls) {
  const orbrand::updater::Latest release{"2.4.0", "u", "00", ""};
  // One row for each kind of action. The methods and calls are compared whole, so a request too
  // many fails as well as one missing; `part` and `check` are extra and are skipped when left
  // empty.
  struct Case {
    std::string_view name;
    Do what;
    std::vector<std::string> methods;  // the requests sent, in order
    std::vector<std::string> calls;    // what the app around was asked
    std::string_view part = {};        // a piece of the requests
    std::function<void(Window&)> check = nullptr;
  };
  // The rows without a bot of their own act on "a", the first in the list, which the window
  // selects when the bots arrive. The skill test expects 16 because opening the palette has
  // already used request id 15, as PaletteOpening shows. The audit record starts 30 days before
  // 2025-03-01T08:00:00Z, which needs the window's clock to stand still.
  const Case cases[] = {
      {"nothing beyond the window action", {Do::None{}}, {}, {}},
      {"open a bot", {Do::OpenBot{"b"}}, {"items"}, {}, R"("bot":"b")",
       [](Window& w) { EXPECT_EQ(w.view.state().selected, "b"); }},
      {"a settings pane", {Do::Settings{palette::Pane::Statistics}}, {}, {"settings statistics"}},
      {"the bot's settings", {Do::BotSettings{}}, {"connections", "memories", "skills", "models", "agents",
                                                   "rule_suggestions"}, {}, {},
       [](Window& w) { EXPECT_TRUE(w.view.state().settings_form); }},
      {"the browser", {Do::Browser{}}, {"browser"}, {}, R"("watch")",
       [](Window& w) { EXPECT_EQ(w.view.state().live_bot, "a"); }},
      {"show how: watch, then take over recording", {Do::ShowHow{}}, {"browser", "browser"}, {}, R"("record":true)"},
      {"stop", {Do::Stop{}}, {"interrupt"}, {}, R"("params":{"bot":"a"})"},
      {"export", {Do::Export{}}, {"export_bot"}, {}},
      {"rehearsal on, nothing else in the patch", {Do::Rehearsal{true}}, {"update_bot"}, {},
       // The wire writes a field left out of the patch as null.
       R"("params":{"id":"a","patch":{"name":null,"role":null,"instructions":null,"policy":null,)"
       R"("browser_domains":null,"agent":null,"delegates":null,"rehearsal":true,"confidential":null,)"
       R"("redact_ids":null}}})"},
      {"shadow report", {Do::Shadow{}}, {"shadow_report"}, {}, R"("bot":"a")"},
      {"shadow adjust", {Do::ShadowAdjust{}}, {"shadow_adjust"}, {}, R"("bot":"a")"},
      {"cases", {Do::Cases{}}, {"cases"}, {}, {}, [](Window& w) { EXPECT_TRUE(w.view.cases_open()); }},
      {"the bot's 30-day audit record", {Do::Proof{}}, {"proof"}, {}, R"("from":"2025-01-30T08:00:00Z")"},
      {"test a skill", {Do::TestSkill{"s1"}}, {"test_skill"}, {}, R"("params":{"id":"s1"})",
       [](Window& w) { EXPECT_EQ(w.view.state().skill_test, 16u); }},
      {"import: the designer and the file dialog", {Do::Import{}}, {}, {}, {},
       [](Window& w) {
         EXPECT_TRUE(w.view.new_bot_open());
         EXPECT_EQ(w.platform.open_dialogs.size(), 1u);
       }},
      {"check for updates", {Do::CheckUpdates{}}, {}, {"settings about"}},
      {"install the update", {Do::InstallUpdate{}}, {}, {"install 2.4.0"}},
      {"a pack update", {Do::PackUpdate{}}, {}, {"settings packs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window for each case, since the cases change the selection, open pages and use up
    // request ids.
    Window w;
    w.take(reply_line(901, "bots", list({bot_json("a"), bot_json("b")})));
    // Reading the sent lines also empties them. This drops what the window asked for when the bots
    // arrived.
    w.sent();
    w.view.toggle_palette();
    // Opening the palette asks for the selected bot's skills. Left in place, that request would
    // show up as the first method of each case.
    w.sent();
    FakeOutside outside;
    items::carry_out(w.view, c.what, release, outside);
    const auto lines = w.sent();
    EXPECT_EQ(methods(lines), c.methods);
    EXPECT_EQ(outside.calls, c.calls);
    if (!c.part.empty()) {
      EXPECT_TRUE(any_contains(lines, c.part)) << (lines.empty() ? "" : lines.back());
    }
    // Holds for each row, also the one that does nothing itself: carrying out an item closes the
    // palette.
    EXPECT_FALSE(w.view.palette_open());
    if (c.check) c.check(w);
  }
}

TEST(PaletteDo, WithoutALinkOrABotOnlyCloses) {
  // The actions that need a selected bot. Without one they must neither send a request nor leave
  // anything half open.
  const Do bound[] = {{Do::Stop{}}, {Do::Rehearsal{true}}, {Do::Shadow{}}, {Do::ShadowAdjust{}},
                      {Do::Proof{}}, {Do::Export{}}, {Do::Browser{}}, {Do::ShowHow{}}, {Do::BotSettings{}}};
  for (const auto& what : bound) {
    // An action has no name to print, so a failure is marked with its position among the kinds.
    SCOPED_TRACE(what.what.index());
    // Connected, but no bot selected.
    Window w;
    FakeOutside outside;
    w.view.toggle_palette();
    items::carry_out(w.view, what, std::nullopt, outside);
    // Covers the opening as well as the action, since nothing was read in between: with no bot
    // selected, the palette asks for no skills either.
    EXPECT_TRUE(w.sent().empty());
    EXPECT_FALSE(w.view.palette_open());
    // The browser and show-how actions set this when there is a bot, so it must stay unset here.
    EXPECT_FALSE(w.view.state().live_bot);
  }
  // Not connected: nothing is sent, also for a skill test; a release not known installs nothing.
  Window off(false);
  // Selected by hand, as no list of bots has arrived. With a bot in place, the missing connection
  // is what keeps the first three actions from sending.
  off.view.state().selected = "a";
  FakeOutside outside;
  for (const Do& what : {Do{Do::Stop{}}, Do{Do::TestSkill{"s1"}}, Do{Do::Rehearsal{false}}, Do{Do::InstallUpdate{}}})
    items::carry_out(off.view, what, std::nullopt, outside);
  EXPECT_TRUE(off.sender->lines().empty());
  EXPECT_TRUE(outside.calls.empty());
}

// "Settings for <bot>" opens the page wherever the palette was opened; the input offers "Open
// <bot>" wherever the bot's own pages are out of view.
TEST(PaletteDo, TheBotsSettingsOpenFromEveryPage) {
  // A case opens a page, says whether the current bot's pages then count as in view, and must end
  // up on the same settings page as the others.
  struct Case {
    std::string_view name;
    std::function<void(orbrand::view::Orbrand&)> open;
    bool in_view;  // before the item is chosen
  };
  const Case cases[] = {
      {"the thread", [](orbrand::view::Orbrand&) {}, true},
      {"the approval queue", [](orbrand::view::Orbrand& v) { v.show_queue(); }, false},
      {"the designer", [](orbrand::view::Orbrand& v) { v.open_new_bot(); }, false},
      {"the cases view", [](orbrand::view::Orbrand& v) { v.open_cases(); }, false},
      {"the designer over the queue", [](orbrand::view::Orbrand& v) { v.show_queue(); v.open_new_bot(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    w.take(reply_line(901, "bots", list({bot_json("a"), bot_json("b")})));
    // The page is opened before the palette, as a user would do it, and the requests of both are
    // dropped below so that just those of the settings page are compared.
    c.open(w.view);
    w.view.toggle_palette();
    w.sent();
    EXPECT_EQ(items::input(w.view, std::nullopt).current_in_view, c.in_view);
    FakeOutside outside;
    items::carry_out(w.view, {Do::BotSettings{}}, std::nullopt, outside);
    // All four are checked in each case because pages can lie over one another: in the last case
    // both the designer and the queue must close, or the settings would stay hidden behind one of
    // them.
    EXPECT_EQ(w.view.page(), orbrand::view::Page::Settings);
    EXPECT_FALSE(w.view.state().queue_open);
    EXPECT_FALSE(w.view.new_bot_open());
    EXPECT_FALSE(w.view.cases_open());
    EXPECT_EQ(methods(w.sent()),
              (std::vector<std::string>{"connections", "memories", "skills", "models", "agents", "rule_suggestions"}));
    // The settings page is the bot's own again.
    EXPECT_TRUE(items::input(w.view, std::nullopt).current_in_view);
  }
}

TEST(PaletteOpening, AsksForTheSelectedBotsSkillsUntilKnown) {
  // The pattern writes the level and then the message, which is why the expected texts below begin
  // with "debug".
  static const testing_support::LogCapture capture("orbrand::view", 64, "%l %v");
  Window w;
  w.take(reply_line(901, "bots", list({bot_json("a")})));
  w.sent();
  w.view.toggle_palette();
  // The whole line is compared, so the request id is fixed at 15. The next request gets 16, the id
  // that the reply further down answers.
  EXPECT_EQ(w.sent(), std::vector<std::string>{R"({"id":15,"method":"skills","params":{"bot":"a"}})"});
  EXPECT_TRUE(capture.logged("debug ⌘K: opening"));
  w.view.toggle_palette();
  // Closing asks for nothing.
  EXPECT_TRUE(w.sent().empty());
  EXPECT_TRUE(capture.logged("debug ⌘K: closing"));
  // Opened again before the reply: asked again.
  w.view.toggle_palette();
  EXPECT_EQ(methods(w.sent()), std::vector<std::string>{"skills"});
  w.view.toggle_palette();
  // The reply arrives while the palette is closed and must be kept for the next opening. Its list
  // is empty, which still counts as known: asking is tied to having no answer, not to having no
  // skills.
  w.take(reply_line(16, "skills", "[]"));
  w.view.toggle_palette();
  EXPECT_TRUE(w.sent().empty());
  // The input then holds the bot with its (empty) skills.
  const Input in = items::input(w.view, std::nullopt);
  // Ends the test if there is no current bot, since the next line reads through it.
  ASSERT_TRUE(in.current);
  EXPECT_EQ(in.current->id, "a");
  EXPECT_EQ(in.bots.size(), 1u);
}

}  // namespace
