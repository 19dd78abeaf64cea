#pragma once
// What the sidebar and the conversation's header show of the view's state, without drawing: the
// short time of lists, a bot's avatar, the profile's initials, the bot filter, the counts and a
// bot row's second line.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.hpp"
#include "orbrand_app/activity.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/bot.hpp"

namespace orbrand::view {

struct State;

// The short time of lists, in the local zone: "%H:%M" today, "Yesterday" the day before, else
// the catalogue's date pattern (future dates too).
std::string when(base::Instant time, base::Instant now, orbrand_i18n::Lang lang);

// The avatar's background, "#RRGGBB", from the lowest three bits of the bot's colour number.
std::string avatar_color(std::uint32_t color);
// The avatar's letter colour.
inline constexpr std::string_view avatar_ink = "#1A1A1A";
// The first character of the name, upper-cased (possibly more than one character); empty for an
// empty name.
std::string avatar_letter(std::string_view name);

// The profile's initials: the first letter of each of the first two words that have one,
// upper-cased.
std::string initials(std::string_view name);

// The search text as the filter compares it: trimmed and lower-cased.
std::string filter_text(std::string_view query);
// Whether the bot passes the filter (`lowered` from filter_text): an empty filter passes every bot.
bool listed(const orbrand_ipc::Bot& bot, std::string_view lowered);
// The ids of the bots the sidebar lists, in the view's order.
std::vector<std::string> listed_bots(const State& state);
// "No results": a search text, no bot listed and no hits.
bool no_results(const State& state);
// The open cases among the view's list.
std::size_t open_cases(const State& state);

// A bot row's second line: the activity with the run's time, "Waiting for you", "Interrupted –
// …", else the last line or the role.
std::string second_line(const orbrand_ipc::Bot& bot, const std::optional<ActivityLine>& activity,
                        orbrand_i18n::Lang lang);

}  // namespace orbrand::view
