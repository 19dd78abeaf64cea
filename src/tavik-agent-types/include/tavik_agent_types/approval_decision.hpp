#pragma once
// The answer to one of an agent's requests for permission.

#include "base/json.hpp"

namespace tavik_agent_types {

enum class ApprovalDecision {
  Allowed,            // this time
  AllowedForSession,  // for the rest of the session
  Denied,
};

}  // namespace tavik_agent_types

template <>
inline constexpr auto base::json::describe<tavik_agent_types::ApprovalDecision> =
    base::json::enumeration<tavik_agent_types::ApprovalDecision>("allowed", "allowed_for_session", "denied")
        .without_object_form();
