#pragma once
// What the run and step-ledger operations of `Store` take and give.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/instant.hpp"
#include "orbrand_ipc/bot.hpp"

namespace orbrand_store {

struct RunInfo {
  std::string id;
  std::string bot_id;
  std::string trigger;  // "manual", "routine:{id}", or another origin's text
  base::Instant started_at;
  std::optional<base::Instant> ended_at;

  friend bool operator==(const RunInfo&, const RunInfo&) = default;
};

// `run_started`: what started the run, and when.
struct RunStart {
  std::string trigger;
  base::Instant started_at;

  friend bool operator==(const RunStart&, const RunStart&) = default;
};

// `run_for_trigger`: the latest run with a trigger.
struct RunOutcome {
  std::string id;
  std::string status;  // "running", "completed", "failed", "interrupted"
  std::optional<double> cost_usd;

  friend bool operator==(const RunOutcome&, const RunOutcome&) = default;
};

// `runs_between`: runs without a cost add 0.
struct RunTotals {
  std::int64_t count = 0;
  double cost_usd = 0;

  friend bool operator==(const RunTotals&, const RunTotals&) = default;
};

// One tool-call entry of the audit log.
struct RunCall {
  base::Instant at;
  std::optional<std::string> tool;
  std::optional<std::string> klass;
  std::optional<std::string> decision;
  std::string detail;
  bool ok = false;

  friend bool operator==(const RunCall&, const RunCall&) = default;
};

struct ToolCount {
  std::string tool;
  std::int64_t count = 0;

  friend bool operator==(const ToolCount&, const ToolCount&) = default;
};

// A tool call the gateway is about to handle. Texts all: the store keeps them as given.
struct NewStep {
  std::string run_id;
  std::string bot_id;
  std::string tool;
  std::string klass;            // the call's action class text
  std::string decision;         // "allow", "allow_logged", "propose" or "simulated"
  std::string idempotency_key;  // makes two calls of one run the same step
};

// What `begin_step` answers.
struct StepStart {
  // The call may run now.
  struct Started {
    std::int64_t id = 0;
    friend bool operator==(const Started&, const Started&) = default;
  };
  // The call ran before in this run; it must not run again. The result it gave then.
  struct Done {
    std::string result;
    friend bool operator==(const Done&, const Done&) = default;
  };
  // The same call is running at this moment.
  struct AlreadyRunning {
    std::int64_t id = 0;
    friend bool operator==(const AlreadyRunning&, const AlreadyRunning&) = default;
  };

  std::variant<Started, Done, AlreadyRunning> value;

  friend bool operator==(const StepStart&, const StepStart&) = default;
};

}  // namespace orbrand_store
