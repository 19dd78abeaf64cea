// The main window's texts and operations without a window: the short time of lists against GNU
// date, avatars, the profile's initials against Python, the sidebar's filter and counts, a bot
// row's second line, the page order, and the conversation's buttons.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "orbrand_app/sidebar.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "support/view_fixture.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using app_testing::bot_json;
using app_testing::case_json;
using app_testing::list;
using app_testing::reply_line;
using app_testing::Window;
using orbrand::view::Page;
using orbrand_i18n::Lang;

base::Instant instant(std::string_view rfc3339) { return MUST(base::Instant::parse_rfc3339(rfc3339)); }

// GNU date's text of an instant in a zone.
std::string gnu_date(const char* zone, base::Instant time, std::string_view pattern) {
  const auto out = testing_support::run({"/usr/bin/date", "-d", fmt::format("@{}", time.unix_seconds()),
                                         "+" + std::string(pattern)},
                                        {}, {std::string("TZ=") + zone, "LC_ALL=C"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  std::string text = out.out;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The local calendar day of an instant as GNU date sees it, counted in days.
std::int64_t gnu_day(const char* zone, base::Instant time) {
  std::istringstream date(gnu_date(zone, time, "%Y %m %d"));
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  date >> year >> month >> day;
  return std::chrono::sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day))
      .time_since_epoch()
      .count();
}

TEST(MainWindowWhen, AgainstGnuDate) {
  REQUIRE_PROGRAM("/usr/bin/date");
  struct Case {
    const char* zone;
    std::string_view now;
    std::string_view time;
  };
  const Case cases[] = {
      {"Europe/Oslo", "2025-03-01T12:00:00Z", "2025-03-01T11:00:00Z"},  // noon local, today
      {"Europe/Oslo", "2025-03-01T23:01:00Z", "2025-02-28T22:59:00Z"},  // 23:59 yesterday seen at 00:01
      {"Europe/Oslo", "2025-03-01T22:30:00Z", "2025-03-01T23:30:00Z"},  // later today in UTC terms
      {"Europe/Oslo", "2025-03-02T10:00:00Z", "2025-02-28T10:00:00Z"},  // two days ago
      {"Europe/Oslo", "2025-03-30T12:00:00Z", "2025-03-29T22:30:00Z"},  // across the clock change
      {"Europe/Oslo", "2025-03-01T10:00:00Z", "2025-03-02T10:00:00Z"},  // tomorrow
      {"Europe/Oslo", "2025-03-01T10:00:00Z", "2026-12-24T10:00:00Z"},  // far in the future
      {"America/New_York", "2025-03-01T04:30:00Z", "2025-03-01T05:30:00Z"},  // UTC's same day, local's next
      {"America/New_York", "2025-03-01T15:00:00Z", "2025-02-28T04:00:00Z"},
      {"Asia/Kolkata", "2025-01-01T00:00:00Z", "2024-12-31T18:00:00Z"},
      {"UTC", "2025-03-01T00:01:00Z", "2025-02-28T23:59:00Z"},
      {"UTC", "2025-03-01T00:01:00Z", "2024-03-01T00:01:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} now {} time {}", c.zone, c.now, c.time));
    testing_support::ScopedTz tz(c.zone);
    const base::Instant now = instant(c.now);
    const base::Instant time = instant(c.time);
    const std::int64_t days = gnu_day(c.zone, now) - gnu_day(c.zone, time);
    for (const Lang lang : {Lang::En, Lang::Nb}) {
      std::string want;
      if (days == 0) {
        want = gnu_date(c.zone, time, "%H:%M");
      } else if (days == 1) {
        want = orbrand_i18n::lookup(lang, "app.time.yesterday");
      } else {
        want = gnu_date(c.zone, time, orbrand_i18n::lookup(lang, "app.time.date"));
      }
      EXPECT_EQ(orbrand::view::when(time, now, lang), want);
    }
  }
  // The catalogue's patterns are the ones the lists are known by.
  EXPECT_EQ(orbrand_i18n::lookup(Lang::En, "app.time.date"), "%b %-d");
  EXPECT_EQ(orbrand_i18n::lookup(Lang::Nb, "app.time.date"), "%-d.%-m.");
}

