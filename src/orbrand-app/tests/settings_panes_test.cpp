// What the General, Statistics and Industry packs panes compute on their own: the shortcut files
// beside an install, the statistics cells, the month stepping and periods (against python3's
// zoneinfo), and the texts of the summary card and the pack cards.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/instant.hpp"
#include "orbrand_app/settings_panes.hpp"
#include "orbrand_ipc/agent.hpp"
#include "orbrand_ipc/pack.hpp"
#include "orbrand_ipc/summary.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using orbrand::settings_window::Month;
using orbrand::settings_window::Shortcut;
using orbrand_i18n::Lang;
namespace sw = orbrand::settings_window;

// The stream is a temporary that closes at the end of the statement, so the file is on disk before
// anything lists it. Parent folders are not created and a failed open is not reported, so callers
// make the folder first.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Keeps the order of the list, so one comparison checks both which shortcuts were found and how
// they are sorted.
std::vector<std::string> names_of(const std::vector<Shortcut>& shortcuts) {
  std::vector<std::string> names;
  for (const auto& shortcut : shortcuts) names.push_back(shortcut.name);
  return names;
}

TEST(SiriShortcuts, ListsOnlyShortcutFilesOfTheLanguageSortedByteWise) {
  const testing_support::TempHome home;
  const fs::path install = home.path() / "Orbrand.app";
  // Shortcuts are looked up from the program's path: up past bin to the install folder, then down
  // to share/Shortcuts and the language. The program itself is never created here, so the path
  // alone has to be enough.
  const fs::path program = install / "bin" / "orbrand";
  const fs::path en = install / "share" / "Shortcuts" / "en";
  const fs::path nb = install / "share" / "Shortcuts" / "nb";
  fs::create_directories(en);
  fs::create_directories(nb);
  // Only names with text before an exact, lower-case ".shortcut" ending count. That drops
  // "Status.Shortcut", the bare ".shortcut", "shortcut" and "x.shortcut.bak", while "a.b.shortcut"
  // loses just its last part and becomes "a.b". The two "caf" names end in bytes that are not
  // valid UTF-8.
  for (const char* file : {"Status.shortcut", "a.b.shortcut", "notes.txt", "Status.Shortcut", ".shortcut", "apple.shortcut",
                           "Zed.shortcut", "shortcut", "caf\xff.shortcut", "caf\xe9.shortcut", "x.shortcut.bak"})
    touch(en / file);
  // No check that an entry is a file.
  fs::create_directory(en / "Folder.shortcut");
  // Lies beside the English folder and must not show up in the English list.
  touch(nb / "Hva venter.shortcut");

  const auto english = sw::siri_shortcuts(program, Lang::En);
  // Capitals first; two names that read the same after repair follow their paths' bytes.
  EXPECT_EQ(names_of(english), (std::vector<std::string>{"Folder", "Status", "Zed", "a.b", "apple", "caf\uFFFD",
                                                         "caf\uFFFD"}));
  // The path keeps the file's raw bytes even where the shown name was repaired, since a repaired
  // path would no longer find the file. Both "caf" names read the same, so byte 0xE9 before 0xFF
  // settles their order.
  EXPECT_EQ(english[1].path, en / "Status.shortcut");
  EXPECT_EQ(english[5].path, en / "caf\xe9.shortcut");
  EXPECT_EQ(english[6].path, en / "caf\xff.shortcut");

  // The same program path with another language reads only that language's folder, and a space in
  // the name is kept.
  const auto norwegian = sw::siri_shortcuts(program, Lang::Nb);
  ASSERT_EQ(norwegian.size(), 1U);
  EXPECT_EQ(norwegian[0], (Shortcut{"Hva venter", nb / "Hva venter.shortcut"}));
}

