#pragma once
// Whether each agent family (tavik, claude, grok) is installed and signed in for Orbrand, and
// the kinds whose login a provider refused, kept in the store.
//
// The status functions start programs and wait for them: call them from a plain thread or the
// blocking pool, never from a task of the asynchronous runtime.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "orbrand_ipc/agent.hpp"
#include "orbrand_sandbox/isolation.hpp"

namespace orbrand_ipc {
struct Event;
}
namespace orbrand_store {
class SharedStore;
}
namespace orbrand_vault {
class Vault;
}

namespace orbrand_engine {

// Where this module's events go: the engine's broadcast to subscribed clients.
using EventSink = std::function<void(orbrand_ipc::Event)>;

// How the agent programs this module asks are run. The defaults serve the daemon.
struct ProgramRuns {
  // A program still running after this is killed: it counts as not signed in, and a model list
  // fails with "timed out".
  std::chrono::milliseconds time_limit = std::chrono::seconds(20);
  // The sandbox's programs for Claude Code's status check; none: orbrand_sandbox::Tools::installed().
  std::optional<orbrand_sandbox::Tools> sandbox;
};

// The settings this module keeps.
inline constexpr std::string_view refused_setting = "agent_logins_refused";
inline constexpr std::string_view claude_token_kept_setting = "claude_token_kept";

// The kinds whose login was refused, in the order they were added. A missing setting, a store
// error, text that is not a JSON array of agent kind names, or an array with any other element,
// all give the empty list.
std::vector<orbrand_ipc::AgentKind> refused_logins(orbrand_store::SharedStore& store);

// Adds the kind to the refused list (refused true) or takes it out; true when the list changed.
// The list is stored as a compact JSON array (["claude","grok"]), and the setting removed when
// it becomes empty. Nothing is written when nothing changes. A failed write is logged, and the
// result is still true.
bool set_refused(orbrand_store::SharedStore& store, orbrand_ipc::AgentKind kind, bool refused);

// The status of tavik, claude and grok, in that order, for the daemon's home folder `home`.
// Claude Code counts as connected with a long-lived token while `claude_token_kept` is set and
// the vault holds the token; a kind in the refused list that reads as signed in is shown as
// refused. Each program counts as installed where a run would find it: the one its ORBRAND_AGENT_
// variable names, else the one on the search path. The store's lock is taken for each store call
// only.
std::vector<orbrand_ipc::AgentInfo> all_agents(const std::filesystem::path& home, orbrand_store::SharedStore& store,
                                               orbrand_vault::Vault& vault, const ProgramRuns& runs = {});

}  // namespace orbrand_engine

namespace orbrand_engine::agent {

// The user's own login of the tavik agent: the members of `auth.json` in the user's Tavik folder
// are the signed-in providers. Runs nothing.
orbrand_ipc::AgentInfo tavik_status();

// The daemon's own Claude Code sign-in in `home`/agents/claude, as `claude auth status --json`
// reports it. The program runs confined as a Claude Code agent is (the daemon's home hidden, that
// folder writable), reaches no port, and is killed after the time limit.
orbrand_ipc::AgentInfo claude_status(const std::filesystem::path& home, const ProgramRuns& runs = {});

// The daemon's own Grok Build sign-in: `home`/agents/grok/auth.json is a regular file. Runs
// nothing.
orbrand_ipc::AgentInfo grok_status(const std::filesystem::path& home);

}  // namespace orbrand_engine::agent
