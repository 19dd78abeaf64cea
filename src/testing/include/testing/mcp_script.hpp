#pragma once
// A scripted MCP client for tests of the tool gateway and the engine: the pinned MCP SDK's own
// client (src/testing/mcp_script.cjs, run by /usr/bin/node) doing a list of steps against an
// endpoint. The caller first requires /usr/bin/node and the peer testing_support::peers::mcp_sdk.

#include <string>

#include "testing/support.hpp"

namespace testing_support {

// Runs the steps (a JSON array, see mcp_script.cjs) and waits for the client; its standard
// output is one JSON array with a result per step.
RunOutput run_mcp_script(const std::string& endpoint, const std::string& steps);

}  // namespace testing_support
