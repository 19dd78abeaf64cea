#pragma once
// What the tests of the call pipeline, the proposals and the decisions share: hooks answering per
// bot as the test set them (with national-ID tokens made and put back by the real readers), and
// a started gateway on a real store whose clock the test moves.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orbrand_gateway/gateway.hpp"
#include "plain_hooks.hpp"
#include "support.hpp"

namespace gateway_test {

// What the hooks answer for one bot.
struct BotSetup {
  std::optional<std::string> run;
  orbrand_policy::Policy policy;
  std::optional<orbrand_policy::Bound> bound;
  bool rehearsal = false;
  bool proposed_in_rehearsal = false;
  std::optional<orbrand_gateway::Recorded> recorded;
  std::optional<std::string> case_id;
};

class CallHooks final : public PlainHooks {
 public:
  void set(const std::string& bot, BotSetup setup);

  std::optional<std::string> current_run(std::string_view bot) override { return get(bot).run; }
  orbrand_policy::Policy policy(std::string_view bot) override { return get(bot).policy; }
  bool rehearsal(std::string_view bot) override { return get(bot).rehearsal; }
  bool proposed_in_rehearsal(std::string_view bot, std::string_view) override {
    return get(bot).proposed_in_rehearsal;
  }
  std::optional<orbrand_gateway::Recorded> recorded(std::string_view bot, std::string_view,
                                                    const base::json::Value&) override {
    return get(bot).recorded;
  }
  std::optional<orbrand_policy::Bound> bound(std::string_view bot) override { return get(bot).bound; }
  std::optional<std::string> case_of(std::string_view bot) override { return get(bot).case_id; }

  void action_changed(const orbrand_ipc::Action& action, bool is_new) override;
  void read_outside(std::string_view bot) override;
  // Each identity number becomes the bot's token for it, "[national ID #n]", numbered as met.
  std::string redact(std::string_view bot, std::string_view text) override;
  // The bot's tokens in the arguments' text become their numbers again; none when none did.
  std::optional<base::json::Value> restore_ids(std::string_view bot, const base::json::Value& args) override;

  struct Changed {
    orbrand_ipc::Action action;
    bool is_new = false;
  };
  std::vector<Changed> changed();
  std::vector<std::string> read_outside_calls();

 private:
  BotSetup get(std::string_view bot);

  std::mutex mutex_;
  std::map<std::string, BotSetup, std::less<>> setups_;
  std::map<std::string, std::vector<std::string>, std::less<>> tokens_;  // bot → numbers, token n at n-1
  std::vector<Changed> changed_;
  std::vector<std::string> read_outside_;
};

// A started gateway on a store in a temporary home whose clock reads `clock` (Unix seconds).
struct CallWorld {
  explicit CallWorld(orbrand_gateway::Connectors connectors);

  // A new bot (given the patch) with the hooks' answers for it; its id.
  std::string bot(BotSetup setup = {}, const orbrand_ipc::BotPatch& patch = {});
  // The audit entries written after `after` (an entry id), of this bot when one is named.
  std::vector<orbrand_store::AuditRecord> audits(std::optional<std::string> bot = std::nullopt,
                                                 std::int64_t after = 0);
  std::int64_t audit_head();
  // The bot's proposals, newest first, whatever their status.
  std::vector<orbrand_ipc::Action> actions(const std::string& bot);
  base::Instant now() const { return *base::Instant::from_unix(clock->load()); }
  std::filesystem::path db() const { return home.path() / "orbrand.db"; }

  testing_support::TempHome home;
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(1'765'000'000);
  std::shared_ptr<orbrand_store::SharedStore> store;
  std::shared_ptr<CallHooks> hooks = std::make_shared<CallHooks>();
  orbrand_gateway::Connectors connectors;
  std::optional<orbrand_gateway::Gateway> gateway;
  std::shared_ptr<orbrand_gateway::Core> core;
};

}  // namespace gateway_test
