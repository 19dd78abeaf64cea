#pragma once
// How much an agent may do before it asks.

#include "base/json.hpp"

namespace tavik_agent_types {

enum class PermissionMode {
  Ask,
  AcceptEdits,
  Plan,
  FullAccess,
};

}  // namespace tavik_agent_types

template <>
inline constexpr auto base::json::describe<tavik_agent_types::PermissionMode> =
    base::json::enumeration<tavik_agent_types::PermissionMode>("ask", "accept_edits", "plan", "full_access")
        .without_object_form();
