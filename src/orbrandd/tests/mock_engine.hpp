/*
 * Lets a test drive code written against EngineOperations without an engine: operations are
 * answered from the test's expectations, while events travel through working channels. A
 * connection takes its receivers with the two subscribe methods, and emit() sends into the same
 * EventChannels, so what the test emits reaches the connection by the ordinary route. The present
 * count is shared by reference, and the subscriptions are counted on the way. Nothing else is
 * remembered between calls, so a scripted change does not show in a later scripted listing.
 * Expectations and hooks belong before the connection starts, since it may call from another
 * thread.
 */
#pragma once
// A GoogleMock of the engine operations, with real event channels and a real count of present
// clients: a test expects the operations a request must reach, emits events as the engine
// would, and reads the count the connections keep.

#include <gmock/gmock.h>

#include <atomic>

#include "orbrandd/engine_operations.hpp"

namespace orbrandd_test {

// A mocked call without an expectation gets GoogleMock's default: a default-constructed value
// where the return type has one, otherwise a failure at run time. Each mocked method is marked
// `override`, so a signature changed in EngineOperations stops the build here instead of leaving a
// mock that is not called.
class MockEngine : public orbrandd::EngineOperations {
 public:
  MockEngine();
  // GoogleMock verifies the expectations when the mock is destroyed, so connections that use it
  // have to be finished by then.
  ~MockEngine() override;

  // The count rises first, then the receiver is taken, then the hook runs. An event emitted from
  // the hook therefore comes after the subscription, whereas a count of 1 says just that the call
  // has begun.
  base::Broadcast<orbrandd::EventLine>::Receiver subscribe_events() override;
  base::Broadcast<orbrandd::EventLine>::Receiver subscribe_frames() override;
  // Hands out the counter itself, not a copy: connections change it in place and the test reads
  // the same atomic.
  std::atomic<unsigned>& present_clients() override { return present_; }

  // Sends the event as the engine does; the number of receivers it reached.
  std::size_t emit(const orbrand_ipc::Event& event) { return channels_.emit(event); }
  // For a test that needs one channel directly, such as `channels().frames`, instead of leaving
  // the routing to emit().
  orbrandd::EventChannels& channels() { return channels_; }
  // How often a connection took the receivers of the two channels.
  int event_subscriptions() const { return event_subscriptions_; }
  // Kept apart from the event count, so a connection that took events but no frames shows as 1 and
  // 0.
  int frame_subscriptions() const { return frame_subscriptions_; }
  // Runs right after a connection took its event receiver, before its forwarder reads.
  std::function<void()> after_event_subscription;
  // Lists the bots one at a time in place of bots() where set: a list that fails part way.
  std::function<base::Result<void>(const std::function<void(orbrand_ipc::Bot&&)>&)> each_bot_instead;
  // Written by hand, so EXPECT_CALL does not work on it; a test sets each_bot_instead or relies on
  // the base class. A replacement can pass two bots to `take` and then return an error, and the
  // caller meets both the bots and the failure.
  base::Result<void> each_bot(const std::function<void(orbrand_ipc::Bot&&)>& take) override {
    if (each_bot_instead) return each_bot_instead(take);
    // The qualified name bypasses virtual dispatch; a plain each_bot(take) would call this
    // override again without end.
    return EngineOperations::each_bot(take);
  }

