#pragma once
// Work that reaches a bot from elsewhere and must outlive a restart: tasks given by another bot
// (delegations) and tasks held from Vendra.

#include <cstdint>
#include <optional>
#include <string>

#include "orbrand_policy/mandate.hpp"

namespace orbrand_store {

// How far the doing bot may go with a delegated task.
struct DelegationLimits {
  orbrand_policy::Mandate mandate = orbrand_policy::Mandate::Look;
  std::optional<std::string> only_to;      // a domain: what would go outside it waits for the user
  std::optional<std::int64_t> max_tokens;  // the token budget of the task's run

  friend bool operator==(const DelegationLimits&, const DelegationLimits&) = default;
};

struct Delegation {
  std::string id;
  std::string from_bot;
  std::string to_bot;
  std::string task;
  // "pending", "running", "done" or "failed" as the daemon writes them; any stored text reads.
  std::string status;
  std::optional<std::string> reply;  // the doing bot's last answer
  // A stored text other than the three names reads as look, the narrowest.
  orbrand_policy::Mandate mandate = orbrand_policy::Mandate::Look;
  std::optional<std::string> only_to;
  std::optional<std::int64_t> max_tokens;

  friend bool operator==(const Delegation&, const Delegation&) = default;
};

// A task held from Vendra, kept so that a restarted daemon knows its lease and where it was.
struct VendraTask {
  std::string ulid;
  std::string bot_id;
  std::optional<std::string> lease;
  std::string status;  // the Vendra session's own word: "running", "waiting", "resumed", ...
  std::uint32_t seq = 0;
  std::string prompt;

  friend bool operator==(const VendraTask&, const VendraTask&) = default;
};

}  // namespace orbrand_store
