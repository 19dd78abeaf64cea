/*
 * Answers each operation with an error saying that it is not available, without reading an
 * argument, touching a store or keeping state. The functions all go through one helper, which
 * builds the message from a label the function passes in. Since failure travels in the returned
 * Result, callers handle it as they would any other failed request. The two awaitable operations
 * deliver the same kind of error through a coroutine. No order of calls matters here, and
 * repeating a call gives the same answer.
 */
#include "orbrandd/engine_operations.hpp"

#include <string>

namespace orbrandd {
namespace {

// One helper serves every return type because a base::Error converts to a failed base::Result of
// whatever value type the function declares. The label "Engine::bots" gives "Engine::bots is not
// available in this daemon yet".
base::Error unavailable(std::string_view operation) {
  // The label is copied into a std::string first, which gives the + a string to append the literal
  // to; the finished message therefore does not depend on the label's storage.
  return base::fail(std::string(operation) + " is not available in this daemon yet");
}

}  // namespace

// Every operation's answer until the engine has it.
boost::asio::awaitable<base::Result<orbrand_ipc::Suggestion>> EngineOperations::suggest_bot(std::string) {
  // co_return is what makes this a coroutine. An asio awaitable starts suspended, so the error is
  // built only once the caller awaits it, not when the function is called.
  co_return unavailable("Engine::suggest_bot");
}
// Both arguments are taken by value, so the coroutine's frame owns them; a reference could outlive
// what it refers to while the coroutine is suspended.
boost::asio::awaitable<base::Result<orbrand_ipc::BrowserState>> EngineOperations::browser(std::string,
                                                                                          orbrand_ipc::BrowserCommand) {
  co_return unavailable("Engine::browser");
}
// An error rather than an empty list lets the caller tell "cannot answer" from "there are no
// bots". The same holds for the other operations here that return a vector.
base::Result<std::vector<orbrand_ipc::Bot>> EngineOperations::bots() { return unavailable("Engine::bots"); }
base::Result<orbrand_ipc::Bot> EngineOperations::create_bot(const orbrand_ipc::NewBot&) {
  return unavailable("Engine::create_bot");
}
base::Result<orbrand_ipc::Bot> EngineOperations::update_bot(const std::string&, const orbrand_ipc::BotPatch&) {
  return unavailable("Engine::update_bot");
}
// A Result<void> carries no value, so the error is the only sign that nothing was deleted; a
// caller that drops the result would take the call for a success.
base::Result<void> EngineOperations::delete_bot(const std::string&) { return unavailable("Engine::delete_bot"); }
base::Result<std::vector<tavik_core::model::TranscriptItem>> EngineOperations::items(const std::string&,
                                                                                     std::optional<std::int64_t>,
                                                                                     std::uint32_t) {
  return unavailable("Engine::items");
}
base::Result<std::vector<orbrand_ipc::SearchHit>> EngineOperations::search(const std::string&) {
  return unavailable("Engine::search");
}
base::Result<std::vector<orbrand_ipc::AgentStats>> EngineOperations::stats(std::uint32_t) {
  return unavailable("Engine::stats");
}
base::Result<std::vector<orbrand_ipc::Action>> EngineOperations::actions(const std::optional<std::string>&, bool) {
  return unavailable("Engine::actions");
}
base::Result<std::vector<orbrand_ipc::Connection>> EngineOperations::connections(const std::string&) {
  return unavailable("Engine::connections");
}
base::Result<std::vector<orbrand_ipc::AwayEntry>> EngineOperations::away(base::Instant) {
  return unavailable("Engine::away");
}
// The two instants are not compared, so a reversed or empty span gets the same error as a proper
// one.
base::Result<orbrand_ipc::Summary> EngineOperations::summary(base::Instant, base::Instant) {
  return unavailable("Engine::summary");
}
// The value type is itself a string, so the message must be read from the error side; a caller has
// to test the result before using it as the status text.
base::Result<std::string> EngineOperations::spoken_status() { return unavailable("Engine::spoken_status"); }
base::Result<void> EngineOperations::set_language(const std::string&) { return unavailable("Engine::set_language"); }
// An absent argument and an explicit true or false all end in the error. No plain false is
// returned, which a caller could take for a real setting.
base::Result<bool> EngineOperations::keep_awake(std::optional<bool>) { return unavailable("Engine::keep_awake"); }
// The paths are neither opened nor checked, so a missing file is not what the error reports.
base::Result<void> EngineOperations::send_with(const std::string&, const std::string&,
                                               const std::vector<std::filesystem::path>&) {
  return unavailable("Engine::send_with");
}
base::Result<void> EngineOperations::interrupt(const std::string&) { return unavailable("Engine::interrupt"); }
base::Result<void> EngineOperations::retry(const std::string&) { return unavailable("Engine::retry"); }
base::Result<std::string> EngineOperations::connect(const std::string&, const std::string&) {
  return unavailable("Engine::connect");
}
base::Result<void> EngineOperations::disconnect(const std::string&, const std::string&) {
  return unavailable("Engine::disconnect");
}
// The message holds the operation's label alone; none of the three strings passed in is repeated
// in it.
base::Result<std::string> EngineOperations::connect_token(const std::string&, const std::string&, const std::string&) {
  return unavailable("Engine::connect_token");
}
// The label is literal text, not derived from the enclosing class. Here and in check it names
// Gateway, so a search for the reported name does not lead to EngineOperations.
base::Result<orbrand_ipc::Action> EngineOperations::undo(const std::string&) { return unavailable("Gateway::undo"); }
base::Result<ToolChecks> EngineOperations::check(const std::string&) { return unavailable("Gateway::check"); }
base::Result<std::vector<orbrand_ipc::ModelChoice>> EngineOperations::models(orbrand_ipc::AgentKind) {
  return unavailable("Engine::models");
}
// This label has no class prefix, so the message begins with "all_agents" alone.
base::Result<std::vector<orbrand_ipc::AgentInfo>> EngineOperations::all_agents() { return unavailable("all_agents"); }
base::Result<void> EngineOperations::agent_login(orbrand_ipc::AgentKind) { return unavailable("Engine::agent_login"); }
base::Result<std::vector<orbrand_ipc::AgentInfo>> EngineOperations::set_claude_token(const std::string&) {
  return unavailable("Engine::set_claude_token");
}
base::Result<orbrand_ipc::response::LocalModel> EngineOperations::local_model(std::optional<bool>) {
  return unavailable("Engine::local_model");
}
base::Result<std::vector<orbrand_ipc::Memory>> EngineOperations::memories(const std::string&) {
  return unavailable("Engine::memories");
}
// Engine::decide_learned calls save_memory before it marks an offer as answered and stops when
// that fails, so an error from save_memory leaves the offer open.
base::Result<void> EngineOperations::save_memory(const std::string&, const std::optional<std::string>&,
                                                 const std::string&) {
  return unavailable("Engine::save_memory");
}
base::Result<void> EngineOperations::delete_memory(const std::string&) { return unavailable("Engine::delete_memory"); }
base::Result<std::vector<orbrand_ipc::Skill>> EngineOperations::skills(const std::string&) {
  return unavailable("Engine::skills");
}
// On success the result would carry a list of skills, but the error carries none, so a caller has
// no list to refresh from and must keep the one it has.
base::Result<std::vector<orbrand_ipc::Skill>> EngineOperations::delete_skill(const std::string&) {
  return unavailable("Engine::delete_skill");
}
base::Result<void> EngineOperations::test_skill(const std::string&) { return unavailable("Engine::test_skill"); }
base::Result<bool> EngineOperations::x_premium(std::optional<bool>) { return unavailable("Engine::x_premium"); }
// Two layers are in play: an empty optional inside a successful Result means there is no value,
// while this failed Result means the question was not answered. Testing only the inner one would
// confuse them.
base::Result<std::optional<std::string>> EngineOperations::mastodon_server(const std::optional<std::string>&) {
  return unavailable("Engine::mastodon_server");
}
// The schedule and condition are not validated, so a malformed one is not told apart from a good
// one.
base::Result<orbrand_ipc::Routine> EngineOperations::create_routine(const std::string&, const std::string&,
                                                                    const std::string&,
                                                                    const tavik_core::orchestration::Schedule&,
                                                                    const std::optional<orbrand_ipc::Condition>&) {
  return unavailable("Engine::create_routine");
}
base::Result<std::vector<orbrand_ipc::Routine>> EngineOperations::routines(const std::optional<std::string>&) {
  return unavailable("Engine::routines");
}
base::Result<orbrand_ipc::Routine> EngineOperations::set_routine_enabled(const std::string&, bool) {
  return unavailable("Engine::set_routine_enabled");
}
base::Result<void> EngineOperations::delete_routine(const std::string&) {
  return unavailable("Engine::delete_routine");
}
base::Result<orbrand_ipc::WaitingTimes> EngineOperations::waiting_times(std::optional<std::uint32_t>,
                                                                        std::optional<std::uint32_t>) {
  return unavailable("Engine::waiting_times");
}
base::Result<orbrand_ipc::VendraStatus> EngineOperations::vendra_connect(const std::string&, const std::string&) {
  return unavailable("Engine::vendra_connect");
}
base::Result<void> EngineOperations::vendra_disconnect() { return unavailable("Engine::vendra_disconnect"); }
base::Result<orbrand_ipc::VendraStatus> EngineOperations::vendra_status() {
  return unavailable("Engine::vendra_status");
}
base::Result<std::vector<orbrand_ipc::Case>> EngineOperations::cases(bool) { return unavailable("Engine::cases"); }
base::Result<orbrand_ipc::CaseDetail> EngineOperations::case_detail(const std::string&) {
  return unavailable("Engine::case_detail");
}
base::Result<orbrand_ipc::CaseDetail> EngineOperations::new_case(const std::string&) {
  return unavailable("Engine::new_case");
}
// No file is written and no path comes back, so there is nothing for the caller to open or clean
// up.
base::Result<std::filesystem::path> EngineOperations::export_case(const std::string&) {
  return unavailable("Engine::export_case");
}
// A call with all its optional fields absent fails just like one that sets them; it is not treated
// as an update with nothing to do.
base::Result<orbrand_ipc::CaseDetail> EngineOperations::update_case(const std::string&,
                                                                    std::optional<orbrand_ipc::CaseStatus>,
                                                                    const std::optional<std::string>&,
                                                                    const std::optional<std::string>&,
                                                                    const std::optional<std::string>&) {
  return unavailable("Engine::update_case");
}
base::Result<ProofFiles> EngineOperations::proof(const std::optional<std::string>&, const std::optional<std::string>&,
                                                 std::optional<base::Instant>, std::optional<base::Instant>) {
  return unavailable("Engine::proof");
}
// Engine defines a member with this name and parameter list in engine_learn.cpp. This text is
// returned only by calls that reach the EngineOperations version.
base::Result<std::vector<orbrand_ipc::RuleSuggestion>> EngineOperations::rule_suggestions(const std::string&) {
  return unavailable("Engine::rule_suggestions");
}
base::Result<void> EngineOperations::decide_rule_suggestion(const std::string&, const std::string&, bool) {
  return unavailable("Engine::decide_rule_suggestion");
}
base::Result<void> EngineOperations::test_instructions(const std::string&) {
  return unavailable("Engine::test_instructions");
}
base::Result<void> EngineOperations::shadow_report(const std::string&) { return unavailable("Engine::shadow_report"); }
// The executor is accepted but no work is posted to it, so nothing is left running after the
// return.
base::Result<void> EngineOperations::shadow_adjust(const std::string&, boost::asio::any_io_executor) {
  return unavailable("Engine::shadow_adjust");
}
// The gateway is not asked here, so the proposal is neither approved nor rejected by this call,
// and no learning follows.
base::Result<orbrand_ipc::Action> EngineOperations::decide(const std::string&, bool,
                                                           const std::optional<base::json::Value>&,
                                                           std::optional<base::Instant>,
                                                           std::optional<orbrand_ipc::DecidedVia>) {
  return unavailable("Engine::decide");
}
base::Result<orbrand_ipc::Action> EngineOperations::reject_reason(const std::string&, orbrand_ipc::RejectReason) {
  return unavailable("Engine::reject_reason");
}
base::Result<orbrand_ipc::Explanation> EngineOperations::explain(const std::string&) {
  return unavailable("Engine::explain");
}
base::Result<orbrand_ipc::RulePreview> EngineOperations::preview_rules(const std::string&,
                                                                       const orbrand_policy::Policy&) {
  return unavailable("Engine::preview_rules");
}
base::Result<void> EngineOperations::decide_learned(const std::string&, std::int64_t, bool) {
  return unavailable("Engine::decide_learned");
}
base::Result<void> EngineOperations::replay(const std::string&, const std::optional<std::string>&,
                                            const std::optional<std::string>&) {
  return unavailable("Engine::replay");
}
base::Result<orbrand_ipc::pack::PackInfo> EngineOperations::install_pack(const std::string&, bool) {
  return unavailable("Engine::install_pack");
}
base::Result<std::vector<orbrand_ipc::pack::PackInfo>> EngineOperations::packs() { return unavailable("Engine::packs"); }
base::Result<std::vector<orbrand_ipc::pack::PackInfo>> EngineOperations::remove_pack(const std::string&) {
  return unavailable("Engine::remove_pack");
}
// The watcher in engine_pack_feed.cpp logs a failed check and sleeps for the next period, so an
// error from check_packs does not end its loop.
base::Result<std::vector<orbrand_ipc::pack::PackInfo>> EngineOperations::check_packs() {
  return unavailable("Engine::check_packs");
}
base::Result<std::vector<orbrand_ipc::pack::PackInfo>> EngineOperations::update_pack(const std::string&) {
  return unavailable("Engine::update_pack");
}
base::Result<orbrand_ipc::recipe::Recipe> EngineOperations::export_recipe(const std::string&) {
  return unavailable("Engine::export_recipe");
}
base::Result<orbrand_ipc::Bot> EngineOperations::import_recipe(const orbrand_ipc::recipe::Recipe&, bool) {
  return unavailable("Engine::import_recipe");
}
base::Result<orbrand_ipc::response::PhonePairing> EngineOperations::pair_phone() {
  return unavailable("Engine::pair_phone");
}
base::Result<std::vector<orbrand_ipc::PhoneInfo>> EngineOperations::phones() { return unavailable("Engine::phones"); }
base::Result<std::vector<orbrand_ipc::PhoneInfo>> EngineOperations::remove_phone(const std::string&) {
  return unavailable("Engine::remove_phone");
}
base::Result<bool> EngineOperations::phone_chat(std::optional<bool>) { return unavailable("Engine::phone_chat"); }
// As with mastodon_server, the error is distinct from a successful but empty optional, so a caller
// should not read it as pushes being off.
base::Result<std::optional<NtfySettings>> EngineOperations::ntfy(std::optional<bool>,
                                                                 const std::optional<std::string>&) {
  return unavailable("Engine::ntfy");
}

}  // namespace orbrandd
