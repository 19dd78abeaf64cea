#pragma once
// What every agent preparation shares: the prepared run it returns, the user's private files no
// agent may read, the user's own folder of the tavik agent, and the hosts each model provider's
// agent must reach.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orbrand_sandbox/seatbelt.hpp"
#include "tavik_provider/session.hpp"

namespace orbrand_engine::agent {

// One ready-to-start agent run, owned by the caller.
struct Prepared {
  tavik_provider::SessionConfig config;
  // The model provider whose hosts the agent may reach: "claude-code", "grok-build", or for tavik
  // the provider of its model, when known.
  std::optional<std::string> label;
  // The run's writable, hidden and revealed paths and its own ports; the caller's ports are only
  // in the launcher of `config`.
  orbrand_sandbox::seatbelt::Confinement confinement;
};

// The hosts an agent of the provider named by `label` (exact, case and all) must reach, in order;
// empty for a label not in the table.
std::span<const std::string_view> provider_hosts(std::string_view label);

// The user's private folders and files, relative to HOME, in the order they are hidden: key
// pairs, credentials, sign-ins, password stores, browser and mail profiles and histories.
std::span<const std::string_view> private_paths_in_home();

// The confinement with the user's private folders and files added to its hidden paths: with HOME
// set, each of private_paths_in_home() in it, then every other hidden (dot) entry of HOME and
// its "snap" folder, but a few that agent programs and toolchains need (a needed path deeper in
// a hidden entry is revealed again); then XDG_RUNTIME_DIR when it names an absolute path.
orbrand_sandbox::seatbelt::Confinement hide_private(orbrand_sandbox::seatbelt::Confinement confinement);

// The user's own folder of the tavik agent: TAVIK_CODING_AGENT_DIR when set, whether or not the
// folder exists; else ".tavik/agent" in HOME; none when neither is set.
std::optional<std::filesystem::path> user_tavik_dir();

}  // namespace orbrand_engine::agent
