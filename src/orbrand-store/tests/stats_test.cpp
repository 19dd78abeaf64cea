// Statistics per agent and model: a fixture of the edge cases, and a generated store checked
// against a Python count over the raw rows.

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "orbrand_store/store.hpp"
#include "standing_fixtures.hpp"
#include "testing/support.hpp"

namespace store_tests {
namespace {

using orbrand_ipc::AgentStats;

std::string line_of(const AgentStats& s) {
  char cost[64];
  std::snprintf(cost, sizeof cost, "%.6f", s.cost_usd);
  return s.agent + "|" + s.model + "|" + std::to_string(s.runs) + "|" + std::to_string(s.completed) + "|" +
         std::to_string(s.untouched) + "|" + cost + "|" + std::to_string(s.proposals) + "|" +
         std::to_string(s.approved_unchanged) + "|" + std::to_string(s.approved_edited) + "|" +
         std::to_string(s.rejected) + "\n";
}

TEST(Stats, FiguresPerAgentAndModel) {
  ClockedStore s;
  add_bot(s.store, "a");
  const std::string since = "2025-03-01T00:00:00+00:00";
  const std::string before = "2025-02-28T23:59:59+00:00";
  const std::string after = "2025-03-02T00:00:00+00:00";
  const auto run = [&](const char* id, const char* agent, std::optional<std::string> model, const char* status,
                       const std::string& started, std::optional<double> cost = std::nullopt) {
    add_run(s.store, {.id = id, .bot = "a", .status = status, .started_at = started, .agent = agent,
                      .model = std::move(model), .cost_usd = cost});
  };
  int n = 0;
  const auto proposal = [&](const char* run_id, const char* status, bool edited = false,
                            const std::string& created = "2025-03-02T00:00:00+00:00") {
    add_action(s.store, {.id = "p" + std::to_string(++n), .bot = "a", .run = std::string(run_id), .status = status,
                         .created_at = created, .edited = edited});
  };

  // claude under model m1: three runs, of which two completed; one of those had an edited
  // proposal, so one is untouched.
  run("c1", "claude", "m1", "completed", since, 0.5);
  run("c2", "claude", "m1", "completed", after, 0.25);
  run("c3", "claude", "m1", "failed", after);
  proposal("c1", "done", true);
  proposal("c2", "done");
  proposal("c2", "pending");
  proposal("c2", "simulated");
  proposal("c3", "rejected");
  proposal("c3", "expired");
  // claude under m2: one completed run whose rejected proposal keeps it from untouched.
  run("d1", "claude", "m2", "completed", after, 1.0);
  proposal("d1", "rejected");
  proposal("d1", "uncertain");
  proposal("d1", "executing", true);
  proposal("d1", "done", false, before);
  // tavik without a model, and its run before the time does not count.
  run("t1", "tavik", std::nullopt, "completed", after);
  run("t0", "tavik", std::nullopt, "completed", before, 9.0);
  proposal("t0", "done");
  // grok ran only before the time: its proposals since then have no entry to join.
  run("g0", "grok", "g", "completed", before);
  proposal("g0", "done");
  // A proposal without a run counts nowhere.
  add_action(s.store, {.id = "loose", .bot = "a", .status = "done", .created_at = after});

  auto stats = s.store.stats(at(since.c_str()));
  ASSERT_TRUE(stats.ok()) << stats.error().to_string();
  const std::vector<AgentStats> want = {
      {"claude", "m1", 3, 2, 1, 0.75, 4, 1, 1, 1},  // the expired proposal counts only here
      {"claude", "m2", 1, 1, 0, 1.0, 3, 1, 1, 1},
      {"tavik", "", 1, 1, 1, 0, 1, 1, 0, 0},
  };
  ASSERT_EQ(stats->size(), 3u);
  EXPECT_EQ(line_of(stats->at(0)), line_of(want[0]));
  // The two single-run entries may come in either order.
  const bool m2_first = stats->at(1).agent == "claude";
  EXPECT_EQ(line_of(stats->at(m2_first ? 1 : 2)), line_of(want[1]));
  EXPECT_EQ(line_of(stats->at(m2_first ? 2 : 1)), line_of(want[2]));

  EXPECT_TRUE(s.store.stats(at("2030-01-01T00:00:00Z")).value().empty());
}

// A generated store of many agents, models, statuses and times; Python counts the same figures
// from the raw rows.
TEST(Stats, AgreesWithACountOverTheRawRows) {
  REQUIRE_PYTHON_MODULE("sqlite3");
  ClockedStore s;
  add_bot(s.store, "a");
  std::mt19937 random(11);
  const auto pick = [&](auto const& list) { return list[random() % std::size(list)]; };
  const char* agents[] = {"tavik", "claude", "grok"};
  const std::optional<std::string> models[] = {std::nullopt, "m1", "m2", ""};
  const char* run_statuses[] = {"completed", "completed", "completed", "failed", "interrupted", "running"};
  const char* action_statuses[] = {"pending",  "scheduled", "simulated", "executing", "done",
                                   "failed",   "rejected",  "uncertain", "expired"};
  const base::Instant start = at("2025-01-01T00:00:00Z");
  const auto time_at = [&](int minutes) { return orbrand_store::time_text(*start.plus_seconds(minutes * 60)); };

  exec(s.store, "BEGIN");
  for (int i = 0; i < 400; ++i) {
    std::optional<double> cost;
    if (random() % 3 != 0) cost = static_cast<double>(random() % 40) / 8;
    add_run(s.store, {.id = "r" + std::to_string(i), .bot = "a", .status = pick(run_statuses),
                      .started_at = time_at(static_cast<int>(random() % 2000)), .agent = pick(agents),
                      .model = pick(models), .cost_usd = cost});
  }
  for (int i = 0; i < 1200; ++i) {
    std::optional<std::string> run;
    if (random() % 10 != 0) run = "r" + std::to_string(random() % 420);  // some name no run
    add_action(s.store, {.id = "p" + std::to_string(i), .bot = "a", .run = run, .status = pick(action_statuses),
                         .created_at = time_at(static_cast<int>(random() % 2000)), .edited = random() % 4 == 0});
  }
  exec(s.store, "COMMIT");

  for (int minutes : {0, 700, 1000, 1999, 2000}) {
    SCOPED_TRACE(minutes);
    const std::string since = time_at(minutes);
    auto stats = s.store.stats(at(since.c_str()));
    ASSERT_TRUE(stats.ok()) << stats.error().to_string();
    for (std::size_t i = 1; i < stats->size(); ++i) EXPECT_GE((*stats)[i - 1].runs, (*stats)[i].runs);
    std::sort(stats->begin(), stats->end(), [](const AgentStats& x, const AgentStats& y) {
      return std::tie(y.runs, x.agent, x.model) < std::tie(x.runs, y.agent, y.model);
    });
    std::string ours;
    for (const auto& entry : *stats) ours += line_of(entry);
    const auto oracle = testing_support::run(
        {"/usr/bin/python3", (testing_support::source_dir() / "src/orbrand-store/tests/stats_oracle.py").string(), s.file().string(), since});
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    EXPECT_EQ(ours, oracle.out);
  }
}

}  // namespace
}  // namespace store_tests
