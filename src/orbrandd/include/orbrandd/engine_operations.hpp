#pragma once
// What the client connections ask of the engine: one virtual per engine operation that a
// request reaches, plus the engine's event channels and its count of present clients. The
// daemon serves through an adapter over its engine (engine_adapter.hpp), one line per operation
// that calls the engine; tests put a mock in its place.
//
// Parameters are lent as the request carries them: an optional one the request left out
// arrives as absent, nothing is defaulted or converted on the way.
//
// Heavy (the wire model): the connection, the dispatch, the adapter and their tests only.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/broadcast.hpp"
#include "base/instant.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"
#include "orbrand_engine/ntfy_settings.hpp"
#include "orbrand_ipc/protocol.hpp"
#include "orbrandd/event_channels.hpp"

namespace orbrandd {

// The phone-push settings in force.
using NtfySettings = orbrand_engine::NtfySettings;

// The two files of one audit record.
struct ProofFiles {
  std::filesystem::path json;  // the signed record
  std::filesystem::path pdf;   // its rendering
  friend bool operator==(const ProofFiles&, const ProofFiles&) = default;
};

// What `Gateway::check` found for each of a bot's tools.
using ToolChecks = std::vector<std::pair<std::string, orbrand_ipc::CheckOutcome>>;

class EngineOperations {
 public:
  virtual ~EngineOperations() = default;

  // The channels and the count. A connection takes one receiver of each at its first subscribe.
  virtual base::Broadcast<EventLine>::Receiver subscribe_events() = 0;
  virtual base::Broadcast<EventLine>::Receiver subscribe_frames() = 0;
  // Clients that said their window is in use; while above 0 the engine sends no banner or push.
  virtual std::atomic<unsigned>& present_clients() = 0;

  // Waited for by the connection itself, on the runtime.
  virtual boost::asio::awaitable<base::Result<orbrand_ipc::Suggestion>> suggest_bot(std::string description) = 0;
  virtual boost::asio::awaitable<base::Result<orbrand_ipc::BrowserState>> browser(
      std::string bot, orbrand_ipc::BrowserCommand command) = 0;

  // Bots, threads and the engine core.
  virtual base::Result<std::vector<orbrand_ipc::Bot>> bots() = 0;
  // The same bots, each handed to `take` as it is read; the list's reply is written from them.
  virtual base::Result<void> each_bot(const std::function<void(orbrand_ipc::Bot&&)>& take) {
    for (auto& bot : TRY(bots())) take(std::move(bot));
    return {};
  }
  virtual base::Result<orbrand_ipc::Bot> create_bot(const orbrand_ipc::NewBot& bot) = 0;
  virtual base::Result<orbrand_ipc::Bot> update_bot(const std::string& id, const orbrand_ipc::BotPatch& patch) = 0;
  virtual base::Result<void> delete_bot(const std::string& bot) = 0;
  virtual base::Result<std::vector<tavik_core::model::TranscriptItem>> items(const std::string& bot,
                                                                             std::optional<std::int64_t> before,
                                                                             std::uint32_t limit) = 0;
  virtual base::Result<std::vector<orbrand_ipc::SearchHit>> search(const std::string& query) = 0;
  virtual base::Result<std::vector<orbrand_ipc::AgentStats>> stats(std::uint32_t days) = 0;
  virtual base::Result<orbrand_ipc::response::Actions> actions(const std::optional<std::string>& bot, bool all) = 0;
  virtual base::Result<std::vector<orbrand_ipc::Connection>> connections(const std::string& bot) = 0;
  virtual base::Result<std::vector<orbrand_ipc::AwayEntry>> away(base::Instant since) = 0;
  virtual base::Result<orbrand_ipc::Summary> summary(base::Instant from, base::Instant to) = 0;
  virtual base::Result<std::string> spoken_status() = 0;
  // The spoken status when the engine knows it without waiting on anything; nothing when it
  // must be made (on the blocking pool, by spoken_status).
  virtual std::optional<std::string> spoken_status_at_once() { return std::nullopt; }
  virtual base::Result<void> set_language(const std::string& lang) = 0;
  virtual base::Result<bool> keep_awake(std::optional<bool> on) = 0;
  virtual base::Result<void> send_with(const std::string& bot, const std::string& text,
                                       const std::vector<std::filesystem::path>& files) = 0;
  virtual base::Result<void> interrupt(const std::string& bot) = 0;
  virtual base::Result<void> retry(const std::string& bot) = 0;
  virtual base::Result<std::string> connect(const std::string& bot, const std::string& connector) = 0;
  virtual base::Result<void> disconnect(const std::string& bot, const std::string& connector) = 0;
  virtual base::Result<std::string> connect_token(const std::string& bot, const std::string& connector,
                                                  const std::string& token) = 0;

