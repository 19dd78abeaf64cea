// The three figures a bot carries, computed when it is read: proposals waiting, what today's
// runs cost, and since when it runs. "Today" is the local day of the store's clock, checked
// against Python's zoneinfo around midnight and on both clock-change days.

#include <cstdlib>
#include <utility>
#include <vector>

#include "bots_fixtures.hpp"

namespace store_tests {
namespace {

using orbrand_ipc::Bot;

int next_row = 0;

void add_run(orbrand_store::Store& store, const std::string& bot, const std::string& status, const char* started_at,
             const char* cost_usd = "NULL", const char* ended_at = "NULL") {
  const std::string id = "run-" + std::to_string(++next_row);
  const auto quoted = [](const char* text) {
    return std::string(text) == "NULL" ? std::string("NULL") : "'" + std::string(text) + "'";
  };
  exec(store, "INSERT INTO runs (id, bot_id, trigger, status, agent, cost_usd, started_at, ended_at) VALUES ('" + id +
                  "', '" + bot + "', 'manual', '" + status + "', 'tavik', " + cost_usd + ", '" + started_at + "', " +
                  quoted(ended_at) + ")");
  // Written past the store's own writes, which keep the summary tables.
  orbrand_store::detail::StoreAccess::add_up_summaries(store);
}

void add_proposal(orbrand_store::Store& store, const std::string& bot, const std::string& status) {
  const std::string id = "action-" + std::to_string(++next_row);
  exec(store,
       "INSERT INTO actions (id, bot_id, tool, class, payload, proposal, content_hash, status, created_at) VALUES ('" +
           id + "', '" + bot + "', 'mail_send', 'send', '{}', '{\"title\":\"t\"}', '" + id + "', '" + status +
           "', '2025-03-10T06:00:00+00:00')");
  orbrand_store::detail::StoreAccess::add_up_summaries(store);
}

TEST(StoreBotFigures, PendingCountsOnlyWaitingProposalsOfTheBot) {
  StoreWithClock s;
  const Bot bot = s.make_bot("Counted");
  const Bot other = s.make_bot("Other");
  for (const char* status : {"pending", "pending", "scheduled", "executing", "simulated", "done", "uncertain"})
    add_proposal(s.store, bot.id, status);
  add_proposal(s.store, other.id, "pending");
  EXPECT_EQ(s.store.bot(bot.id)->pending, 2u);
  EXPECT_EQ(s.store.bot(other.id)->pending, 1u);
  auto list = s.store.bots();
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  for (const auto& b : *list) EXPECT_EQ(b.pending, b.id == bot.id ? 2u : 1u) << b.name;
}

TEST(StoreBotFigures, TodaysCostCountsTheRunsStartedOnTheLocalDay) {
  LocalZone zone("Europe/Oslo");
  StoreWithClock s;
  s.clock.set(at("2025-03-10T07:00:00+00:00"));  // 08:00 in Oslo
  const Bot bot = s.make_bot("Spender");
  const Bot other = s.make_bot("Other");
  EXPECT_EQ(s.store.bot(bot.id)->spent_today_usd, 0.0) << "no runs";
  // 23:59 yesterday, ended today: yesterday's.
  add_run(s.store, bot.id, "completed", "2025-03-09T22:59:00+00:00", "1.5", "2025-03-09T23:30:00+00:00");
  // 00:01 today.
  add_run(s.store, bot.id, "completed", "2025-03-09T23:01:00+00:00", "0.25", "2025-03-09T23:02:00+00:00");
  add_run(s.store, bot.id, "completed", "2025-03-10T06:00:00.125+00:00", "0.5");
  add_run(s.store, bot.id, "failed", "2025-03-10T06:30:00+00:00");  // no cost
  add_run(s.store, other.id, "completed", "2025-03-10T06:00:00+00:00", "100");
  EXPECT_EQ(s.store.bot(bot.id)->spent_today_usd, 0.75);
  EXPECT_EQ(s.store.bot(other.id)->spent_today_usd, 100.0);

  // The day moves with the clock, not with the machine's time.
  s.clock.set(at("2025-03-08T12:00:00+00:00"));
  EXPECT_EQ(s.store.bot(bot.id)->spent_today_usd, 0.0);
  s.clock.set(at("2025-03-09T12:00:00+00:00"));
  EXPECT_EQ(s.store.bot(bot.id)->spent_today_usd, 1.5);
  s.clock.set(at("2025-03-09T23:00:00+00:00"));
  EXPECT_EQ(s.store.bot(bot.id)->spent_today_usd, 0.75) << "midnight in Oslo: the new day";
  s.clock.set(at("2025-03-09T22:59:59.999+00:00"));
  EXPECT_EQ(s.store.bot(bot.id)->spent_today_usd, 1.5) << "a millisecond before: the old day";
}

// The local day follows TZ as it changes within the process, set alone (nothing calls tzset), at
// the same clock: a day found in one zone is not given for another, nor kept on coming back.
TEST(StoreBotFigures, TodayFollowsTheZoneAsTzChanges) {
  LocalZone restored("UTC");
  StoreWithClock s;
  s.clock.set(at("2025-03-10T07:00:00+00:00"));
  const Bot bot = s.make_bot("Travelling");
  add_run(s.store, bot.id, "completed", "2025-03-10T02:00:00+00:00", "1");
  add_run(s.store, bot.id, "completed", "2025-03-09T20:00:00+00:00", "2");
  struct Case {
    const char* tz;
    double want;
  };
  // Tokyo's day began at 15:00 UTC the day before; New York's (daylight time since the 9th) at
  // 04:00 UTC.
  const Case cases[] = {{"UTC", 1},        {"Asia/Tokyo", 3}, {"America/New_York", 0},
                        {"Asia/Tokyo", 3}, {":UTC", 1},       {"UTC", 1}};
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    for (const char* now : {"2025-03-10T07:00:00+00:00", "2025-03-10T07:30:00+00:00"}) {
      s.clock.set(at(now));
      EXPECT_EQ(s.store.bot(bot.id)->spent_today_usd, c.want) << c.tz << " at " << now;
    }
  }
}

// Runs starting around local midnight and on both clock-change days of 2025, one bot each;
// Python's zoneinfo says which of them started on the clock's local day.
TEST(StoreBotFigures, TodayAgreesWithPythonZoneinfo) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  LocalZone zone("Europe/Oslo");
  struct Case {
    const char* now;
    const char* started_at;
  };
  const Case cases[] = {
      // An ordinary day: midnight is 23:00 UTC.
      {"2025-03-10T07:00:00+00:00", "2025-03-09T22:59:59+00:00"},
      {"2025-03-10T07:00:00+00:00", "2025-03-09T22:59:59.999+00:00"},
      {"2025-03-10T07:00:00+00:00", "2025-03-09T23:00:00+00:00"},
      {"2025-03-10T07:00:00+00:00", "2025-03-09T23:00:00.500+00:00"},
      {"2025-03-10T07:00:00+00:00", "2025-03-10T22:59:59+00:00"},
      {"2025-03-10T07:00:00+00:00", "2025-03-10T23:00:00+00:00"},
      {"2025-03-10T07:00:00+00:00", "2025-03-08T23:30:00+00:00"},
      {"2025-03-09T23:00:00+00:00", "2025-03-09T23:00:00+00:00"},
      {"2025-03-09T23:00:00+00:00", "2025-03-09T22:59:59+00:00"},
      {"2025-03-09T22:59:59+00:00", "2025-03-09T23:00:00+00:00"},
      {"2025-03-09T22:59:59+00:00", "2025-03-08T23:00:00+00:00"},
      // Spring forward, 30 March: the day starts 23:00 UTC, 02:00 local becomes 03:00 and the
      // day ends at 22:00 UTC.
      {"2025-03-30T10:00:00+00:00", "2025-03-29T22:59:59+00:00"},
      {"2025-03-30T10:00:00+00:00", "2025-03-29T23:00:00+00:00"},
      {"2025-03-30T10:00:00+00:00", "2025-03-30T00:59:59+00:00"},
      {"2025-03-30T10:00:00+00:00", "2025-03-30T01:00:00+00:00"},
      {"2025-03-30T10:00:00+00:00", "2025-03-30T21:59:59+00:00"},
      {"2025-03-30T10:00:00+00:00", "2025-03-30T22:00:00+00:00"},
      {"2025-03-30T00:30:00+00:00", "2025-03-29T23:00:00+00:00"},
      {"2025-03-30T00:30:00+00:00", "2025-03-30T21:59:59+00:00"},
      {"2025-03-30T00:30:00+00:00", "2025-03-30T22:00:00+00:00"},
      {"2025-03-30T21:59:59+00:00", "2025-03-29T23:00:00+00:00"},
      {"2025-03-30T22:00:00+00:00", "2025-03-30T21:59:59+00:00"},
      {"2025-03-30T22:00:00+00:00", "2025-03-30T22:00:00+00:00"},
      // Fall back, 26 October: the day starts 22:00 UTC, 03:00 local becomes 02:00 and the day
      // ends at 23:00 UTC.
      {"2025-10-26T12:00:00+00:00", "2025-10-25T21:59:59+00:00"},
      {"2025-10-26T12:00:00+00:00", "2025-10-25T22:00:00+00:00"},
      {"2025-10-26T12:00:00+00:00", "2025-10-26T00:30:00+00:00"},
      {"2025-10-26T12:00:00+00:00", "2025-10-26T01:30:00+00:00"},
      {"2025-10-26T12:00:00+00:00", "2025-10-26T22:59:59+00:00"},
      {"2025-10-26T12:00:00+00:00", "2025-10-26T23:00:00+00:00"},
      {"2025-10-25T22:00:00+00:00", "2025-10-25T22:00:00+00:00"},
      {"2025-10-25T22:00:00+00:00", "2025-10-25T21:59:59+00:00"},
      {"2025-10-25T22:00:00+00:00", "2025-10-26T22:59:59+00:00"},
      {"2025-10-26T22:59:59.999+00:00", "2025-10-25T22:00:00+00:00"},
      {"2025-10-26T22:59:59.999+00:00", "2025-10-26T23:00:00+00:00"},
      {"2025-10-26T23:00:00+00:00", "2025-10-26T22:59:59+00:00"},
      {"2025-10-26T01:30:00+00:00", "2025-10-26T00:30:00+00:00"},
  };
  StoreWithClock s;
  std::string input;
  std::string got;
  for (const Case& c : cases) {
    const Bot bot = s.make_bot(std::string(c.now) + " " + c.started_at);
    add_run(s.store, bot.id, "completed", c.started_at, "1");
    s.clock.set(at(c.now));
    auto read = s.store.bot(bot.id);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    got += std::string(c.now) + " " + c.started_at + " " + (read->spent_today_usd == 1.0 ? "today" : "other") + "\n";
    input += std::string(c.now) + " " + c.started_at + "\n";
  }
  auto python = testing_support::python(
      "import sys\n"
      "from datetime import datetime\n"
      "from zoneinfo import ZoneInfo\n"
      "oslo = ZoneInfo('Europe/Oslo')\n"
      "for line in sys.stdin.read().split('\\n'):\n"
      "    if not line: continue\n"
      "    now, started = line.split(' ')\n"
      "    day = lambda t: datetime.fromisoformat(t).astimezone(oslo).date()\n"
      "    print(now, started, 'today' if day(now) == day(started) else 'other')\n",
      {}, input);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(got, python.out);
}

