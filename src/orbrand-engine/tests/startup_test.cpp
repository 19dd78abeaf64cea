// What the engine's start does with the store alone: the repair of what the last stop left (the
// store seeded with the sqlite3 program), the settings read at start, the language choice, the
// test mailbox's availability test and the webhook port.

#include <gtest/gtest.h>

#include "engine_log.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_store/columns.hpp"
#include "orbrand_engine/startup.hpp"
#include "orbrand_engine/webhook.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using orbrand_i18n::Lang;

// 1797000000 is 2026-12-11T14:40:00Z, later than the January 2026 times of the seeded rows, so a
// time the repair writes cannot be mistaken for a seeded one.
const base::Instant started = *base::Instant::from_unix(1'797'000'000);

// A store file in a directory of its own, reached two ways: through Store by open() and through
// the sqlite3 program by sql(). `home` is declared before `file` because members are initialised
// in that order and the path is built from it.
struct Home {
  testing_support::TempHome home;
  fs::path file = home.path() / "orbrand.db";

  // Opens the store once and lets it go at once. That first opening gives the file its tables, so
  // sql() can insert rows before a test opens the store itself.
  Home() { MUST(orbrand_store::Store::open(file)); }
  // The clock is fixed to `started`, which lets a test compare a written time exactly. A second
  // call on the same Home opens the same file again, with what earlier calls left in it.
  orbrand_store::Store open() {
    return MUST(orbrand_store::Store::open(file, {.clock = [] { return started; }}));
  }
  // With -bail the program stops at the first statement that fails, and the exit code then shows
  // it. The check is an EXPECT, so the test goes on and its own comparison reports too. The output
  // is sqlite3's default form: columns parted by `|`, one row to a line.
  std::string sql(const std::string& script) {
    const auto run = testing_support::run({"/usr/bin/sqlite3", "-bail", file.string()}, script);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  }
};

// The process-wide language back to English after each test.
struct LangReset {
  // A destructor also runs when a failed ASSERT or MUST leaves the test early, so the language
  // does not leak into the next test.
  ~LangReset() { orbrand_i18n::CURRENT.set(Lang::En); }
};

TEST(Startup, RepairsWhatTheLastStopLeft) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  Home h;
  // Each of the three tables gets busy rows and one that is at rest: b4 is idle, r2 completed, d2
  // done. The resting rows must come through the repair unchanged. b3 is waiting rather than
  // running, and counts as busy too.
  h.sql(
      "INSERT INTO bots (id, name, agent, status, created_at) VALUES"
      " ('b1', 'One', 'claude', 'running', '2026-01-01T00:00:00Z'),"
      " ('b2', 'Two', 'claude', 'running', '2026-01-01T00:00:00Z'),"
      " ('b3', 'Three', 'claude', 'waiting', '2026-01-01T00:00:00Z'),"
      " ('b4', 'Four', 'claude', 'idle', '2026-01-01T00:00:00Z');"
      "INSERT INTO runs (id, bot_id, trigger, status, agent, started_at, ended_at) VALUES"
      " ('r1', 'b1', 'manual', 'running', 'claude', '2026-01-02T00:00:00Z', NULL),"
      " ('r2', 'b4', 'manual', 'completed', 'claude', '2026-01-02T00:00:00Z', '2026-01-02T00:01:00Z');"
      "INSERT INTO delegations (id, from_bot, to_bot, task, status, created_at) VALUES"
      " ('d1', 'b1', 'b2', 'look', 'running', '2026-01-02T00:00:00Z'),"
      " ('d2', 'b1', 'b2', 'done', 'done', '2026-01-02T00:00:00Z');");
  // Made before the repair so that it catches the line the repair logs.
  const engine_test::EngineLog log;
  auto store = h.open();
  MUST(orbrand_engine::startup::repair(store));
  // The number counts bots, not runs: b1, b2 and b3 were busy, though only b1 had an open run.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info 3 bot(s) were interrupted by the last shutdown"});
  EXPECT_EQ(h.sql("SELECT id, status FROM bots ORDER BY id;"),
            "b1|interrupted\nb2|interrupted\nb3|interrupted\nb4|idle\n");
  // The open run r1 gets the store clock's time as its end, while r2 keeps the end it already had.
  EXPECT_EQ(h.sql("SELECT id, status, ended_at FROM runs ORDER BY id;"),
            "r1|interrupted|" + orbrand_store::time_text(started) + "\nr2|completed|2026-01-02T00:01:00Z\n");
  // A delegation that was under way goes back to pending instead of becoming interrupted as bots
  // and runs do.
  EXPECT_EQ(h.sql("SELECT id, status FROM delegations ORDER BY id;"), "d1|pending\nd2|done\n");

  // A second start finds nothing busy and says nothing.
  const engine_test::EngineLog again;
  // Opened on the file the first repair has already changed, so b1 to b3 are now interrupted and
  // no longer count as busy.
  auto reopened = h.open();
  MUST(orbrand_engine::startup::repair(reopened));
  EXPECT_TRUE(again.lines().empty());
}

