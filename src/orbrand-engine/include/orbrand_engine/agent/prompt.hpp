#pragma once
// The system prompt a bot's agent starts every run with: who it is, what the user asked of it,
// how to behave with Orbrand's tools, and its memories and skills.

#include <string>

#include "orbrand_engine/agent/known.hpp"
#include "orbrand_ipc/bot.hpp"

namespace orbrand_engine::agent {

// Written anew at every launch. `has_tools` is whether the run has gateway tools. The bot's texts
// go in as they are: nothing is escaped or shortened. Memories saved after the bot had read
// outside text are left out.
std::string system_prompt(const orbrand_ipc::Bot& bot, bool has_tools, const Known& known);

}  // namespace orbrand_engine::agent
