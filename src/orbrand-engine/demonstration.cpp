// The prompt of a demonstration handed to the bot.

#include "orbrand_engine/demonstration.hpp"

#include "orbrand_gateway/texts.hpp"

namespace orbrand_engine::demonstration {

// Puts each step on its own line, counted from 1, with no line end after the last: "Open" and
// "Send" become "1. Open" and "2. Send". No steps give an empty text.
std::string numbered(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += '\n';
    out += std::to_string(i + 1) + ". " + entries[i];
  }
  return out;
}

// Only the numbered steps go through wrap_external, since their labels come from web pages; the
// instructions before and after them are Orbrand's own words and stay outside it.
std::string prompt(const std::vector<std::string>& entries) {
  return "[Orbrand] The user just showed you, in your browser, how they do something. What they did, step by step "
         "(the labels are the page's):\n\n" +
         orbrand_gateway::wrap_external(source, numbered(entries)) +
         "\n\nSay in a line or two what you understood, then propose it as a skill with skills_propose, for the user "
         "to approve: a short name, the steps as you would do them (in the user's order; where they typed a secret, "
         "the user types it), how to check it worked, where to stop and ask the user, and what to do if a step "
         "fails. Do not do it now unless they asked; do it the same way when they ask, or as a routine if they say "
         "so.";
}

}  // namespace orbrand_engine::demonstration
