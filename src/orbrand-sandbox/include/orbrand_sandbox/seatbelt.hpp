#pragma once
// How one agent program is confined: where it may write, what is hidden from it (and revealed
// again inside that), which of the host's loopback ports it reaches, and the launcher that runs
// it so: bubblewrap with its own namespaces, then orbrand-confine, then the agent.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "orbrand_sandbox/isolation.hpp"

namespace orbrand_sandbox::seatbelt {

// A folder or file the caller opened beneath a folder someone else can change, readable again at
// `at` (inside a hidden path): the launch mounts the very file or folder the descriptor holds,
// never what a path names by then, so what is changed in it is seen while the agent lives. One
// that has been replaced or removed since it was opened, or renamed away as the launch starts, is
// left out; the launch goes on.
struct Opened {
  std::shared_ptr<const base::Fd> fd;
  std::filesystem::path at;  // where the agent sees it, links resolved
};

// Paths are kept as the caller gave them and resolved at launch; each list keeps its order and
// may repeat a path.
struct Confinement final : Isolation {
  std::vector<std::filesystem::path> writable;  // created, changed and deleted in
  std::vector<std::filesystem::path> hidden;    // not readable
  std::vector<std::filesystem::path> revealed;  // readable again inside a hidden path
  std::vector<Opened> opened;                   // the same, for what was opened; read-only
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
// The opened folder or file shown at `at`, read-only; the descriptor is shared, not copied.
[[nodiscard]] Confinement reveal_opened(Confinement confinement, std::shared_ptr<const base::Fd> fd,
                                        std::filesystem::path at);

// bubblewrap's arguments for a Confinement, up to and including the `--` after which the agent's
// program and arguments follow. Looks at the file system (which paths exist, their real paths,
// folder or file); starts nothing. The opened entries are named by their order, as orbrand-confine
// stages the descriptors 4, 5, … the launcher's hand-off places.
std::vector<std::string> bwrap_arguments(const Confinement& confinement, const std::filesystem::path& confine);

}  // namespace orbrand_sandbox::seatbelt
