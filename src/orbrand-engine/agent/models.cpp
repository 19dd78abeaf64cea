// The model lists of the agent families and the cache of tavik's table.

#include "orbrand_engine/agent/models.hpp"

#include <string>

#include "agent/child.hpp"
#include "agent/preparing.hpp"
#include "agent/text.hpp"
#include "base/utf8.hpp"
#include "orbrand_engine/agent/lookup.hpp"

namespace orbrand_engine {

namespace {

using orbrand_ipc::ModelChoice;

// A fixed list, so asking for it runs no program and never touches the cache.
std::vector<ModelChoice> claude_models() {
  return {{"anthropic", "opus"}, {"anthropic", "sonnet"}, {"anthropic", "haiku"}};
}

std::vector<ModelChoice> grok_models() {
  return {{"xai", "grok-build-0.1"}, {"xai", "grok-4.7"}, {"xai", "grok-code-fast-1"}};
}

}  // namespace

// Gives a copy of the kept list, made while the lock is held, or none when nothing was filled yet.
// Age is cut to whole seconds and must be below the lifetime, so a list exactly that old is
// already stale.
std::optional<std::vector<ModelChoice>> ModelCache::fresh() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  if (!kept_) return std::nullopt;
  const auto& [filled, models] = *kept_;
  // A clock that reads earlier than the fill gives no age at all: the list is served.
  if (now < filled || std::chrono::duration_cast<std::chrono::seconds>(now - filled) < lifetime) return models;
  return std::nullopt;
}

void ModelCache::fill(std::vector<ModelChoice> models) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  kept_.emplace(now, std::move(models));
}

// Only Tavik gets past the switch. The cache lock is not held while tavik runs, so callers who
// find the list stale together each run it, and the last fill stays.
base::Result<std::vector<ModelChoice>> models(orbrand_ipc::AgentKind kind, ModelCache& cache,
                                              const ProgramRuns& runs) {
  switch (kind) {
    case orbrand_ipc::AgentKind::Claude: return claude_models();
    case orbrand_ipc::AgentKind::Grok: return grok_models();
    case orbrand_ipc::AgentKind::Tavik: break;
  }
  if (auto kept = cache.fresh()) return std::move(*kept);
  // A failure returns here, before the fill, so an error is never cached and the next call tries
  // again.
  auto listed = TRY(agent::tavik_models(runs));
  cache.fill(listed);
  return listed;
}

namespace agent {

base::Result<std::vector<ModelChoice>> tavik_models(const ProgramRuns& runs) {
  // The program a run of a Tavik bot runs, its ORBRAND_AGENT_TAVIK first.
  const auto program = TRY(detail::family_program(orbrand_ipc::AgentKind::Tavik));

  child::Command command;
  command.program = program;
  command.args = {"--list-models"};
  // Set only when path_for has a folder to add, that is when the script's interpreter is not on
  // the daemon's own PATH.
  if (auto path = path_for(program)) command.env.emplace_back("PATH", std::move(*path));
  command.env.emplace_back("TAVIK_OFFLINE", "1");
  const auto said = TRY_CONTEXT("running tavik --list-models", child::run(command, runs.time_limit));

  // Either stream may carry the table, depending on the version.
  std::string table = base::utf8::repair(said.out);
  // Keeps an unfinished last line of the output from merging with the first line of the errors.
  table += '\n';
  table += base::utf8::repair(said.err);
  return parse_model_table(table);
}

// Skips everything up to and including the first line that starts with "provider"; without one the
// result is empty, not an error. After "provider model", the line "xai grok-4.7 256K" gives
// {"xai", "grok-4.7"}, and lines of fewer than two words are dropped.
std::vector<ModelChoice> parse_model_table(std::string_view text) {
  std::vector<ModelChoice> rows;
  bool in_table = false;
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!in_table) {
      in_table = line.starts_with("provider");
    } else if (const auto words = detail::words(line); words.size() >= 2) {
      rows.push_back({std::string(words[0]), std::string(words[1])});
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return rows;
}

}  // namespace agent

}  // namespace orbrand_engine