TEST(SiriShortcuts, NoFolderAFileOrNoParentsListNothing) {
  const testing_support::TempHome home;
  // A language folder that is a file cannot be listed.
  fs::create_directories(home.path() / "file" / "share" / "Shortcuts");
  // Here "en" is a plain file where a folder is expected, so listing it fails and the result must
  // be an empty list rather than an exception.
  touch(home.path() / "file" / "share" / "Shortcuts" / "en");
  struct Case {
    const char* name;
    fs::path program;
  };
  // The last three paths have too few parents to climb from the program to an install folder. They
  // must give an empty list just like a folder that does not exist.
  const Case cases[] = {
      {"no share folder above", home.path() / "bin" / "orbrand"},
      {"the folder is a file", home.path() / "file" / "bin" / "orbrand"},
      {"bare name", "orbrand"},
      {"at the root", "/orbrand"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(sw::siri_shortcuts(c.program, Lang::En).empty());
  }
}

TEST(SiriShortcuts, ThousandsOfEntriesAndAFolderThatCannotBeRead) {
  const testing_support::TempHome home;
  const fs::path en = home.path() / "share" / "Shortcuts" / "en";
  fs::create_directories(en);
  // Counting from 10000 gives every name five digits, so byte order equals number order and the
  // first and last names are known. With plain numbers "s10" would sort before "s2".
  for (int i = 0; i < 3000; ++i) touch(en / ("s" + std::to_string(10000 + i) + ".shortcut"));
  for (int i = 0; i < 500; ++i) touch(en / ("t" + std::to_string(i) + ".txt"));
  const auto listed = sw::siri_shortcuts(home.path() / "bin" / "orbrand", Lang::En);
  // The 500 text files are passed over, and the 3000 shortcuts are all listed without a cap.
  ASSERT_EQ(listed.size(), 3000U);
  EXPECT_EQ(listed.front().name, "s10000");
  EXPECT_EQ(listed.back().name, "s12999");

  // A folder that cannot be listed (root lists every folder, so there only the other cases).
  if (::geteuid() != 0) {
    // Mode 0 takes away the owner's right to list the folder. The mode is put back after the
    // check, because an ordinary user cannot empty a folder without it.
    ASSERT_EQ(::chmod(en.c_str(), 0), 0);
    EXPECT_TRUE(sw::siri_shortcuts(home.path() / "bin" / "orbrand", Lang::En).empty());
    ::chmod(en.c_str(), 0700);
  }
}

TEST(StatisticsCells, NamesSharesAndCost) {
  struct NameCase {
    const char* id;
    const char* shown;
  };
  // Only exact ids get a product name. A capital letter, a trailing space, an id without a name of
  // its own or an empty id comes back as it was given.
  for (const auto& c : std::initializer_list<NameCase>{{"claude", "Claude Code"}, {"grok", "Grok Build"},
                                                       {"tavik", "Tavik"}, {"Claude", "Claude"},
                                                       {"claude ", "claude "}, {"codex", "codex"}, {"", ""}})
    EXPECT_EQ(sw::agent_name(c.id), c.shown) << c.id;

  struct ShareCase {
    std::uint32_t part, whole;
    const char* en;
    const char* nb;
  };
  // Shares round to the nearest whole percent with halves going up: 1 of 8 is 12.5 and shows 13, 1
  // of 200 is 0.5 and shows 1. A whole of zero gives a dash instead of a division, even when the
  // part is 5. The largest 32-bit values are there because a hundred times them no longer fits in
  // 32 bits.
  const ShareCase shares[] = {
      {1, 8, "13%", "13 %"},     {2, 3, "67%", "67 %"},          {3, 3, "100%", "100 %"},
      {0, 0, "\u2013", "\u2013"}, {5, 0, "\u2013", "\u2013"},     {1, 200, "1%", "1 %"},
      {1, 3, "33%", "33 %"},     {0, 7, "0%", "0 %"},            {4294967295U, 4294967295U, "100%", "100 %"},
      {1, 4294967295U, "0%", "0 %"},
  };
  for (const auto& c : shares) {
    EXPECT_EQ(sw::share_text(Lang::En, c.part, c.whole), c.en) << c.part << "/" << c.whole;
    EXPECT_EQ(sw::share_text(Lang::Nb, c.part, c.whole), c.nb) << c.part << "/" << c.whole;
  }

  orbrand_ipc::AgentStats stats;
  stats.proposals = 3;
  stats.approved_unchanged = 2;
  EXPECT_EQ(sw::approved_text(Lang::En, stats), "67% (2 of 3)");
  // With no proposals the share turns into a dash, but the counts in the brackets are still
  // written out.
  stats = {};
  EXPECT_EQ(sw::approved_text(Lang::En, stats), "\u2013 (0 of 0)");
  stats.proposals = stats.approved_unchanged = 4294967295U;
  EXPECT_EQ(sw::approved_text(Lang::En, stats), "100% (4294967295 of 4294967295)");

  struct CostCase {
    double amount;
    const char* shown;
  };
  // Amounts are written with plain digits, without grouping or an exponent, however large. A
  // double can hold 1e15 + 0.25 exactly, so its cents must survive.
  for (const auto& c : std::initializer_list<CostCase>{{1234.5, "1234.50"}, {0, "0.00"}, {12.345, "12.35"},
                                                       {1e12, "1000000000000.00"}, {0.004, "0.00"},
                                                       {1e15 + 0.25, "1000000000000000.25"}})
    EXPECT_EQ(sw::two_decimals(c.amount), c.shown) << c.amount;
}

TEST(MonthSummary, StepsNeverPastTheCurrentMonth) {
  struct Case {
    Month shown;
    int step;
    Month now;
    std::optional<Month> want;
  };
  // A step gives no month when its result lies after the current one: from March 2027 back to
  // February 2027 is still later than December 2026. Stepping back from January lands in December
  // of the year before, and this carries on through year 0 into negative years.
  const Case cases[] = {
      {{2026, 1}, -1, {2026, 12}, Month{2025, 12}},
      {{2025, 12}, +1, {2026, 12}, Month{2026, 1}},
      {{2026, 12}, +1, {2026, 12}, std::nullopt},
      {{2026, 11}, +1, {2026, 12}, Month{2026, 12}},
      {{2027, 3}, -1, {2026, 12}, std::nullopt},  // still later than now
      {{0, 1}, -1, {2026, 12}, Month{-1, 12}},
      {{-1, 12}, +1, {2026, 12}, Month{0, 1}},
      {{-5, 1}, -1, {2026, 12}, Month{-6, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.shown.year) + "-" + std::to_string(c.shown.month) + " " + std::to_string(c.step));
    EXPECT_EQ(sw::step_month(c.shown, c.step, c.now), c.want);
  }
}

TEST(MonthSummary, PeriodsAreLocalMidnightsAndEndNowAtTheLatest) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  const testing_support::ScopedTz tz("Europe/Oslo");
  // Lies after every month asked for with it, so those periods end at the next month's midnight
  // and are not cut short.
  const auto far = base::Instant::from_unix(4102444800).value();  // 2100
  // The oracle: zoneinfo's local midnights for each month of 2024 and the first of 2025.
  const auto oracle = testing_support::python(R"(
from datetime import datetime
from zoneinfo import ZoneInfo
z = ZoneInfo("Europe/Oslo")
for m in range(1, 14):
    y, mm = 2024 + (m - 1) // 12, (m - 1) % 12 + 1
    print(int(datetime(y, mm, 1, tzinfo=z).timestamp()))
)");
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  std::vector<std::int64_t> midnights;
  std::istringstream lines(oracle.out);
  // Reads until no number is left. The count is checked next, so a short answer from python cannot
  // lead to reading past the end of the vector.
  for (std::int64_t value; lines >> value;) midnights.push_back(value);
  ASSERT_EQ(midnights.size(), 13U);
  // Month m runs from midnights[m - 1] to midnights[m], which is why the oracle prints a
  // thirteenth value for December's end. Summer time makes March an hour short and October an hour
  // long, so adding up days of 86400 seconds would miss both.
  for (std::uint32_t month = 1; month <= 12; ++month) {
    SCOPED_TRACE(month);
    const auto period = sw::summary_period({2024, month}, far);
    ASSERT_TRUE(period.has_value());
    EXPECT_EQ(period->first.unix_seconds(), midnights[month - 1]);
    EXPECT_EQ(period->second.unix_seconds(), midnights[month]);
  }
  // The current month ends now.
  const auto now = base::Instant::from_unix(midnights[4] + 3600 * 24 * 3 + 17).value();
  // Index 4 is 1 May, and now is three days and 17 seconds later. The period keeps its start at
  // the local midnight but ends at that second instead of on 1 June.
  const auto current = sw::summary_period({2024, 5}, now);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->first.unix_seconds(), midnights[4]);
  EXPECT_EQ(current->second, now);

  // Havana skipped the midnight that opened April 2012: March cannot end and April cannot start.
  const testing_support::ScopedTz havana("America/Havana");
  // A period needs both of its midnights. 1 April 2012 has none in Havana, and that day is both
  // the end of March and the start of April, so neither month gets a period.
  EXPECT_FALSE(sw::summary_period({2012, 3}, far).has_value());
  EXPECT_FALSE(sw::summary_period({2012, 4}, far).has_value());
  // February needs only 1 February and 1 March, which both have a midnight, so the gap does not
  // spread to other months.
  EXPECT_TRUE(sw::summary_period({2012, 2}, far).has_value());
}

