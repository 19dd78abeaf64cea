/*
 * Builds the seeded store that the tests work on. Every helper that takes a time first sets the
 * shared clock and then makes its store call, so the store stamps the row with the time the test
 * chose. Thread items all go through `item`, with `user`, `reply` and `call` only shaping the
 * content. The helpers lock the store for themselves, so a test should not hold a lock while
 * calling them. Failures surface through MUST or a test assertion, not as returned errors.
 */
#include "explain_world.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "orbrand_store/store.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/must.hpp"

namespace explain_test {

base::Instant at(std::string_view text) { return MUST(base::Instant::parse_rfc3339(text)); }
base::json::Value js(std::string_view text) { return MUST(base::json::Value::parse(text)); }

// The clock is set before the store opens, so no reading of it gives the initial zero. The lambda
// captures a copy of the shared pointer rather than `this`, so the clock lives as long as the
// store that reads it.
World::World() {
  set_clock("2026-03-02T08:00:00Z");
  auto source = clock;
  store = std::make_shared<orbrand_store::SharedStore>(MUST(orbrand_store::Store::open(
      home.path() / "orbrand.db", {.clock = [source] { return *base::Instant::from_unix_millis(source->load()); }})));
}

std::string World::bot(const std::string& name) {
  return MUST(store->lock()->create_bot(
                  orbrand_ipc::NewBot{name, "", "", orbrand_ipc::AgentKind::Claude, std::nullopt}))
      .id;
}

std::string World::run(const std::string& bot, std::string_view trigger, std::string_view when) {
  set_clock(when);
  auto locked = store->lock();
  // The bot is looked up and the run started under the same lock, so the bot must already have a
  // row.
  return MUST(locked->start_run(MUST(locked->bot(bot)), trigger));
}

void World::finish(const std::string& run, std::string_view when) {
  set_clock(when);
  MUST(store->lock()->finish_run(run, "completed", std::nullopt, std::nullopt));
}

void World::item(const std::string& bot, std::string_view when, const tavik_core::model::ItemContent& content) {
  set_clock(when);
  MUST(store->lock()->append_item(bot, content));
}

void World::user(const std::string& bot, std::string_view when, const std::string& text) {
  item(bot, when, tavik_core::model::User{.text = text});
}

void World::reply(const std::string& bot, std::string_view when, const std::string& text,
                  std::optional<std::string> parent) {
  item(bot, when, tavik_core::model::Assistant{text, std::move(parent)});
}

void World::call(const std::string& bot, std::string_view when, const std::string& id, const std::string& name,
                 std::string_view args, std::optional<std::string> answer, bool error) {
  // The call and its result carry the same id, which ties them together, and the same time, so
  // only the order of storing puts the call first.
  item(bot, when, tavik_core::model::ToolUse{id, name, js(args), std::nullopt});
  if (answer) item(bot, when, tavik_core::model::ToolResult{id, *answer, error});
}

void World::step(const std::string& bot, const std::string& run, std::string_view when, const std::string& tool,
                 std::optional<std::string> klass, std::optional<std::string> decision, bool ok) {
  set_clock(when);
  MUST(store->lock()->audit({.kind = "tool_call", .bot_id = bot, .run_id = run, .tool = tool, .klass = klass,
                             .decision = decision, .detail = "called " + tool, .ok = ok}));
}

orbrand_ipc::Action World::propose(const std::string& bot, std::optional<std::string> run, std::string_view when,
                                   const Proposed& proposed) {
  set_clock(when);
  orbrand_store::NewAction a;
  a.bot = bot;
  a.run = std::move(run);
  a.tool = proposed.tool;
  a.klass = proposed.klass;
  a.payload = js(proposed.payload);
  a.proposal.title = proposed.title;
  a.proposal.recipients = proposed.recipients;
  // The counter gives "proposal 1", "proposal 2" and so on, so proposals with identical content
  // still differ in their hash.
  a.content_hash = "proposal " + std::to_string(++proposals);
  return MUST(store->lock()->propose(a)).action;
}

void World::sql(const std::string& statement) {
  const auto ran = testing_support::run({"/usr/bin/sqlite3", (home.path() / "orbrand.db").string(), statement});
  // ASSERT_EQ leaves only this function, which is why it returns void; the test that called it
  // goes on with the failure recorded.
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
}

}  // namespace explain_test
