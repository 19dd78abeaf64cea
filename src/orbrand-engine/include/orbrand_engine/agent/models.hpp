#pragma once
// The models a bot of each agent family can use: fixed lists for Claude Code and Grok Build, and
// the table the tavik agent prints, kept for five minutes.
//
// Asking tavik starts a program and waits for it: call `models` from a plain thread or the
// blocking pool, never from a task of the asynchronous runtime.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "orbrand_engine/agent/status.hpp"
#include "orbrand_ipc/agent.hpp"

namespace orbrand_engine {

// The engine's one cache of tavik's models. Its lock is held only to read or replace the list,
// never while tavik runs: two callers that miss at once both run it, and the later answer stays.
class ModelCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // How long a list is served before tavik is asked again.
  static constexpr std::chrono::seconds lifetime{300};

  explicit ModelCache(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}
  ModelCache(const ModelCache&) = delete;
  ModelCache& operator=(const ModelCache&) = delete;

  // The kept list while it is younger than the lifetime in whole seconds, or when the clock reads
  // earlier than its fill.
  std::optional<std::vector<orbrand_ipc::ModelChoice>> fresh();
  // Keeps the list, filled now.
  void fill(std::vector<orbrand_ipc::ModelChoice> models);

 private:
  Clock clock_;
  std::mutex mutex_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::vector<orbrand_ipc::ModelChoice>>> kept_;
};

// The models of the family: the fixed rows for claude and grok (nothing is run); for tavik the
// cached table, or a fresh one from `agent::tavik_models` (whose error is returned, leaving the
// cache as it was).
base::Result<std::vector<orbrand_ipc::ModelChoice>> models(orbrand_ipc::AgentKind kind, ModelCache& cache,
                                                           const ProgramRuns& runs = {});

}  // namespace orbrand_engine

namespace orbrand_engine::agent {

// `tavik --list-models` of the program a run would run (ORBRAND_AGENT_TAVIK's, else the one on
// the search path), with TAVIK_OFFLINE=1 and the PATH that `path_for` gives the program:
// the table it prints on standard output or standard error. Fails with the not-installed message
// when there is no tavik, and with "running tavik --list-models: …" when it cannot be started or
// runs past the time limit.
base::Result<std::vector<orbrand_ipc::ModelChoice>> tavik_models(const ProgramRuns& runs = {});

// The rows after the first line that begins with "provider" (the header, in the first column):
// the first two words of each row with at least two, as provider and id, in order, duplicates
// kept. No header, no rows.
std::vector<orbrand_ipc::ModelChoice> parse_model_table(std::string_view text);

}  // namespace orbrand_engine::agent