TEST(MainWindowAvatar, ColourAndLetter) {
  const std::pair<std::uint32_t, std::string_view> colours[] = {
      {0, "#4FB8A5"}, {1, "#F0A33A"}, {2, "#6B6CF6"}, {3, "#8F62F2"}, {4, "#3B82F6"},
      {5, "#F06A3A"}, {6, "#E0559B"}, {7, "#5FA83C"}, {9, "#F0A33A"}, {255, "#5FA83C"},
  };
  for (const auto& [colour, want] : colours) EXPECT_EQ(orbrand::view::avatar_color(colour), want) << colour;
  const std::pair<std::string_view, std::string_view> letters[] = {
      {"émile", "É"}, {"kari", "K"}, {"Øystein", "Ø"}, {"ßtraße", "SS"}, {"", ""},
      {"3D", "3"},    {"🙂 bot", "🙂"}, {"שלום", "ש"},
  };
  for (const auto& [name, want] : letters) EXPECT_EQ(orbrand::view::avatar_letter(name), want) << name;
  EXPECT_EQ(orbrand::view::avatar_ink, "#1A1A1A");
}

TEST(MainWindowProfile, InitialsAgainstPython) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Kari Berg", "KB"},       {"øystein ås", "ØÅ"}, {"émile vik jr", "ÉV"}, {"ß straße", "SSS"},
      {"3D Print", "DP"},        {"123 Print", "P"},   {"123", ""},            {"", ""},
      {"Kari", "K"},             {"  Kari\tBerg\n", "KB"}, {"kari\u00a0berg", "KB"}, {"- Kari - Berg", "KB"},
  };
  // Python's own reading of the rule: words by str.split, the first str.isalpha character of each,
  // str.upper, the first two words that have one.
  const std::string script =
      "import sys\n"
      "for name in sys.stdin.read().split('\\x00')[:-1]:\n"
      "    letters = [next(c for c in w if c.isalpha()).upper() for w in name.split() if any(c.isalpha() for c in w)]\n"
      "    sys.stdout.write(''.join(letters[:2]) + '\\x00')\n";
  std::string input;
  for (const auto& [name, want] : cases) input += std::string(name) + '\0';
  const auto python = testing_support::python(script, {}, input);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  std::size_t at = 0;
  for (const auto& [name, want] : cases) {
    const std::size_t end = python.out.find('\0', at);
    ASSERT_NE(end, std::string::npos);
    const std::string oracle = python.out.substr(at, end - at);
    at = end + 1;
    EXPECT_EQ(oracle, want) << name;  // the table is one the two readings agree on
    EXPECT_EQ(orbrand::view::initials(name), oracle) << name;
  }
}

std::string bot_with(std::string_view id, std::string_view name, std::string_view role,
                     std::string_view extra = "") {
  return fmt::format(
      R"({{"id":"{}","name":"{}","role":"{}","instructions":"","agent":"tavik","color":1,"status":"idle",)"
      R"("created_at":"2025-03-01T08:00:00Z"{}}})",
      id, name, role, extra);
}

TEST(MainWindowSidebar, FilterAndNoResults) {
  Window w;
  w.take(reply_line(901, "bots",
                    list({bot_with("a", "Innboks", "Reads the MAIL"), bot_with("b", "Økonomi", "Invoices"),
                          bot_with("c", "Kalender", "")})));
  struct Case {
    std::string_view query;
    std::vector<std::string> listed;
    bool no_results;
  };
  const Case cases[] = {
      {"", {"a", "b", "c"}, false},
      {"   ", {"a", "b", "c"}, false},   // the view trims the field's text
      {"INNBOKS", {"a"}, false},          // case does not matter
      {"mail", {"a"}, false},             // the role counts
      {"  økonomi ", {"b"}, false},       // trimmed, and lower-cased beyond ASCII
      {"ØKO", {"b"}, false},
      {"n", {"a", "b", "c"}, false},
      {"nothing like it", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query));
    w.view.search_changed(c.query);
    EXPECT_EQ(orbrand::view::listed_bots(w.view.state()), c.listed);
    EXPECT_EQ(orbrand::view::no_results(w.view.state()), c.no_results);
  }
  // Hits of the daemon's search hide "No results" though no bot passes.
  w.view.state().search_hits.emplace_back();
  EXPECT_FALSE(orbrand::view::no_results(w.view.state()));
}