// Zones whose days start on a half hour or move by half an hour, whose clocks change at
// midnight (forward, and back across it), with a run every quarter of an hour from 30 hours before
// the clock to 30 hours after: each bot's cost of one per run counts its runs of today, which
// Python's zoneinfo counts too.
TEST(StoreBotFigures, TodayAgreesWithPythonZoneinfoInZonesWithOddDays) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  const char* zones[] = {"Asia/Kolkata", "Australia/Lord_Howe", "America/Havana", "Asia/Beirut",
                         "America/Santiago"};
  const char* nows[] = {"2025-03-08T12:00:00+00:00", "2025-03-09T12:00:00+00:00", "2025-03-29T12:00:00+00:00",
                        "2025-03-30T12:00:00+00:00", "2025-04-05T12:00:00+00:00", "2025-04-06T02:00:00+00:00",
                        "2025-09-06T12:00:00+00:00", "2025-09-07T12:00:00+00:00", "2025-10-25T12:00:00+00:00",
                        "2025-10-25T21:30:00+00:00", "2025-10-26T12:00:00+00:00", "2025-11-01T12:00:00+00:00",
                        "2025-11-02T04:30:00+00:00", "2025-11-02T12:00:00+00:00"};
  StoreWithClock s;
  std::string input;
  std::string got;
  std::vector<std::pair<std::string, const char*>> bots;
  for (const char* now : nows) bots.emplace_back(s.make_bot(now).id, now);
  exec(s.store, "BEGIN");
  for (const auto& [bot, now] : bots) {
    const base::Instant clock = at(now);
    for (int quarter = -120; quarter <= 120; ++quarter)
      add_run(s.store, bot, "completed", orbrand_store::time_text(*clock.plus_seconds(quarter * 900)).c_str(), "1");
  }
  exec(s.store, "COMMIT");
  for (const char* zone : zones) {
    LocalZone local(zone);
    for (const auto& [bot, now] : bots) {
      s.clock.set(at(now));
      auto read = s.store.bot(bot);
      ASSERT_TRUE(read.ok()) << read.error().to_string();
      got += std::string(zone) + " " + now + " " + std::to_string(static_cast<int>(read->spent_today_usd)) + "\n";
      input += std::string(zone) + " " + now + "\n";
    }
  }
  auto python = testing_support::python(
      "import sys\n"
      "from datetime import datetime, timedelta\n"
      "from zoneinfo import ZoneInfo\n"
      "for line in sys.stdin.read().split('\\n'):\n"
      "    if not line: continue\n"
      "    zone, now = line.split(' ')\n"
      "    clock = datetime.fromisoformat(now)\n"
      "    day = lambda t: t.astimezone(ZoneInfo(zone)).date()\n"
      "    runs = [clock + timedelta(seconds=quarter * 900) for quarter in range(-120, 121)]\n"
      "    print(zone, now, sum(1 for t in runs if day(t) == day(clock)))\n",
      {}, input);
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(got, python.out);
}