TEST(MonthSummary, CardTexts) {
  // The flag marks the current month, which is shown without its year. Finished months carry the
  // year, and a negative one is printed as it is.
  EXPECT_EQ(sw::month_title(Lang::En, {2026, 12}, true), "December so far");
  EXPECT_EQ(sw::month_title(Lang::En, {2026, 1}, false), "January 2026");
  EXPECT_EQ(sw::month_title(Lang::En, {-3, 2}, false), "February -3");

  // The decided proposals add up: 4 approved unchanged, 2 after editing and 1 rejected make 7. The
  // largest 32-bit counts check that the texts and tiles do not turn negative or wrap.
  orbrand_ipc::Summary summary;
  summary.runs = 4294967295U;
  summary.cost_usd = 1e12;
  summary.proposals_decided = 7;
  summary.approved_unchanged = 4;
  summary.approved_edited = 2;
  summary.rejected = 1;
  summary.mails_read = 4294967295U;
  auto lines = sw::summary_lines(Lang::En, summary);
  EXPECT_EQ(lines.decided,
            "Proposals decided: 7, of them 4 approved as they were, 2 after editing and 1 rejected.");
  // Without warnings the sentence is empty rather than a line about zero, while the warnings tile
  // below is still listed.
  EXPECT_EQ(lines.warned, "");
  EXPECT_EQ(lines.cost, "Runs: 4294967295. The models cost $1000000000000.00.");
  auto tiles = sw::summary_tiles(Lang::En, summary);
  ASSERT_EQ(tiles.size(), 9U);
  EXPECT_EQ(tiles[0].count, 4294967295U);
  EXPECT_EQ(tiles[0].label, "mails read");
  EXPECT_EQ(tiles[7].label, "cases closed");
  EXPECT_EQ(tiles[8].label, "warnings on cards");
  for (const auto& tile : tiles) EXPECT_FALSE(tile.warning) << tile.label;

  // Only the warning counts change, so whatever differs from the first round comes from them.
  summary.warned = 3;
  summary.warned_rejected = 2;
  lines = sw::summary_lines(Lang::En, summary);
  EXPECT_EQ(lines.warned,
            "The card warned about 3 (an account number changed or wrong, an organisation the register does not know "
            "or that has stopped, a lookalike domain); you rejected 2 of them.");
  tiles = sw::summary_tiles(Lang::En, summary);
  EXPECT_TRUE(tiles[8].warning);
  EXPECT_EQ(tiles[8].count, 3U);
  // The highlight belongs to the last tile alone, and the others keep their plain look when there
  // are warnings.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FALSE(tiles[i].warning) << i;
}