TEST(MainWindowSidebar, OpenCasesAndPending) {
  Window w;
  EXPECT_EQ(orbrand::view::open_cases(w.view.state()), 0u);
  w.view.cases_came({});
  w.take(reply_line(901, "cases", list({case_json("c1"), case_json("c2", "closed"), case_json("c3")})));
  EXPECT_EQ(orbrand::view::open_cases(w.view.state()), 2u);
  w.take(reply_line(902, "cases", list({case_json("c1", "closed")})));
  EXPECT_EQ(orbrand::view::open_cases(w.view.state()), 0u);
}

TEST(MainWindowSidebar, SecondLine) {
  orbrand_ipc::Bot bot;
  bot.role = "Reads mail";
  const auto line = [&](orbrand_ipc::BotStatus status, std::optional<std::string> last,
                        std::optional<orbrand::view::ActivityLine> activity = std::nullopt) {
    bot.status = status;
    bot.last_line = std::move(last);
    return orbrand::view::second_line(bot, activity, Lang::En);
  };
  using orbrand_ipc::BotStatus;
  EXPECT_EQ(line(BotStatus::Running, "x", orbrand::view::ActivityLine{"Thinking…", 2, 3661}), "Thinking… · 1:01:01");
  EXPECT_EQ(line(BotStatus::Waiting, "x"), "Waiting for you");
  EXPECT_EQ(line(BotStatus::Interrupted, "x"), "Interrupted – continues when you write");
  EXPECT_EQ(line(BotStatus::Failed, "It broke"), "It broke");
  EXPECT_EQ(line(BotStatus::Idle, std::nullopt), "Reads mail");
  EXPECT_EQ(line(BotStatus::Idle, ""), "");  // an empty last line is still the last line
}

TEST(MainWindowPages, Precedence) {
  Window w(false);
  w.view.connected(w.sender);
  w.take(reply_line(901, "bots", list({bot_json("a"), bot_json("b")})));
  w.sent();
  w.view.select("b");
  w.sent();
  EXPECT_EQ(w.view.page(), Page::Thread);
  // A settings form of another bot is kept, and the selected bot's conversation shows.
  w.view.state().settings_form.emplace().bot = "a";
  EXPECT_EQ(w.view.page(), Page::Thread);
  w.view.select("a");
  EXPECT_EQ(w.view.page(), Page::Settings);
  // The cases view comes before it, the queue before that, the designer first.
  w.view.open_cases();
  EXPECT_EQ(w.view.page(), Page::Cases);
  w.view.show_queue();
  w.view.state().case_view.emplace();
  EXPECT_EQ(w.view.page(), Page::Queue);
  w.view.state().new_bot.emplace();
  EXPECT_EQ(w.view.page(), Page::NewBot);
  // The settings page opens for the selected bot only.
  w.view.state().new_bot.reset();
  w.view.state().queue_open = false;
  w.view.state().case_view.reset();
  w.view.state().settings_form.reset();
  w.view.open_settings();
  ASSERT_TRUE(w.view.state().settings_form);
  EXPECT_EQ(w.view.state().settings_form->bot, "a");
  w.view.state().selected.reset();
  w.view.state().settings_form.reset();
  w.view.open_settings();
  EXPECT_FALSE(w.view.state().settings_form);
  // Connected with bots, none selected; then a selected id that is gone; then no bots at all.
  EXPECT_EQ(w.view.page(), Page::NoBot);
  w.view.state().selected = "gone";
  EXPECT_EQ(w.view.page(), Page::NoBot);
  w.take(reply_line(902, "bots", "[]"));
  w.view.state().selected = "a";
  EXPECT_EQ(w.view.page(), Page::Welcome);
}

