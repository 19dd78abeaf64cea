#pragma once
// One JSON-RPC message in, its answer out.

#include <optional>
#include <string_view>

#include "base/json_value.hpp"
#include "tavik_mcp/handler.hpp"

namespace tavik_mcp {

// The answer to one message, or nothing for a notification (no "id", or a null one) and for
// anything that is not an object. Faults in the message become JSON-RPC error answers.
std::optional<base::json::Value> handle(Handler& host, std::string_view identity, const base::json::Value& message);

}  // namespace tavik_mcp