TEST(PackCards, TextsOfTheCardAndTheUpdateBlock) {
  // No verified name and no bot names are set. The publisher is then worded as the pack's own
  // claim, and an empty bot list reads as deleted bots. The file count is the largest 64-bit
  // value, which a signed or narrower number could not print.
  orbrand_ipc::pack::PackInfo pack;
  pack.id = "no.example.accounting";
  pack.name = "Accounting";
  pack.version = "1.2.0";
  pack.publisher = "Example AS";
  pack.files = 18446744073709551615ULL;
  auto lines = sw::pack_lines(Lang::En, pack);
  EXPECT_EQ(lines.title, "Accounting 1.2.0");
  EXPECT_FALSE(lines.verified);
  EXPECT_EQ(lines.publisher, "Says it is from Example AS, but is not signed by a publisher Orbrand knows");
  EXPECT_EQ(lines.bots, "Its bots have been deleted");
  EXPECT_EQ(lines.files, "18446744073709551615 knowledge files and templates \u00b7 no.example.accounting");
  EXPECT_EQ(lines.remove_confirm, "Remove Accounting?");

  // The verified name takes the place of the publisher field, so "Example AS" no longer appears on
  // the card.
  pack.verified = "Trusted Publisher";
  pack.bot_names = {"Post", "Bills"};
  lines = sw::pack_lines(Lang::En, pack);
  EXPECT_TRUE(lines.verified);
  EXPECT_EQ(lines.publisher, "From Trusted Publisher, verified");
  EXPECT_EQ(lines.bots, "Bots: Post, Bills");

  orbrand_ipc::pack::PackChanges update;
  update.from = "1.2.0";
  update.version = "1.3.0";
  update.notes = {"Faster", "VAT 2027"};
  // Each entry holds a path, then the old lines, then the new ones.
  update.changed = {{"knowledge/vat.md", {"old one", "old two"}, {"new one"}}};
  auto block = sw::update_lines(Lang::En, update);
  EXPECT_EQ(block.title, "Version 1.3.0 is ready (you have 1.2.0)");
  EXPECT_EQ(block.install, "Update to 1.3.0");
  EXPECT_EQ(block.notes, (std::vector<std::string>{"\u2022 Faster", "\u2022 VAT 2027"}));
  ASSERT_EQ(block.changed.size(), 1U);
  EXPECT_EQ(block.changed[0].path, "knowledge/vat.md");
  // All old lines come first with a minus sign, U+2212 and not a hyphen, and the new lines follow
  // with a plus.
  EXPECT_EQ(block.changed[0].lines, (std::vector<std::string>{"\u2212 old one", "\u2212 old two", "+ new one"}));
  // Runs in step with the lines, one flag for each, and must keep the same length and order.
  EXPECT_EQ(block.changed[0].added, (std::vector<bool>{false, false, true}));
  // A list with nothing in it gives an empty text, so no heading stands alone without files or
  // bots after it.
  EXPECT_EQ(block.added, "");
  EXPECT_EQ(block.removed, "");
  EXPECT_EQ(block.new_bots, "");

  // The same update now has all three lists filled. Several names are joined with a comma and a
  // space under one heading.
  update.added = {"templates/a.md", "templates/b.md"};
  update.removed = {"old.md"};
  update.new_bots = {"Payroll"};
  block = sw::update_lines(Lang::En, update);
  EXPECT_EQ(block.added, "New files: templates/a.md, templates/b.md");
  EXPECT_EQ(block.removed, "Removed files: old.md");
  EXPECT_EQ(block.new_bots, "New bots, in rehearsal: Payroll");
}

}  // namespace
