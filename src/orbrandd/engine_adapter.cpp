/*
 * Puts an Engine behind the abstract EngineOperations interface, so that a caller holding the
 * interface never sees the engine's type. A call enters through a virtual method, goes on to the
 * engine or to a part of it such as its gateway, and its result or failure comes back the same
 * way. A few methods do work of their own: they rebuild an engine struct as its wire type, drop a
 * value the interface does not carry, or turn check lines into entries. The adapter's one piece of
 * state is a shared pointer to the engine, and it adds no locking, so calls from several threads
 * meet in the engine itself.
 */
#include "orbrandd/engine_adapter.hpp"

#include <utility>

#include "orbrand_engine/local_model.hpp"
#include "orbrand_engine/vendra.hpp"
#include "orbrand_ipc/memory.hpp"
#include "orbrandd/engine_operations.hpp"
#include "orbrandd/engine_proof.hpp"

namespace orbrandd {
namespace {

// The engine's operations as the connections call them. An operation the engine does not have
// yet keeps the interface's answer, a failure naming it; one that lands is added here as one
// line that calls it, such as
//   base::Result<std::vector<orbrand_ipc::Bot>> bots() override { return engine_->bots(); }
class EngineAdapter final : public EngineOperations {
 public:
  // Takes a share of the engine. The pointer must not be null: the methods dereference it without
  // a check.
  explicit EngineAdapter(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  // Events and frames travel on two separate broadcast channels, so a client that wants both needs
  // a receiver from each of these two calls.
  base::Broadcast<EventLine>::Receiver subscribe_events() override { return engine_->channels().events.subscribe(); }
  base::Broadcast<EventLine>::Receiver subscribe_frames() override { return engine_->channels().frames.subscribe(); }
  // Hands out the engine's own counter by reference, not a copy, so a change made through it is
  // seen by everyone who reads it. The caller has to keep this adapter, or another share of the
  // engine, for as long as it uses the reference.
  std::atomic<unsigned>& present_clients() override { return engine_->present_clients(); }

  // A plain function that passes on the engine's awaitable, not a coroutine itself. The
  // description comes by value and is moved along, so the work does not hang on a string of the
  // caller's that may be gone by the time it resumes. The adapter puts no share of the engine into
  // the awaitable, so the caller keeps one until it completes.
  boost::asio::awaitable<base::Result<orbrand_ipc::Suggestion>> suggest_bot(std::string description) override {
    return engine_->suggest_bot(std::move(description));
  }
  boost::asio::awaitable<base::Result<orbrand_ipc::BrowserState>> browser(std::string bot,
                                                                          orbrand_ipc::BrowserCommand command) override {
    return engine_->browser(std::move(bot), std::move(command));
  }
  base::Result<std::vector<orbrand_ipc::Bot>> bots() override { return engine_->bots(); }
  // The callback receives each bot as an rvalue and may move from it. It is passed on by
  // reference, so the caller's function object has to live through the call.
  base::Result<void> each_bot(const std::function<void(orbrand_ipc::Bot&&)>& take) override {
    return engine_->each_bot(take);
  }
  base::Result<std::vector<tavik_core::model::TranscriptItem>> items(const std::string& bot,
                                                                     std::optional<std::int64_t> before,
                                                                     std::uint32_t limit) override {
    return engine_->items(bot, before, limit);
  }
  base::Result<std::vector<orbrand_ipc::SearchHit>> search(const std::string& query) override {
    return engine_->search(query);
  }
  base::Result<std::vector<orbrand_ipc::AgentStats>> stats(std::uint32_t days) override { return engine_->stats(days); }
  base::Result<orbrand_ipc::response::Actions> actions(const std::optional<std::string>& bot, bool all) override {
    // TRY leaves the method with the engine's failure, so the lines below see a real value. The
    // engine answers with the list and a pending number together; the number is copied over as it
    // stands and not worked out again from the list.
    auto counted = TRY(engine_->counted_actions(bot, all));
    return orbrand_ipc::response::Actions{std::move(counted.actions), counted.pending};
  }
  base::Result<std::vector<orbrand_ipc::AwayEntry>> away(base::Instant since) override { return engine_->away(since); }
  base::Result<orbrand_ipc::Summary> summary(base::Instant from, base::Instant to) override {
    return engine_->summary(from, to);
  }
  base::Result<std::string> spoken_status() override { return engine_->spoken_status(); }
  std::optional<std::string> spoken_status_at_once() override { return engine_->spoken_status_at_once(); }

  base::Result<void> set_language(const std::string& lang) override { return engine_->set_language(lang); }
  base::Result<std::vector<orbrand_ipc::ModelChoice>> models(orbrand_ipc::AgentKind agent) override {
    return engine_->models(agent);
  }
  // The engine returns a plain list here, which converts to a successful Result, so this call has
  // no failure of its own to report.
  base::Result<std::vector<orbrand_ipc::AgentInfo>> all_agents() override { return engine_->all_agents(); }
  // Success here does not mean that the user is signed in. The sign-in goes on in threads that
  // outlast this request, and what they learn later reaches clients as events through the engine's
  // shared state.
  base::Result<void> agent_login(orbrand_ipc::AgentKind agent) override { return engine_->agent_login(agent); }
  // Besides the store and the vault, the engine hands this operation a callback that restarts a
  // bot's idle agent, so a call can reach past the token into agents that are already up.
  base::Result<std::vector<orbrand_ipc::AgentInfo>> set_claude_token(const std::string& token) override {
    return engine_->set_claude_token(token);
  }
  base::Result<orbrand_ipc::response::LocalModel> local_model(std::optional<bool> on) override {
    const auto state = TRY(engine_->local_model(on));
    // The engine's state is its own type and is copied field by field into the wire type, so a
    // field added to the engine's struct reaches clients only once it is named here as well.
    return orbrand_ipc::response::LocalModel{.available = state.available, .on = state.on};
  }
  // An empty optional is passed on as it is and stays distinct from false: a request that names no
  // value must not arrive at the engine as one that says off.
  base::Result<bool> keep_awake(std::optional<bool> on) override { return engine_->keep_awake(on); }
  base::Result<bool> x_premium(std::optional<bool> on) override { return engine_->x_premium(on); }
  // The result has three outcomes to keep apart: a failure, a success without a server, and a
  // success that carries one.
  base::Result<std::optional<std::string>> mastodon_server(const std::optional<std::string>& server) override {
    return engine_->mastodon_server(server);
  }
  base::Result<orbrand_ipc::VendraStatus> vendra_connect(const std::string& server, const std::string& token) override {
    return engine_->vendra().connect(server, token);
  }
  base::Result<void> vendra_disconnect() override { return engine_->vendra().disconnect(); }
  base::Result<orbrand_ipc::VendraStatus> vendra_status() override { return engine_->vendra().status(); }
  base::Result<ProofFiles> proof(const std::optional<std::string>& action, const std::optional<std::string>& bot,
                                 std::optional<base::Instant> from, std::optional<base::Instant> to) override {
    // The proof is written by a free function that borrows the engine by reference, so it can use
    // whatever the engine offers publicly without becoming a method of it.
    return write_proof(*engine_, action, bot, from, to);
  }
  base::Result<void> send_with(const std::string& bot, const std::string& text,
                               const std::vector<std::filesystem::path>& files) override {
    return engine_->send_with(bot, text, files);
  }
  base::Result<void> interrupt(const std::string& bot) override { return engine_->interrupt(bot); }
  base::Result<orbrand_ipc::Bot> create_bot(const orbrand_ipc::NewBot& bot) override { return engine_->create_bot(bot); }
  base::Result<orbrand_ipc::Bot> update_bot(const std::string& id, const orbrand_ipc::BotPatch& patch) override {
    return engine_->update_bot(id, patch);
  }
  base::Result<void> delete_bot(const std::string& bot) override { return engine_->delete_bot(bot); }
  base::Result<std::vector<orbrand_ipc::Connection>> connections(const std::string& bot) override {
    return engine_->connections(bot);
  }
  base::Result<std::string> connect(const std::string& bot, const std::string& connector) override {
    return engine_->connect(bot, connector);
  }
  base::Result<void> disconnect(const std::string& bot, const std::string& connector) override {
    return engine_->disconnect(bot, connector);
  }
  base::Result<std::string> connect_token(const std::string& bot, const std::string& connector,
                                          const std::string& token) override {
    return engine_->connect_token(bot, connector, token);
  }
  base::Result<void> retry(const std::string& bot) override { return engine_->retry(bot); }
  base::Result<std::optional<NtfySettings>> ntfy(std::optional<bool> enable,
                                                 const std::optional<std::string>& server) override {
    return engine_->ntfy(enable, server);
  }
  base::Result<orbrand_ipc::response::PhonePairing> pair_phone() override { return engine_->pair_phone(); }
  base::Result<std::vector<orbrand_ipc::PhoneInfo>> phones() override { return engine_->phones(); }
  base::Result<std::vector<orbrand_ipc::PhoneInfo>> remove_phone(const std::string& id) override {
    return engine_->remove_phone(id);
  }
  base::Result<bool> phone_chat(std::optional<bool> on) override { return engine_->phone_chat(on); }

  base::Result<orbrand_ipc::Explanation> explain(const std::string& action) override {
    return engine_->explain(action);
  }
  base::Result<orbrand_ipc::RulePreview> preview_rules(const std::string& bot,
                                                       const orbrand_policy::Policy& policy) override {
    return engine_->preview_rules(bot, policy);
  }

  // A request that does not say where it was decided is stored so: a script's decision is not
  // the app's.
  base::Result<orbrand_ipc::Action> decide(const std::string& action, bool approve,
                                           const std::optional<base::json::Value>& payload,
                                           std::optional<base::Instant> at,
                                           std::optional<orbrand_ipc::DecidedVia> via) override {
    // An absent payload and a payload holding JSON null are different values here, and both reach
    // the engine unchanged. The same goes for a missing time: it is not filled in with the current
    // one on the way.
    return engine_->decide(action, approve, payload, at, via);
  }
  base::Result<orbrand_ipc::Action> reject_reason(const std::string& action,
                                                  orbrand_ipc::RejectReason reason) override {
    return engine_->reject_reason(action, reason);
  }
  base::Result<void> decide_learned(const std::string& bot, std::int64_t seq, bool keep) override {
    return engine_->decide_learned(bot, seq, keep);
  }
  base::Result<std::vector<orbrand_ipc::RuleSuggestion>> rule_suggestions(const std::string& bot) override {
    return engine_->rule_suggestions(bot);
  }
  base::Result<void> decide_rule_suggestion(const std::string& bot, const std::string& key, bool accept) override {
    return engine_->decide_rule_suggestion(bot, key, accept);
  }
  base::Result<orbrand_ipc::Action> undo(const std::string& action) override {
    return engine_->gateway().undo(action);
  }
  base::Result<ToolChecks> check(const std::string& bot) override {
    // A bot that is not there is named as such: an empty list would read as a bot without mail.
    TRY(engine_->known_bot(bot));
    // The call as a whole succeeds once the bot is known, even when single checks fail; a failed
    // check becomes an Err entry under its label. Two lines, one ok and one not, give two entries,
    // Ok then Err, in the gateway's order.
    ToolChecks checks;
    for (auto& line : engine_->gateway().check(bot)) {
      // The flag picks the variant, while label and text are moved out of the line in either
      // branch, so the line must not be read after this.
      if (line.ok) {
        checks.emplace_back(std::move(line.label), orbrand_ipc::check::Ok{std::move(line.text)});
      } else {
        checks.emplace_back(std::move(line.label), orbrand_ipc::check::Err{std::move(line.text)});
      }
    }
    return checks;
  }
  base::Result<orbrand_ipc::Routine> create_routine(const std::string& bot, const std::string& name,
                                                    const std::string& prompt,
                                                    const tavik_core::orchestration::Schedule& schedule,
                                                    const std::optional<orbrand_ipc::Condition>& condition) override {
    return engine_->create_routine(bot, name, prompt, schedule, condition);
  }
  base::Result<std::vector<orbrand_ipc::Routine>> routines(const std::optional<std::string>& bot) override {
    return engine_->routines(bot);
  }
  base::Result<orbrand_ipc::Routine> set_routine_enabled(const std::string& id, bool enabled) override {
    return engine_->set_routine_enabled(id, enabled);
  }
  base::Result<void> delete_routine(const std::string& id) override { return engine_->delete_routine(id); }

  base::Result<std::vector<orbrand_ipc::Memory>> memories(const std::string& bot) override {
    return engine_->memories(bot);
  }
  // The engine stores the text first and returns at once if that fails. Only after a successful
  // save does it send the bot's memories to the apps and restart the bot's agent if idle, so a
  // failed save announces nothing.
  base::Result<void> save_memory(const std::string& bot, const std::optional<std::string>& id,
                                 const std::string& text) override {
    return engine_->save_memory(bot, id, text);
  }
  // Needs no bot from the caller: the engine takes it from the deleted record, and uses it to know
  // whose list to send and whose agent to restart.
  base::Result<void> delete_memory(const std::string& id) override { return engine_->delete_memory(id); }
  base::Result<std::vector<orbrand_ipc::Skill>> skills(const std::string& bot) override { return engine_->skills(bot); }
  // The answer is the list of the bot that owned the skill, read again after the deletion under a
  // new lock, so it can also show a change another request made in between.
  base::Result<std::vector<orbrand_ipc::Skill>> delete_skill(const std::string& id) override {
    return engine_->delete_skill(id);
  }
  // Fails with a translated message if the bot already has a run. Otherwise a notice is appended
  // to the bot's transcript before the turn starts, and if that append fails no turn follows. The
  // turn's trigger is a fixed prefix followed by the skill's id.
  base::Result<void> test_skill(const std::string& id) override { return engine_->test_skill(id); }
  base::Result<std::vector<orbrand_ipc::Case>> cases(bool all) override { return engine_->cases(all); }
  base::Result<orbrand_ipc::CaseDetail> case_detail(const std::string& id) override { return engine_->case_detail(id); }
  base::Result<orbrand_ipc::CaseDetail> new_case(const std::string& title) override { return engine_->new_case(title); }
  base::Result<orbrand_ipc::CaseDetail> update_case(const std::string& id, std::optional<orbrand_ipc::CaseStatus> status,
                                                    const std::optional<std::string>& add_member,
                                                    const std::optional<std::string>& remove_member,
                                                    const std::optional<std::string>& note) override {
    return engine_->update_case(id, status, add_member, remove_member, note);
  }
  base::Result<std::filesystem::path> export_case(const std::string& id) override { return engine_->export_case(id); }
  base::Result<orbrand_ipc::recipe::Recipe> export_recipe(const std::string& bot) override {
    return engine_->export_recipe(bot);
  }
  base::Result<orbrand_ipc::Bot> import_recipe(const orbrand_ipc::recipe::Recipe& recipe, bool rehearsal) override {
    return engine_->import_recipe(recipe, rehearsal);
  }
  base::Result<orbrand_ipc::pack::PackInfo> install_pack(const std::string& pack, bool rehearsal) override {
    return engine_->install_pack(pack, rehearsal);
  }
  base::Result<std::vector<orbrand_ipc::pack::PackInfo>> packs() override { return engine_->packs(); }
  base::Result<std::vector<orbrand_ipc::pack::PackInfo>> update_pack(const std::string& id) override {
    return engine_->update_pack(id);
  }
  base::Result<std::vector<orbrand_ipc::pack::PackInfo>> remove_pack(const std::string& id) override {
    return engine_->remove_pack(id);
  }
  base::Result<std::vector<orbrand_ipc::pack::PackInfo>> check_packs() override { return engine_->check_packs(); }
  base::Result<void> replay(const std::string& of, const std::optional<std::string>& instructions,
                            const std::optional<std::string>& model) override {
    return engine_->replay(of, instructions, model);
  }
  base::Result<void> test_instructions(const std::string& action) override {
    // Only the failure is passed on. Whatever a success holds is dropped, since the interface
    // promises no value.
    TRY(engine_->test_instructions(action));
    return {};
  }
  base::Result<orbrand_ipc::WaitingTimes> waiting_times(std::optional<std::uint32_t> remind_hours,
                                                        std::optional<std::uint32_t> expire_hours) override {
    // Both fields are optional numbers of the same type and are filled by position, so swapping
    // them would still compile. A call with 4 and no second value gives a struct whose first field
    // is 4 and whose second is empty, not zero.
    return engine_->waiting_times(orbrand_ipc::WaitingTimes{remind_hours, expire_hours});
  }
  base::Result<void> shadow_report(const std::string& bot) override { return engine_->shadow_report(bot); }
  // The interface hands over an executor, but the engine's call takes the bot alone, so the
  // parameter stays unnamed.
  base::Result<void> shadow_adjust(const std::string& bot, boost::asio::any_io_executor) override {
    return engine_->shadow_adjust(bot);
  }

 private:
  // Shared, so the engine lives at least as long as any adapter made for it.
  std::shared_ptr<Engine> engine_;
};

}  // namespace

// The way in from other files, since the class sits in an unnamed namespace. Each call makes a new
// adapter, and two adapters made from the same pointer work on the same engine.
std::shared_ptr<EngineOperations> engine_operations(std::shared_ptr<Engine> engine) {
  return std::make_shared<EngineAdapter>(std::move(engine));
}

}  // namespace orbrandd
