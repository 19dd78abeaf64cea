#pragma once
// What the tool gateway asks of the engine about a bot and its run, and tells it about
// proposals. The engine's shared state implements it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json_value.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/status.hpp"
#include "orbrand_policy/explain.hpp"
#include "orbrand_policy/policy.hpp"

namespace orbrand_gateway {

// The result of a read tool recorded in an earlier run, given back instead of running the tool
// when a run replays that one.
struct Recorded {
  std::string text;
  bool failed = false;  // the text is the recorded error

  friend bool operator==(const Recorded&, const Recorded&) = default;
};

// Called from any MCP connection thread and any engine thread at once; no hook reports an error
// (a store failure reads as the answer for "nothing known"). Declared in slot order.
class Hooks {
 public:
  virtual ~Hooks() = default;

  // The run now going on for the bot; none outside a run.
  virtual std::optional<std::string> current_run(std::string_view bot) = 0;
  // The bot's rules, read fresh for every call.
  virtual orbrand_policy::Policy policy(std::string_view bot) = 0;
  // Whether the bot's outward actions are only written down now.
  virtual bool rehearsal(std::string_view bot) = 0;
  // Whether this tool still makes a real proposal while the bot rehearses.
  virtual bool proposed_in_rehearsal(std::string_view bot, std::string_view tool) = 0;
  // What to give back instead of running a read tool when the run replays a recorded run.
  virtual std::optional<Recorded> recorded(std::string_view bot, std::string_view tool,
                                           const base::json::Value& args) = 0;
  // The limits of a delegated task when the run is one.
  virtual std::optional<orbrand_policy::Bound> bound(std::string_view bot) = 0;
  // A proposal was stored (`is_new`) or changed.
  virtual void action_changed(const orbrand_ipc::Action& action, bool is_new) = 0;
  // Proposals changed together, none new: each as `action_changed` would tell it, in order. A
  // host may tell them in fewer reads.
  virtual void actions_changed(std::span<const orbrand_ipc::Action> actions) {
    for (const auto& action : actions) action_changed(action, false);
  }
  // Marks the bot's current run as having read outside text.
  virtual void read_outside(std::string_view bot) = 0;
  // The text with national identity numbers replaced by the bot's tokens.
  virtual std::string redact(std::string_view bot, std::string_view text) = 0;
  // The arguments with the real numbers put back for the bot's tokens; none when there was
  // nothing to put back.
  virtual std::optional<base::json::Value> restore_ids(std::string_view bot, const base::json::Value& args) = 0;
  // The case the bot's current run works on.
  virtual std::optional<std::string> case_of(std::string_view bot) = 0;
  // The company register's record of an organisation number, when it can be had.
  virtual std::optional<orbrand_ipc::OrgStatus> organisation(std::string_view number) = 0;
};

// Hooks of a bot outside any run, for a host that knows nothing more yet (and for tests): the
// empty policy, no rehearsal, nothing recorded, no limits, no case; texts pass unchanged.
class PlainHooks : public Hooks {
 public:
  std::optional<std::string> current_run(std::string_view) override { return std::nullopt; }
  orbrand_policy::Policy policy(std::string_view) override { return {}; }
  bool rehearsal(std::string_view) override { return false; }
  bool proposed_in_rehearsal(std::string_view, std::string_view) override { return false; }
  std::optional<Recorded> recorded(std::string_view, std::string_view, const base::json::Value&) override {
    return std::nullopt;
  }
  std::optional<orbrand_policy::Bound> bound(std::string_view) override { return std::nullopt; }
  void action_changed(const orbrand_ipc::Action&, bool) override {}
  void read_outside(std::string_view) override {}
  std::string redact(std::string_view, std::string_view text) override { return std::string(text); }
  std::optional<base::json::Value> restore_ids(std::string_view, const base::json::Value&) override {
    return std::nullopt;
  }
  std::optional<std::string> case_of(std::string_view) override { return std::nullopt; }
  std::optional<orbrand_ipc::OrgStatus> organisation(std::string_view) override { return std::nullopt; }
};

}  // namespace orbrand_gateway