  // The tool gateway.
  virtual base::Result<orbrand_ipc::Action> undo(const std::string& action) = 0;
  virtual base::Result<ToolChecks> check(const std::string& bot) = 0;

  // Agent programs.
  virtual base::Result<std::vector<orbrand_ipc::ModelChoice>> models(orbrand_ipc::AgentKind agent) = 0;
  virtual base::Result<std::vector<orbrand_ipc::AgentInfo>> all_agents() = 0;
  virtual base::Result<void> agent_login(orbrand_ipc::AgentKind agent) = 0;
  virtual base::Result<std::vector<orbrand_ipc::AgentInfo>> set_claude_token(const std::string& token) = 0;
  virtual base::Result<orbrand_ipc::response::LocalModel> local_model(std::optional<bool> on) = 0;

  // Built-in bot tools.
  virtual base::Result<std::vector<orbrand_ipc::Memory>> memories(const std::string& bot) = 0;
  virtual base::Result<void> save_memory(const std::string& bot, const std::optional<std::string>& id,
                                         const std::string& text) = 0;
  virtual base::Result<void> delete_memory(const std::string& id) = 0;
  virtual base::Result<std::vector<orbrand_ipc::Skill>> skills(const std::string& bot) = 0;
  virtual base::Result<std::vector<orbrand_ipc::Skill>> delete_skill(const std::string& id) = 0;
  virtual base::Result<void> test_skill(const std::string& id) = 0;
  virtual base::Result<bool> x_premium(std::optional<bool> on) = 0;
  virtual base::Result<std::optional<std::string>> mastodon_server(const std::optional<std::string>& server) = 0;

  // Routines and scheduling.
  virtual base::Result<orbrand_ipc::Routine> create_routine(const std::string& bot, const std::string& name,
                                                            const std::string& prompt,
                                                            const tavik_core::orchestration::Schedule& schedule,
                                                            const std::optional<orbrand_ipc::Condition>& condition) = 0;
  virtual base::Result<std::vector<orbrand_ipc::Routine>> routines(const std::optional<std::string>& bot) = 0;
  virtual base::Result<orbrand_ipc::Routine> set_routine_enabled(const std::string& id, bool enabled) = 0;
  virtual base::Result<void> delete_routine(const std::string& id) = 0;
  virtual base::Result<orbrand_ipc::WaitingTimes> waiting_times(std::optional<std::uint32_t> remind_hours,
                                                                std::optional<std::uint32_t> expire_hours) = 0;

  // Vendra.
  virtual base::Result<orbrand_ipc::VendraStatus> vendra_connect(const std::string& server,
                                                                 const std::string& token) = 0;
  virtual base::Result<void> vendra_disconnect() = 0;
  virtual base::Result<orbrand_ipc::VendraStatus> vendra_status() = 0;

