/*
 * Writes fixture rows and builds proposals for the store tests. Bots and their threads go in as
 * plain SQL, past the store's own operations, while proposals go through Store::propose. Failed
 * expectations are recorded against the running test, and the text helpers turn rows and id lists
 * into strings that one comparison can check.
 */
#include "proposal_fixtures.hpp"

#include "base/json.hpp"
#include "testing/must.hpp"

namespace store_tests {

// Members are built in declaration order, so the home directory and the clock exist before the
// store opens with them.
ClockedStore::ClockedStore() : store(MUST(orbrand_store::Store::open(home.path() / "orbrand.db", {.clock = clock.clock()}))) {}

void add_bot(orbrand_store::Store& store, const std::string& id, std::string_view agent,
             const std::optional<std::string>& model, std::string_view status) {
  auto done = orbrand_store::sql::execute(
      connection(store),
      "INSERT INTO bots (id, name, agent, model, status, created_at) VALUES (?1, ?1, ?2, ?3, ?4, "
      "'2025-01-01T00:00:00+00:00')",
      id, agent, model, status);
  // A failed ASSERT leaves only this helper: the thread is not written, but the calling test goes
  // on.
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  // The id is spliced into the SQL, so it must not contain a single quote.
  exec(store,
       "INSERT INTO threads (id, bot_id, created_at) VALUES ('" + id + "', '" + id + "', '2025-01-01T00:00:00+00:00')");
}

base::json::Value json(std::string_view text) {
  auto value = base::json::Value::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  // Unparsable text fails the test and yields a default value, so the caller can carry on.
  return value.ok() ? *value : base::json::Value();
}

orbrand_store::NewAction mail(const std::string& bot, const std::string& hash,
                              const std::vector<std::string>& recipients, const std::string& body,
                              const std::optional<std::string>& run) {
  return orbrand_store::NewAction{
      .bot = bot,
      .run = run,
      .tool = "mail_send",
      .proposal = orbrand_ipc::Proposal{.title = "Send", .recipients = recipients, .subject = "Hi", .body = body},
      .content_hash = hash,
      .payload = json("{\"to\":" + base::json::write(recipients) + ",\"body\":" + base::json::write(body) + "}"),
      .klass = orbrand_policy::ActionClass::Send,
  };
}

// A repeated proposal fails the expectation but is still returned.
orbrand_ipc::Action propose_new(orbrand_store::Store& store, const orbrand_store::NewAction& action) {
  auto proposed = MUST(store.propose(action));
  EXPECT_TRUE(proposed.is_new) << action.content_hash;
  return proposed.action;
}

std::string whole_row(orbrand_store::Store& store, const std::string& id) {
  return rows(store, "SELECT * FROM actions WHERE id = '" + id + "'");
}

std::string ids_of(const std::vector<orbrand_ipc::Action>& actions) {
  std::string out;
  for (const auto& action : actions) out += (out.empty() ? "" : " ") + action.id;
  return out;
}

}  // namespace store_tests