  // Waited for by the connection itself.
  MOCK_METHOD(boost::asio::awaitable<base::Result<orbrand_ipc::Suggestion>>, suggest_bot, (std::string description),
              (override));
  // An awaitable can be moved but not copied, so an action that serves several calls has to make a
  // new one each time. The default for an unexpected call is an empty awaitable, which must not be
  // awaited.
  MOCK_METHOD(boost::asio::awaitable<base::Result<orbrand_ipc::BrowserState>>, browser,
              (std::string bot, orbrand_ipc::BrowserCommand command), (override));
  // Bots, threads and the engine core.
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::Bot>>, bots, (), (override));
  // Arguments taken by reference are good for the length of the call; an action that keeps one for
  // later has to copy it.
  MOCK_METHOD(base::Result<orbrand_ipc::Bot>, create_bot, (const orbrand_ipc::NewBot& bot), (override));
  MOCK_METHOD(base::Result<orbrand_ipc::Bot>, update_bot, (const std::string& id, const orbrand_ipc::BotPatch& patch),
              (override));
  MOCK_METHOD(base::Result<void>, delete_bot, (const std::string& bot), (override));
  MOCK_METHOD(base::Result<std::vector<tavik_core::model::TranscriptItem>>, items,
              (const std::string& bot, std::optional<std::int64_t> before, std::uint32_t limit), (override));
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::SearchHit>>, search, (const std::string& query), (override));
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::AgentStats>>, stats, (std::uint32_t days), (override));
  MOCK_METHOD(base::Result<orbrand_ipc::response::Actions>, actions,
              (const std::optional<std::string>& bot, bool all), (override));
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::Connection>>, connections, (const std::string& bot), (override));
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::AwayEntry>>, away, (base::Instant since), (override));
  MOCK_METHOD(base::Result<orbrand_ipc::Summary>, summary, (base::Instant from, base::Instant to), (override));
  MOCK_METHOD(base::Result<std::string>, spoken_status, (), (override));
  // There is no Result here, so an error cannot be scripted, just a text or nullopt. A call
  // without an expectation also gives nullopt.
  MOCK_METHOD(std::optional<std::string>, spoken_status_at_once, (), (override));
  MOCK_METHOD(base::Result<void>, set_language, (const std::string& lang), (override));
  // `on` has three states: an expectation for std::optional<bool>(false) does not match a call
  // with nullopt. The same holds for local_model, x_premium and phone_chat.
  MOCK_METHOD(base::Result<bool>, keep_awake, (std::optional<bool> on), (override));
  // The mock validates nothing: an empty text or a path to no file is accepted unless a matcher
  // looks at it.
  MOCK_METHOD(base::Result<void>, send_with,
              (const std::string& bot, const std::string& text, const std::vector<std::filesystem::path>& files),
              (override));
  MOCK_METHOD(base::Result<void>, interrupt, (const std::string& bot), (override));
  MOCK_METHOD(base::Result<void>, retry, (const std::string& bot), (override));
  MOCK_METHOD(base::Result<std::string>, connect, (const std::string& bot, const std::string& connector), (override));
  MOCK_METHOD(base::Result<void>, disconnect, (const std::string& bot, const std::string& connector), (override));
  // Three strings in a row compile in any order, so give the expectation three different values to
  // catch a swap.
  MOCK_METHOD(base::Result<std::string>, connect_token,
              (const std::string& bot, const std::string& connector, const std::string& token), (override));
  // The tool gateway.
  MOCK_METHOD(base::Result<orbrand_ipc::Action>, undo, (const std::string& action), (override));
  MOCK_METHOD(base::Result<orbrandd::ToolChecks>, check, (const std::string& bot), (override));
  // Agent programs.
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::ModelChoice>>, models, (orbrand_ipc::AgentKind agent), (override));
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::AgentInfo>>, all_agents, (), (override));
  MOCK_METHOD(base::Result<void>, agent_login, (orbrand_ipc::AgentKind agent), (override));
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::AgentInfo>>, set_claude_token, (const std::string& token),
              (override));
  MOCK_METHOD(base::Result<orbrand_ipc::response::LocalModel>, local_model, (std::optional<bool> on), (override));
  // Built-in bot tools.
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::Memory>>, memories, (const std::string& bot), (override));
  MOCK_METHOD(base::Result<void>, save_memory,
              (const std::string& bot, const std::optional<std::string>& id, const std::string& text), (override));
  MOCK_METHOD(base::Result<void>, delete_memory, (const std::string& id), (override));
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::Skill>>, skills, (const std::string& bot), (override));
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::Skill>>, delete_skill, (const std::string& id), (override));
  MOCK_METHOD(base::Result<void>, test_skill, (const std::string& id), (override));
  MOCK_METHOD(base::Result<bool>, x_premium, (std::optional<bool> on), (override));
  // Two layers come back: the Result may fail, or succeed with nullopt, or succeed with a text. A
  // test of the unset case returns a success holding nullopt, not an error.
  MOCK_METHOD(base::Result<std::optional<std::string>>, mastodon_server, (const std::optional<std::string>& server),
              (override));
  // Routines and scheduling.
  MOCK_METHOD(base::Result<orbrand_ipc::Routine>, create_routine,
              (const std::string& bot, const std::string& name, const std::string& prompt,
               const tavik_core::orchestration::Schedule& schedule,
               const std::optional<orbrand_ipc::Condition>& condition),
              (override));
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::Routine>>, routines, (const std::optional<std::string>& bot),
              (override));
  MOCK_METHOD(base::Result<orbrand_ipc::Routine>, set_routine_enabled, (const std::string& id, bool enabled),
              (override));
  MOCK_METHOD(base::Result<void>, delete_routine, (const std::string& id), (override));
  // Both arguments have the same type and either may be absent, so (24, nullopt) and (nullopt, 24)
  // are different calls that a wildcard would not tell apart.
  MOCK_METHOD(base::Result<orbrand_ipc::WaitingTimes>, waiting_times,
              (std::optional<std::uint32_t> remind_hours, std::optional<std::uint32_t> expire_hours), (override));
  // Vendra.
  MOCK_METHOD(base::Result<orbrand_ipc::VendraStatus>, vendra_connect,
              (const std::string& server, const std::string& token), (override));
  MOCK_METHOD(base::Result<void>, vendra_disconnect, (), (override));
  MOCK_METHOD(base::Result<orbrand_ipc::VendraStatus>, vendra_status, (), (override));
  // Audit records and cases.
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::Case>>, cases, (bool all), (override));
  MOCK_METHOD(base::Result<orbrand_ipc::CaseDetail>, case_detail, (const std::string& id), (override));
  MOCK_METHOD(base::Result<orbrand_ipc::CaseDetail>, new_case, (const std::string& title), (override));
  // Just the path is returned; no file is made, so a test whose code opens it has to create it
  // first.
  MOCK_METHOD(base::Result<std::filesystem::path>, export_case, (const std::string& id), (override));
  // The last three arguments share a type. Expecting nullopt for those a request leaves out shows
  // when a value lands in the wrong one.
  MOCK_METHOD(base::Result<orbrand_ipc::CaseDetail>, update_case,
              (const std::string& id, std::optional<orbrand_ipc::CaseStatus> status,
               const std::optional<std::string>& add_member, const std::optional<std::string>& remove_member,
               const std::optional<std::string>& note),
              (override));
  MOCK_METHOD(base::Result<orbrandd::ProofFiles>, proof,
              (const std::optional<std::string>& action, const std::optional<std::string>& bot,
               std::optional<base::Instant> from, std::optional<base::Instant> to),
              (override));
  // Learning and testing.
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::RuleSuggestion>>, rule_suggestions, (const std::string& bot),
              (override));
  MOCK_METHOD(base::Result<void>, decide_rule_suggestion, (const std::string& bot, const std::string& key, bool accept),
              (override));
  MOCK_METHOD(base::Result<void>, test_instructions, (const std::string& action), (override));
  MOCK_METHOD(base::Result<void>, shadow_report, (const std::string& bot), (override));
  // Nothing is run on the executor by the mock itself; an action that should do work there has to
  // post it.
  MOCK_METHOD(base::Result<void>, shadow_adjust, (const std::string& bot, boost::asio::any_io_executor runtime),
              (override));
  // The last three arguments may be absent. With `_` in their place, a request that lost its
  // payload, time or origin on the way would still match, so name nullopt or the value.
  MOCK_METHOD(base::Result<orbrand_ipc::Action>, decide,
              (const std::string& action, bool approve, const std::optional<base::json::Value>& payload,
               std::optional<base::Instant> at, std::optional<orbrand_ipc::DecidedVia> via),
              (override));
  MOCK_METHOD(base::Result<orbrand_ipc::Action>, reject_reason,
              (const std::string& action, orbrand_ipc::RejectReason reason), (override));
  MOCK_METHOD(base::Result<orbrand_ipc::Explanation>, explain, (const std::string& action), (override));
  // Matching a whole policy by value needs an equality operator on it; otherwise match single
  // fields.
  MOCK_METHOD(base::Result<orbrand_ipc::RulePreview>, preview_rules,
              (const std::string& bot, const orbrand_policy::Policy& policy), (override));
  // Number and bool convert into each other, so swapped arguments compile. With seq 7 and keep
  // true, a swap arrives as 1 and true and is caught; with seq 1 it would look correct.
  MOCK_METHOD(base::Result<void>, decide_learned, (const std::string& bot, std::int64_t seq, bool keep), (override));
  MOCK_METHOD(base::Result<void>, replay,
              (const std::string& of, const std::optional<std::string>& instructions,
               const std::optional<std::string>& model),
              (override));
  // Packs and recipes.
  MOCK_METHOD(base::Result<orbrand_ipc::pack::PackInfo>, install_pack, (const std::string& pack, bool rehearsal),
              (override));
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::pack::PackInfo>>, packs, (), (override));
  // Answers with a list of its own, which packs() knows nothing about: a test that removes a pack
  // and then lists again scripts both answers.
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::pack::PackInfo>>, remove_pack, (const std::string& id), (override));
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::pack::PackInfo>>, check_packs, (), (override));
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::pack::PackInfo>>, update_pack, (const std::string& id), (override));
  MOCK_METHOD(base::Result<orbrand_ipc::recipe::Recipe>, export_recipe, (const std::string& bot), (override));
  MOCK_METHOD(base::Result<orbrand_ipc::Bot>, import_recipe, (const orbrand_ipc::recipe::Recipe& recipe, bool rehearsal),
              (override));
  // Notifications and phone.
  MOCK_METHOD(base::Result<orbrand_ipc::response::PhonePairing>, pair_phone, (), (override));
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::PhoneInfo>>, phones, (), (override));
  MOCK_METHOD(base::Result<std::vector<orbrand_ipc::PhoneInfo>>, remove_phone, (const std::string& id), (override));
  MOCK_METHOD(base::Result<bool>, phone_chat, (std::optional<bool> on), (override));
  MOCK_METHOD(base::Result<std::optional<orbrandd::NtfySettings>>, ntfy,
              (std::optional<bool> enable, const std::optional<std::string>& server), (override));

 private:
  orbrandd::EventChannels channels_;
  // Starts at zero and is not changed by the mock. It is unsigned, so one decrease too many wraps
  // to a huge number instead of going negative.
  std::atomic<unsigned> present_{0};
  // Atomic, so the test can poll it while a connection on another thread subscribes. It is not
  // reset: two connections that subscribe once each leave it at 2.
  std::atomic<int> event_subscriptions_{0};
  std::atomic<int> frame_subscriptions_{0};
};

}  // namespace orbrandd_test