TEST(Startup, StoreErrorsFailTheRepair) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  Home h;
  auto store = h.open();
  // The table goes away after the store is open, so the opening succeeds and it is the repair that
  // meets the error. The error text has to name the table.
  h.sql("DROP TABLE delegations;");
  const auto repaired = orbrand_engine::startup::repair(store);
  ASSERT_FALSE(repaired);
  EXPECT_NE(repaired.error().to_string().find("delegations"), std::string::npos) << repaired.error().to_string();
}

TEST(Startup, Language) {
  LangReset reset;
  struct Row {
    std::optional<std::string> stored;
    Lang expected;
  };
  const Row rows[] = {{"nb-NO", Lang::Nb}, {"nb", Lang::Nb}, {"de", Lang::En}, {std::nullopt, Lang::En}};
  // A new Home for each row keeps a stored language from reaching the next one; the last row needs
  // a store with no such setting.
  for (const auto& row : rows) {
    Home h;
    auto store = h.open();
    if (row.stored) MUST(store.set_setting("language", row.stored));
    // Puts English back before the read, so the Norwegian of the `nb` row cannot show up as the
    // result of the `de` row after it.
    orbrand_i18n::CURRENT.set(Lang::En);
    MUST(orbrand_engine::startup::read_language(store));
    EXPECT_EQ(orbrand_i18n::CURRENT.get(), row.expected) << row.stored.value_or("none");
  }
}

TEST(Startup, SetLanguage) {
  LangReset reset;
  Home h;
  orbrand_store::SharedStore store(h.open());
  // The order matters: the language goes to nb, en and nb again, so each call has something to
  // change, and the last one leaves Norwegian for the failing write below. What is stored is the
  // code of the chosen language, not the text given: "norsk" is stored as nb and "de" as en.
  const std::pair<const char*, const char*> rows[] = {{"norsk", "nb"}, {"de", "en"}, {"nb-NO", "nb"}};
  for (const auto& [code, stored] : rows) {
    MUST(orbrand_engine::set_language(store, code));
    EXPECT_EQ(MUST(store.lock()->setting("language")), stored) << code;
    EXPECT_EQ(orbrand_i18n::CURRENT.get().code(), stored) << code;
  }
  // A store that cannot write leaves the language as it was.
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  // With its table gone the setting cannot be written. Asking for English while Norwegian is
  // current shows that a failed write does not switch the language.
  h.sql("DROP TABLE settings;");
  EXPECT_FALSE(orbrand_engine::set_language(store, "en"));
  EXPECT_EQ(orbrand_i18n::CURRENT.get(), Lang::Nb);
}