TEST(MainWindowConversation, ButtonsSendOnlyWhileConnected) {
  Window w;
  w.take(reply_line(901, "bots", list({bot_json("a", "running")})));
  w.view.select("a");
  w.sent();
  const int renders = w.platform.renders;
  const auto id = w.sender->next_id();
  w.view.interrupt("a");
  w.view.retry("a");
  w.view.decide_learned(42, true);
  w.view.decide_learned(43, false);
  EXPECT_EQ(w.sent(), (std::vector<std::string>{
                          fmt::format(R"({{"id":{},"method":"interrupt","params":{{"bot":"a"}}}})", id),
                          fmt::format(R"({{"id":{},"method":"retry","params":{{"bot":"a"}}}})", id + 1),
                          fmt::format(R"({{"id":{},"method":"decide_learned","params":{{"bot":"a","seq":42,"keep":true}}}})", id + 2),
                          fmt::format(R"({{"id":{},"method":"decide_learned","params":{{"bot":"a","seq":43,"keep":false}}}})", id + 3),
                      }));
  EXPECT_EQ(w.platform.renders, renders + 4);  // each renders
  // No bot selected: the learned-rule answer has nobody to go to.
  w.view.state().selected.reset();
  w.view.decide_learned(44, true);
  EXPECT_TRUE(w.sent().empty());
  // Not connected: nothing goes out, and each still renders.
  w.view.state().selected = "a";
  w.take("");
  const int lost = w.platform.renders;
  w.view.interrupt("a");
  w.view.retry("a");
  w.view.decide_learned(45, true);
  EXPECT_TRUE(w.sent().empty());
  EXPECT_EQ(w.platform.renders, lost + 3);
}

TEST(MainWindowConversation, BrowserViewOpensAndCloses) {
  Window w;
  w.take(reply_line(901, "bots", list({bot_json("a")})));
  w.view.select("a");
  w.sent();
  const auto id = w.sender->next_id();
  w.view.open_computer("a");
  EXPECT_EQ(w.view.state().live_bot, "a");
  w.view.close_computer();
  EXPECT_FALSE(w.view.state().live_bot);
  EXPECT_EQ(w.sent(), (std::vector<std::string>{
                          fmt::format(R"({{"id":{},"method":"browser","params":{{"bot":"a","command":{{"do":"watch","on":true}}}}}})", id),
                          fmt::format(R"({{"id":{},"method":"browser","params":{{"bot":"a","command":{{"do":"watch","on":false}}}}}})", id + 1),
                      }));
}

}  // namespace

namespace {

// The icon table: every name maps to a copied file of the pinned set, and every icon the app's
// QML asks for by name is in the table (the build stops on a listed icon without its file; this
// catches a name used but never listed, which would draw nothing).
TEST(MainWindowIcons, TableCoversEveryIconTheQmlUses) {
  const auto folder = testing_support::source_dir() / "src/orbrand-app";
  std::ifstream table(folder / "icons/icons.txt");
  ASSERT_TRUE(table) << "icons/icons.txt";
  std::set<std::string> names;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name;
    std::string file;
    fields >> name >> file;
    ASSERT_FALSE(file.empty()) << line;
    EXPECT_TRUE(names.insert(name).second) << "listed twice: " << name;
    std::ifstream svg(folder / "icons" / (file + ".svg"));
    ASSERT_TRUE(svg) << file;
    const std::string text((std::istreambuf_iterator<char>(svg)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.starts_with("<!-- @license lucide-static v1.87.0 - ISC -->")) << file;
    EXPECT_NE(text.find("<svg"), std::string::npos) << file;
  }
  EXPECT_TRUE(std::filesystem::exists(folder / "icons/LICENSE"));
  for (const std::string_view wanted : {"close", "plus", "search", "inbox", "archive", "monitor", "settings", "wrench"})
    EXPECT_EQ(names.count(std::string(wanted)), 1u) << wanted;

  const std::regex used(R"re((?:icons/([a-z-]+)\.svg|(?:iconName|name): "([a-z-]+)"))re");
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "qml")) {
    std::ifstream qml(entry.path());
    const std::string text((std::istreambuf_iterator<char>(qml)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), used), end; it != end; ++it) {
      const std::string name = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
      // "name:" also names other things; only names beside an icon count.
      if (!(*it)[1].matched && text.find("AppIcon") == std::string::npos && text.find("iconName") == std::string::npos)
        continue;
      ++seen;
      EXPECT_EQ(names.count(name), 1u) << entry.path().filename() << " uses the icon " << name;
    }
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
