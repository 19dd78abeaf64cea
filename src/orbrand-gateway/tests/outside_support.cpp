/*
 * Sets up what the outside-text tests run on: a store in a temporary home, a core over it and the
 * reading of recipients from a mail call. The store's clock reads the same atomic that `set_now`
 * writes, so a test that moves it changes the time the store sees. The helpers reach the store
 * through its lock and hold it only while they run.
 */
#include "outside_support.hpp"

#include "base/json.hpp"
#include "base/json_value.hpp"
#include "orbrand_gateway/note_seen.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_store/proposals.hpp"

namespace gateway_test {

// A missing "to", arguments that are not an object, or a "to" of another type all give an empty
// list, not a failure.
std::vector<std::string> MailConnector::recipients(std::string_view, const base::json::Value& args) const {
  auto members = base::json::read_value<std::map<std::string, base::json::Value>>(args);
  if (!members.ok()) return {};
  const auto to = members.value().find("to");
  if (to == members.value().end()) return {};
  if (auto one = base::json::read_value<std::string>(to->second); one.ok()) return {one.value()};
  if (auto many = base::json::read_value<std::vector<std::string>>(to->second); many.ok()) return many.value();
  return {};
}

World::World() {
  // The callback holds its own pointer to the clock, so a store that outlives this World can still
  // read the time.
  auto clock_source = clock;
  store = std::make_shared<orbrand_store::SharedStore>(MUST(orbrand_store::Store::open(
      home.path() / "orbrand.db", {.clock = [clock_source] { return *base::Instant::from_unix(clock_source->load()); }})));
  core = std::make_shared<orbrand_gateway::Core>(store, orbrand_gateway::Connectors{}, hooks, std::nullopt);
}

std::string World::bot(const std::string& instructions, const orbrand_ipc::BotPatch& patch) {
  auto locked = store->lock();
  const auto made = MUST(locked->create_bot({.name = "Bot", .instructions = instructions}));
  (void)MUST(locked->update_bot(made.id, patch));
  return made.id;
}

void World::carried_out(const std::string& bot, const std::vector<std::string>& recipients) {
  auto locked = store->lock();
  // Shared by every World in the process, so no two calls use the same content hash or payload.
  static int counter = 0;
  orbrand_store::NewAction action{.bot = bot,
                                  .tool = "mail_send",
                                  .proposal = {.title = "Send", .recipients = recipients},
                                  .content_hash = "hash-" + std::to_string(++counter),
                                  .payload = base::json::Value(std::to_string(counter)),
                                  .klass = orbrand_policy::ActionClass::Send};
  const auto proposed = MUST(locked->propose(action));
  const auto approved = MUST(locked->approve(proposed.action.id, std::nullopt, proposed.action.proposal, std::nullopt,
                                             orbrand_ipc::DecidedVia::App, std::nullopt));
  (void)MUST(locked->finish_action(approved->id, orbrand_ipc::ActionStatus::Done, "sent"));
}

void World::seen_at(base::Instant at, std::string_view text) {
  // The old time is put back afterwards, so the test's present stays where it was.
  const auto before = clock->load();
  set_now(at);
  orbrand_gateway::note_seen(*store, text);
  clock->store(before);
}

std::optional<std::string> World::setting(const std::string& key) { return MUST(store->lock()->setting(key)); }

}  // namespace gateway_test