TEST(Startup, Ntfy) {
  struct Row {
    const char* name;
    std::optional<std::string> stored;
    std::optional<orbrand_engine::NtfySettings> expected;
  };
  // A setting that is not JSON, lacks a topic or has a number for it reads as no settings, not as
  // an error. A null token equals a missing one, and unknown keys are passed over.
  const Row rows[] = {
      {"none", std::nullopt, std::nullopt},
      {"not JSON", "ntfy.sh/topic", std::nullopt},
      {"without a topic", R"({"server":"https://ntfy.sh"})", std::nullopt},
      {"a topic of another type", R"({"server":"https://ntfy.sh","topic":7})", std::nullopt},
      {"server and topic", R"({"server":"https://ntfy.sh","topic":"orbrand-k2"})",
       orbrand_engine::NtfySettings{"https://ntfy.sh", "orbrand-k2", std::nullopt}},
      {"a null token and an unknown key", R"({"server":"https://ntfy.sh","topic":"orbrand-k2","token":null,"x":1})",
       orbrand_engine::NtfySettings{"https://ntfy.sh", "orbrand-k2", std::nullopt}},
      {"with a token", R"({"server":"https://n.example","topic":"t","token":"tk_1"})",
       orbrand_engine::NtfySettings{"https://n.example", "t", "tk_1"}},
  };
  for (const auto& row : rows) {
    Home h;
    auto store = h.open();
    if (row.stored) MUST(store.set_setting("ntfy", row.stored));
    // MUST demands that the read itself succeeds, even in the rows where the value it gives is
    // none.
    EXPECT_EQ(MUST(orbrand_engine::startup::read_ntfy(store)), row.expected) << row.name;
  }
}

TEST(Startup, TestMailboxAvailability) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  Home h;
  h.sql(
      "INSERT INTO bots (id, name, agent, created_at) VALUES"
      " ('plain', 'P', 'claude', '2026-01-01T00:00:00Z'), ('g', 'G', 'claude', '2026-01-01T00:00:00Z'),"
      " ('o', 'O', 'claude', '2026-01-01T00:00:00Z'), ('a', 'A', 'claude', '2026-01-01T00:00:00Z'),"
      " ('gh', 'H', 'claude', '2026-01-01T00:00:00Z');"
      "INSERT INTO connections (bot_id, connector, account, connected_at) VALUES"
      " ('g', 'gmail', 'me@gmail.com', '2026-01-01T00:00:00Z'),"
      " ('o', 'outlook', 'me@outlook.com', '2026-01-01T00:00:00Z'),"
      " ('a', 'applemail', 'me@icloud.com', '2026-01-01T00:00:00Z'),"
      " ('gh', 'github', 'me', '2026-01-01T00:00:00Z');");
  orbrand_store::SharedStore store(h.open());
  // A gmail, outlook or applemail connection takes the test mailbox away from a bot; a github
  // connection does not. A bot id that has no row counts as one without a mailbox, so it is
  // available.
  const std::pair<const char*, bool> rows[] = {{"plain", true}, {"g", false}, {"o", false},
                                               {"a", false},    {"gh", true}, {"unknown", true}};
  for (const auto& [bot, available] : rows)
    EXPECT_EQ(orbrand_engine::startup::testpost_available(store, bot), available) << bot;
  // The same bot "plain" was available a moment ago. Once the connections cannot be read the
  // answer turns to false, so a store error is not taken for "no mailbox connected".
  h.sql("DROP TABLE connections;");
  EXPECT_FALSE(orbrand_engine::startup::testpost_available(store, "plain"));
}

TEST(Startup, WebhookPort) {
  // The value must be a whole number that fits 16 bits: 65535 is taken, 65536 gives the default
  // 47811 instead of wrapping round to 0. One leading plus is allowed, two are not, and a minus is
  // refused even before 0. Spaces and trailing letters also lead to the default, while a plain 0
  // is kept as 0.
  const std::pair<const char*, std::uint16_t> rows[] = {
      {"48000", 48000}, {"1", 1},       {"65535", 65535}, {"65536", 47811}, {"70000", 47811},
      {"0", 0},         {"+8080", 8080}, {"", 47811},      {"abc", 47811},   {"++80", 47811},
      {"+", 47811},     {" 80", 47811},  {"80x", 47811},   {"-1", 47811},    {"-0", 47811},
  };
  for (const auto& [value, port] : rows) {
    testing_support::ScopedEnv set("ORBRAND_WEBHOOK_PORT", value);
    EXPECT_EQ(orbrand_engine::webhook::port(), port) << value;
  }
  // A null value means the variable is not set at all, which is a different case from the empty
  // text in the table, with the same result.
  testing_support::ScopedEnv unset("ORBRAND_WEBHOOK_PORT", nullptr);
  EXPECT_EQ(orbrand_engine::webhook::port(), 47811);
}

}  // namespace