  // Audit records and cases.
  virtual base::Result<std::vector<orbrand_ipc::Case>> cases(bool all) = 0;
  virtual base::Result<orbrand_ipc::CaseDetail> case_detail(const std::string& id) = 0;
  virtual base::Result<orbrand_ipc::CaseDetail> new_case(const std::string& title) = 0;
  virtual base::Result<std::filesystem::path> export_case(const std::string& id) = 0;
  virtual base::Result<orbrand_ipc::CaseDetail> update_case(const std::string& id,
                                                            std::optional<orbrand_ipc::CaseStatus> status,
                                                            const std::optional<std::string>& add_member,
                                                            const std::optional<std::string>& remove_member,
                                                            const std::optional<std::string>& note) = 0;
  virtual base::Result<ProofFiles> proof(const std::optional<std::string>& action,
                                         const std::optional<std::string>& bot, std::optional<base::Instant> from,
                                         std::optional<base::Instant> to) = 0;

  // Learning and testing.
  virtual base::Result<std::vector<orbrand_ipc::RuleSuggestion>> rule_suggestions(const std::string& bot) = 0;
  virtual base::Result<void> decide_rule_suggestion(const std::string& bot, const std::string& key, bool accept) = 0;
  virtual base::Result<void> test_instructions(const std::string& action) = 0;
  virtual base::Result<void> shadow_report(const std::string& bot) = 0;
  // The runtime is handed over so that the operation can start asynchronous work on it.
  virtual base::Result<void> shadow_adjust(const std::string& bot, boost::asio::any_io_executor runtime) = 0;
  virtual base::Result<orbrand_ipc::Action> decide(const std::string& action, bool approve,
                                                   const std::optional<base::json::Value>& payload,
                                                   std::optional<base::Instant> at,
                                                   std::optional<orbrand_ipc::DecidedVia> via) = 0;
  virtual base::Result<orbrand_ipc::Action> reject_reason(const std::string& action,
                                                          orbrand_ipc::RejectReason reason) = 0;
  virtual base::Result<orbrand_ipc::Explanation> explain(const std::string& action) = 0;
  virtual base::Result<orbrand_ipc::RulePreview> preview_rules(const std::string& bot,
                                                               const orbrand_policy::Policy& policy) = 0;
  virtual base::Result<void> decide_learned(const std::string& bot, std::int64_t seq, bool keep) = 0;
  virtual base::Result<void> replay(const std::string& of, const std::optional<std::string>& instructions,
                                    const std::optional<std::string>& model) = 0;

  // Packs and recipes.
  virtual base::Result<orbrand_ipc::pack::PackInfo> install_pack(const std::string& pack, bool rehearsal) = 0;
  virtual base::Result<std::vector<orbrand_ipc::pack::PackInfo>> packs() = 0;
  virtual base::Result<std::vector<orbrand_ipc::pack::PackInfo>> remove_pack(const std::string& id) = 0;
  virtual base::Result<std::vector<orbrand_ipc::pack::PackInfo>> check_packs() = 0;
  virtual base::Result<std::vector<orbrand_ipc::pack::PackInfo>> update_pack(const std::string& id) = 0;
  virtual base::Result<orbrand_ipc::recipe::Recipe> export_recipe(const std::string& bot) = 0;
  virtual base::Result<orbrand_ipc::Bot> import_recipe(const orbrand_ipc::recipe::Recipe& recipe, bool rehearsal) = 0;

  // Notifications and phone.
  virtual base::Result<orbrand_ipc::response::PhonePairing> pair_phone() = 0;
  virtual base::Result<std::vector<orbrand_ipc::PhoneInfo>> phones() = 0;
  virtual base::Result<std::vector<orbrand_ipc::PhoneInfo>> remove_phone(const std::string& id) = 0;
  virtual base::Result<bool> phone_chat(std::optional<bool> on) = 0;
  virtual base::Result<std::optional<NtfySettings>> ntfy(std::optional<bool> enable,
                                                         const std::optional<std::string>& server) = 0;
};

}  // namespace orbrandd
