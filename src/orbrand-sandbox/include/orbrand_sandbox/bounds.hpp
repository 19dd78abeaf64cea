#pragma once
// What one agent's launch may take, and so what the launches alive may take together.

#include <cstddef>

namespace orbrand_sandbox::bounds {

// The files a launch shows beside the bot's own folder (its cases' documents): each costs the
// daemon a descriptor until the agent starts, bubblewrap a few arguments and the sandbox a mount.
// The rest are left out.
inline constexpr std::size_t given_documents = 128;

}  // namespace orbrand_sandbox::bounds
