/*
 * Runs mcp_script.cjs under Node with the peers folder and an endpoint as arguments and the steps
 * on standard input.
 */
#include "testing/mcp_script.hpp"

#include "testing/peers.hpp"

namespace testing_support {

RunOutput run_mcp_script(const std::string& endpoint, const std::string& steps) {
  return run({"/usr/bin/node", ORBRAND_SOURCE_DIR "/src/testing/mcp_script.cjs", peers_folder().string(), endpoint},
             steps);
}

}  // namespace testing_support
