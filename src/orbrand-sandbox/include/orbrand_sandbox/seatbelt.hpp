#pragma once
// How one agent program is confined: where it may write, what is hidden from it (and revealed
// again inside that), which of the host's loopback ports it reaches, and the launcher that runs
// it so: bubblewrap with its own namespaces, then orbrand-confine, then the agent.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "orbrand_sandbox/isolation.hpp"

namespace orbrand_sandbox::seatbelt {

// Paths are kept as the caller gave them and resolved at launch; each list keeps its order and
// may repeat a path.
struct Confinement final : Isolation {
  std::vector<std::filesystem::path> writable;  // created, changed and deleted in
  std::vector<std::filesystem::path> hidden;    // not readable
  std::vector<std::filesystem::path> revealed;  // readable again inside a hidden path
  // The host's loopback ports the agent reaches, each relayed from the same port inside the
  // sandbox. Empty reaches none.
  std::vector<std::uint16_t> ports;

  base::Result<Launcher> launcher() const override;
  base::Result<Launcher> launcher(const Tools& tools) const;
};

// The chainable additions: each appends the path to its list and returns the Confinement.
[[nodiscard]] Confinement hide(Confinement confinement, std::filesystem::path path);
[[nodiscard]] Confinement reveal(Confinement confinement, std::filesystem::path path);
[[nodiscard]] Confinement writable(Confinement confinement, std::filesystem::path path);

// bubblewrap's arguments for a Confinement, up to and including the `--` after which the agent's
// program and arguments follow. Looks at the file system (which paths exist, their real paths,
// folder or file); starts nothing.
std::vector<std::string> bwrap_arguments(const Confinement& confinement, const std::filesystem::path& confine);

}  // namespace orbrand_sandbox::seatbelt
