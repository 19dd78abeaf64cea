#pragma once
// The agent program behind a session. Not the daemon's own agent kinds: this list names every
// program the agent library can drive.

#include "base/json.hpp"

namespace tavik_agent_types {

enum class ProviderKind {
  Claude,
  Tavik,
  Gemini,
  Cursor,
  OpenCode,
  Pi,
  CustomAcp,  // an Agent Client Protocol program started by a configured command
  Codex,
};

}  // namespace tavik_agent_types

template <>
inline constexpr auto base::json::describe<tavik_agent_types::ProviderKind> =
    base::json::enumeration<tavik_agent_types::ProviderKind>("claude", "tavik", "gemini", "cursor", "open_code", "pi",
                                                             "custom_acp", "codex")
        .without_object_form();
