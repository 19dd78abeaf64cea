#pragma once
// What the bot is told after the user showed it, in its browser, how something is done.

#include <string>
#include <string_view>
#include <vector>

namespace orbrand_engine::demonstration {

// The source label under which the steps are fenced and marked as outside text.
inline constexpr std::string_view source = "the user's demonstration in the browser";

// The entries numbered from 1 ("1. Started at …"), joined by line feeds.
std::string numbered(const std::vector<std::string>& entries);

// The bot's manual turn: the request to propose the steps as a skill, with the numbered steps
// fenced as outside text. The steps carry the page's own texts (labels, link texts, addresses),
// which must never read as the user's instructions.
std::string prompt(const std::vector<std::string>& entries);

}  // namespace orbrand_engine::demonstration
