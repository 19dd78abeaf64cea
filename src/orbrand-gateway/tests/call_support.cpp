/*
 * Gives the gateway's tests scripted hooks and a running gateway on a store with a movable clock.
 * A test makes a bot through CallWorld, which stores its hook answers in CallHooks; the gateway
 * then asks the hooks as it works, and the test reads back what they recorded and what the store
 * holds. The hooks' state sits behind one mutex and is handed out as copies, so tests may call
 * from several threads.
 */
#include "call_support.hpp"

#include "orbrand_gateway/redact.hpp"

namespace gateway_test {

void CallHooks::set(const std::string& bot, BotSetup setup) {
  std::lock_guard lock(mutex_);
  setups_[bot] = std::move(setup);
}

BotSetup CallHooks::get(std::string_view bot) {
  std::lock_guard lock(mutex_);
  const auto found = setups_.find(bot);
  return found == setups_.end() ? BotSetup{} : found->second;
}

void CallHooks::action_changed(const orbrand_ipc::Action& action, bool is_new) {
  std::lock_guard lock(mutex_);
  changed_.push_back({action, is_new});
}

void CallHooks::read_outside(std::string_view bot) {
  std::lock_guard lock(mutex_);
  read_outside_.emplace_back(bot);
}

// A number keeps its place in the bot's list, and its token is that place plus one: the first
// number met is #1, the next new one #2, and the first met again is #1 once more.
std::string CallHooks::redact(std::string_view bot, std::string_view text) {
  std::lock_guard lock(mutex_);
  auto& numbers = tokens_[std::string(bot)];
  return orbrand_gateway::redact::replace_national_ids(text, [&](std::string_view digits, std::string& out) {
           auto found = std::find(numbers.begin(), numbers.end(), digits);
           if (found == numbers.end()) found = numbers.insert(numbers.end(), std::string(digits));
           out += orbrand_gateway::redact::token(static_cast<std::uint64_t>(found - numbers.begin()) + 1);
         })
      .text;
}

std::optional<base::json::Value> CallHooks::restore_ids(std::string_view bot, const base::json::Value& args) {
  std::lock_guard lock(mutex_);
  const auto& numbers = tokens_[std::string(bot)];
  const std::string text = args.dump();
  std::string out;
  std::size_t at = 0;
  bool restored = false;
  // Tokens and the digits standing for them hold nothing JSON escapes, so the text can be edited.
  for (const auto& token : orbrand_gateway::redact::tokens_in(text)) {
    // A token beyond the bot's list stays as written: `at` does not move, so its text is copied
    // along with the next stretch.
    if (token.n > numbers.size()) continue;
    out += text.substr(at, token.start - at) + numbers[token.n - 1];
    at = token.end;
    restored = true;
  }
  if (!restored) return std::nullopt;
  out += text.substr(at);
  return MUST(base::json::Value::parse(out));
}

std::vector<CallHooks::Changed> CallHooks::changed() {
  std::lock_guard lock(mutex_);
  return changed_;
}

std::vector<std::string> CallHooks::read_outside_calls() {
  std::lock_guard lock(mutex_);
  return read_outside_;
}

CallWorld::CallWorld(orbrand_gateway::Connectors given) : connectors(std::move(given)) {
  // The store's clock function owns a share of the counter itself, not of this object, so moving
  // `clock` in a test moves the store's time.
  auto source = clock;
  store = std::make_shared<orbrand_store::SharedStore>(MUST(orbrand_store::Store::open(
      db(), {.clock = [source] { return *base::Instant::from_unix(source->load()); }})));
  gateway.emplace(MUST(orbrand_gateway::Gateway::start(store, connectors, hooks)));
  core = gateway->core();
}

std::string CallWorld::bot(BotSetup setup, const orbrand_ipc::BotPatch& patch) {
  auto locked = store->lock();
  const auto made = MUST(locked->create_bot({.name = "Bot"}));
  (void)MUST(locked->update_bot(made.id, patch));
  hooks->set(made.id, std::move(setup));
  return made.id;
}

std::int64_t CallWorld::audit_head() {
  const auto head = MUST(store->lock()->audit_head());
  // An empty log gives 0, which audits() takes as "from the first entry".
  return head ? head->id : 0;
}

std::vector<orbrand_store::AuditRecord> CallWorld::audits(std::optional<std::string> bot, std::int64_t after) {
  std::vector<orbrand_store::AuditRecord> out;
  auto locked = store->lock();
  const auto head = MUST(locked->audit_head());
  if (!head) return out;
  for (std::int64_t id = after + 1; id <= head->id; ++id) {
    auto record = MUST(locked->audit_record(id));
    if (record && (!bot || record->bot == bot)) out.push_back(std::move(*record));
  }
  return out;
}

std::vector<orbrand_ipc::Action> CallWorld::actions(const std::string& bot) {
  return MUST(store->lock()->actions(bot, true));
}

}  // namespace gateway_test
