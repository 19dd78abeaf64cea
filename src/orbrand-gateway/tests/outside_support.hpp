#pragma once
// A gateway core on a real store with a clock the test moves, hooks that record what the
// gateway tells them and answer register look-ups from a table, and a connector whose
// recipients are the call's "to" member.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/instant.hpp"
#include "orbrand_gateway/core.hpp"
#include "orbrand_ipc/bot.hpp"
#include "orbrand_store/shared_store.hpp"
#include "plain_hooks.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace gateway_test {

class RecordingHooks final : public PlainHooks {
 public:
  void read_outside(std::string_view bot) override {
    std::lock_guard lock(mutex_);
    read_outside_.emplace_back(bot);
  }
  std::vector<std::string> read_outside_calls() {
    std::lock_guard lock(mutex_);
    return read_outside_;
  }

  void set_organisation(const std::string& number, std::optional<orbrand_ipc::OrgStatus> status) {
    std::lock_guard lock(mutex_);
    register_[number] = std::move(status);
  }
  std::optional<orbrand_ipc::OrgStatus> organisation(std::string_view number) override {
    std::unique_lock lock(mutex_);
    ++lookups_;
    asked_.emplace_back(number);
    if (held_) {
      waiting_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    const auto found = register_.find(std::string(number));
    return found == register_.end() ? std::nullopt : found->second;
  }
  int lookups() {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

  // Look-ups wait until `release`.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // Waits (bounded) until a look-up is held.
  bool wait_for_held_lookup() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return waiting_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> read_outside_;
  std::map<std::string, std::optional<orbrand_ipc::OrgStatus>> register_;
  std::vector<std::string> asked_;
  int lookups_ = 0;
  bool held_ = false;
  bool waiting_ = false;
};

// Recipients are the "to" member: one text or a list of texts.
class MailConnector final : public orbrand_connectors::Connector {
 public:
  std::string_view id() const override { return "mail"; }
  std::string label() const override { return "Mail"; }
  std::vector<orbrand_connectors::ToolSpec> tools() const override { return {}; }
  base::Result<orbrand_connectors::Outcome> call(std::string_view, std::string_view,
                                                 const base::json::Value&) const override {
    return base::fail("not here");
  }
  orbrand_ipc::Proposal describe(std::string_view, std::string_view tool, const base::json::Value&) const override {
    return {.title = std::string(tool)};
  }
  std::vector<std::string> recipients(std::string_view, const base::json::Value& args) const override;
};

// The world of one test: a store in a temporary home whose clock reads `now`, and a core on it.
struct World {
  World();

  // A new bot with these instructions; its id.
  std::string bot(const std::string& instructions = {}, const orbrand_ipc::BotPatch& patch = {});
  // A proposal of `bot` to the recipients, carried out.
  void carried_out(const std::string& bot, const std::vector<std::string>& recipients);
  // `note_seen` of the text at the time `at`.
  void seen_at(base::Instant at, std::string_view text);
  std::optional<std::string> setting(const std::string& key);

  testing_support::TempHome home;
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(1'765'000'000);
  std::shared_ptr<orbrand_store::SharedStore> store;
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<orbrand_gateway::Core> core;

  base::Instant now() const { return *base::Instant::from_unix(clock->load()); }
  void set_now(base::Instant at) { clock->store(at.unix_seconds()); }
};

}  // namespace gateway_test
