#pragma once
// A store on a settable clock, and rows written with direct SQL for the tables whose own
// operations live elsewhere (bots, runs, proposals, transcript items).

#include <optional>
#include <string>

#include "fixtures.hpp"
#include "orbrand_store/columns.hpp"
#include "sqlite.hpp"
#include "testing/must.hpp"

namespace store_tests {

// A fresh store in a temporary home whose clock starts at `start`.
struct ClockedStore {
  explicit ClockedStore(const char* start = "2025-03-03T10:00:00+00:00")
      : clock(at(start)), store(MUST(orbrand_store::Store::open(home.path() / "orbrand.db", {.clock = clock.clock()}))) {}

  std::filesystem::path file() const { return home.path() / "orbrand.db"; }
  // Moves the clock by whole seconds.
  void advance(std::int64_t seconds) { clock.set(*clock.now().plus_seconds(seconds)); }

  testing_support::TempHome home;
  TestClock clock;
  orbrand_store::Store store;
};

// Runs one statement with parameters on the handle's connection; fails the test on an error.
template <class... Params>
void exec_with(orbrand_store::Store& store, std::string_view sql, const Params&... params) {
  auto done = orbrand_store::sql::execute(connection(store), sql, params...);
  ASSERT_TRUE(done.ok()) << sql << "\n" << done.error().to_string();
}

// The failure's text, or "ok".
template <class T>
std::string failure_text(const base::Result<T>& result) {
  return result.ok() ? "ok" : result.error().to_string();
}

struct BotRow {
  std::string id;
  std::string status = "idle";
  bool archived = false;
  std::string created_at = "2025-01-01T00:00:00+00:00";
  std::optional<std::string> last_activity_at{};
};

// A bot with its thread, whose id is the bot's.
inline void add_bot(orbrand_store::Store& store, const BotRow& bot) {
  exec_with(store,
            "INSERT INTO bots (id, name, agent, status, archived, created_at, last_activity_at) "
            "VALUES (?1, ?1, 'tavik', ?2, ?3, ?4, ?5)",
            bot.id, bot.status, bot.archived, bot.created_at, bot.last_activity_at);
  exec_with(store, "INSERT INTO threads (id, bot_id, created_at) VALUES (?1, ?1, ?2)", bot.id, bot.created_at);
}
inline void add_bot(orbrand_store::Store& store, const std::string& id) { add_bot(store, BotRow{.id = id}); }

struct RunRow {
  std::string id;
  std::string bot;
  std::string status = "completed";
  std::string started_at;
  std::string agent = "tavik";
  std::optional<std::string> model{};
  std::optional<double> cost_usd{};
};

inline void add_run(orbrand_store::Store& store, const RunRow& run) {
  exec_with(store,
            "INSERT INTO runs (id, bot_id, trigger, status, agent, model, cost_usd, started_at) "
            "VALUES (?1, ?2, 'manual', ?3, ?4, ?5, ?6, ?7)",
            run.id, run.bot, run.status, run.agent, run.model, run.cost_usd, run.started_at);
  // Written past the store's own writes, which keep the summary tables.
  orbrand_store::detail::StoreAccess::add_up_summaries(store);
}

struct ActionRow {
  std::string id;
  std::string bot;
  std::optional<std::string> run{};
  std::string status = "pending";
  std::string created_at;
  bool edited = false;
  std::optional<std::string> case_id{};
};

inline void add_action(orbrand_store::Store& store, const ActionRow& action) {
  exec_with(store,
            "INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, "
            "created_at, edited, case_id) VALUES (?1, ?2, ?3, 'mail_send', 'send', '{\"to\":\"a@example.com\"}', "
            "'{\"title\":\"Send a reply\",\"recipients\":[\"a@example.com\"],\"subject\":null,\"body\":\"Hi\"}', "
            "?1, ?4, ?5, ?6, ?7)",
            action.id, action.bot, action.run, action.status, action.created_at, action.edited, action.case_id);
  orbrand_store::detail::StoreAccess::add_up_summaries(store);
}

// A transcript item of the bot's thread with its content's JSON text as given.
inline void add_item(orbrand_store::Store& store, const std::string& bot, std::int64_t seq, const std::string& content,
                     const std::string& created_at) {
  exec_with(store,
            "INSERT INTO transcript_items (id, thread_id, seq, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
            orbrand_store::new_id(), bot, seq, content, created_at);
}

}  // namespace store_tests
