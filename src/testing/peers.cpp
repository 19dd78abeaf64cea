/*
 * Finds the peer programs that tests run, below the folder peers_folder gives; find_peer answers
 * with a path only for a completed install, and the other functions build on these two.
 */
#include "testing/peers.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstdio>

namespace testing_support {

// The environment is read at each call, and a variable that is set but empty counts as unset.
std::filesystem::path peers_folder() {
  if (const char* set = std::getenv("ORBRAND_PEERS"); set != nullptr && *set != '\0') return set;
  return ORBRAND_PEERS_DIR;
}

std::optional<std::filesystem::path> find_peer(std::string_view relative) {
  const auto folder = peers_folder();
  // tools/peers marks a folder complete only after every step of the install succeeded.
  std::error_code ec;
  if (!std::filesystem::exists(folder / ".complete", ec)) return std::nullopt;
  auto path = folder / relative;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  return path;
}

std::string missing_peer_message(std::string_view relative) {
  return "missing peer " + std::string(relative) + " in " + peers_folder().string() + "; install the peers with " +
         std::string(peers_setup_command) + " (make test runs it)";
}

std::optional<std::filesystem::path> find_peer_node() {
  if (have_program("/usr/bin/node")) {
    const auto version = run({"/usr/bin/node", "--version"});
    unsigned major = 0, minor = 0;
    // Node serves from 20.6 on: v20.5.1 falls through to the installed peer, while v22.0.0 passes
    // by its major number alone.
    if (version.exit_code == 0 && std::sscanf(version.out.c_str(), "v%u.%u", &major, &minor) == 2 &&
        (major > 20 || (major == 20 && minor >= 6)))
      return std::filesystem::path("/usr/bin/node");
  }
  return find_peer(peers::node20);
}

}  // namespace testing_support