TEST(StoreBotFigures, RunningSinceIsTheLatestRunningStart) {
  StoreWithClock s;
  const Bot bot = s.make_bot("Runner");
  EXPECT_EQ(s.store.bot(bot.id)->run_started_at, std::nullopt);
  add_run(s.store, bot.id, "completed", "2025-03-10T06:50:00+00:00");
  EXPECT_EQ(s.store.bot(bot.id)->run_started_at, std::nullopt) << "no run is running";
  add_run(s.store, bot.id, "running", "2025-03-10T06:00:00+00:00");
  add_run(s.store, bot.id, "running", "2025-03-10T06:30:00.5+00:00");
  add_run(s.store, bot.id, "interrupted", "2025-03-10T06:40:00+00:00");
  const Bot other = s.make_bot("Other");
  add_run(s.store, other.id, "running", "2025-03-10T06:45:00+00:00");
  EXPECT_EQ(s.store.bot(bot.id)->run_started_at, at("2025-03-10T06:30:00.500+00:00"));
  auto list = s.store.bots();
  ASSERT_TRUE(list.ok()) << list.error().to_string();
  for (const auto& b : *list)
    EXPECT_EQ(b.run_started_at, at(b.id == bot.id ? "2025-03-10T06:30:00.5+00:00" : "2025-03-10T06:45:00+00:00"));

  exec(s.store, "UPDATE runs SET started_at = 'soon' WHERE status = 'running' AND bot_id = '" + bot.id + "'");
  orbrand_store::detail::StoreAccess::add_up_summaries(s.store);
  auto bad = s.store.bot(bot.id);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().to_string().starts_with("Conversion error from type Text at index: 22, "))
      << bad.error().to_string();
}

}  // namespace
}  // namespace store_tests
