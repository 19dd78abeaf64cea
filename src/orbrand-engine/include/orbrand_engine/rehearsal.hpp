#pragma once
// The report a rehearsed run (or a skill test) leaves in its bot's thread: what the run would
// have done, the highest action class first.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/action.hpp"

namespace orbrand_engine::rehearsal {

// The proposals a report lists by title; the rest are counted.
inline constexpr std::size_t listed = 12;

// Whether the run is one to report: its bot is in rehearsal, or it is a skill test.
bool reported(bool rehearsal, const std::string* trigger);

// The report's text for the run's rehearsed proposals, given oldest first.
std::string report(const std::vector<orbrand_ipc::Action>& simulated, orbrand_i18n::Lang lang);

}  // namespace orbrand_engine::rehearsal
