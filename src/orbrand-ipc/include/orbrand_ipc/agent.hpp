#pragma once
// The agent programs behind bots: which one runs a bot, how each stands on this Mac, how runs
// on each agent and model have fared, and the models an agent offers.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace orbrand_ipc {

// The store writes the same wire values into the `agent` column of its bots and runs.
enum class AgentKind : std::uint8_t {
  Tavik,   // the maker's own agent program; a new bot that names no agent gets it
  Claude,  // Claude Code
  Grok,    // Grok Build
};

struct AgentInfo {
  AgentKind kind = AgentKind::Tavik;
  bool installed = false;
  bool logged_in = false;
  std::string detail;  // one line for people, in the user's language

  friend bool operator==(const AgentInfo&, const AgentInfo&) = default;
};

// Runs of one agent and model since a cut-off, as the store counts them.
struct AgentStats {
  std::string agent;  // an AgentKind wire value, as the run records name it
  std::string model;  // "" for the agent's default model
  std::uint32_t runs = 0;
  std::uint32_t completed = 0;
  std::uint32_t untouched = 0;  // completed runs none of whose proposals was rejected or edited
  double cost_usd = 0;
  std::uint32_t proposals = 0;  // decided ones: neither pending nor simulated
  std::uint32_t approved_unchanged = 0;
  std::uint32_t approved_edited = 0;
  std::uint32_t rejected = 0;

  friend bool operator==(const AgentStats&, const AgentStats&) = default;
};

struct ModelChoice {
  std::string provider;  // e.g. "anthropic"
  std::string id;        // the model's name as the agent program takes it

  friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

// "tavik", "claude", "grok".
std::string_view wire_name(AgentKind kind) noexcept;
// The exact wire value, or the reader's "unknown variant" error.
base::Result<AgentKind> agent_kind_from_wire(std::string_view text);

}  // namespace orbrand_ipc

template <>
inline constexpr auto base::json::describe<orbrand_ipc::AgentKind> =
    base::json::enumeration<orbrand_ipc::AgentKind>("tavik", "claude", "grok");

template <>
inline constexpr auto base::json::describe<orbrand_ipc::AgentInfo> = base::json::record(
    "AgentInfo",
    base::json::field("kind", &orbrand_ipc::AgentInfo::kind),
    base::json::field("installed", &orbrand_ipc::AgentInfo::installed),
    base::json::field("logged_in", &orbrand_ipc::AgentInfo::logged_in),
    base::json::field("detail", &orbrand_ipc::AgentInfo::detail));

template <>
inline constexpr auto base::json::describe<orbrand_ipc::AgentStats> = base::json::record(
    "AgentStats",
    base::json::field("agent", &orbrand_ipc::AgentStats::agent),
    base::json::field("model", &orbrand_ipc::AgentStats::model),
    base::json::field("runs", &orbrand_ipc::AgentStats::runs),
    base::json::field("completed", &orbrand_ipc::AgentStats::completed),
    base::json::field("untouched", &orbrand_ipc::AgentStats::untouched),
    base::json::field("cost_usd", &orbrand_ipc::AgentStats::cost_usd),
    base::json::field("proposals", &orbrand_ipc::AgentStats::proposals),
    base::json::field("approved_unchanged", &orbrand_ipc::AgentStats::approved_unchanged),
    base::json::field("approved_edited", &orbrand_ipc::AgentStats::approved_edited),
    base::json::field("rejected", &orbrand_ipc::AgentStats::rejected));

template <>
inline constexpr auto base::json::describe<orbrand_ipc::ModelChoice> = base::json::record(
    "ModelChoice",
    base::json::field("provider", &orbrand_ipc::ModelChoice::provider),
    base::json::field("id", &orbrand_ipc::ModelChoice::id));

// Compiled once, in agent.cpp.
BASE_JSON_EXTERN(orbrand_ipc::AgentInfo);
BASE_JSON_EXTERN(orbrand_ipc::AgentStats);
BASE_JSON_EXTERN(orbrand_ipc::ModelChoice);
