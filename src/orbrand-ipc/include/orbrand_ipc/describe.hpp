#pragma once
// Summaries, routines and schedules as short texts for people, in the language the caller
// passes (normally orbrand_i18n::CURRENT). Times are shown in the machine's local time zone;
// the zone of a daily, weekly or cron schedule is never shown. None of these fails.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/routine.hpp"
#include "orbrand_ipc/summary.hpp"
#include "tavik_core/orchestration/schedule.hpp"

namespace orbrand_ipc {

// Gives a bot's name for its id, or nothing when there is no such bot.
using BotNameResolver = std::function<std::optional<std::string>(std::string_view bot)>;

// The heading, one line per count that is not zero, and the cost line, joined by line feeds.
std::string describe_summary(orbrand_i18n::Lang lang, const Summary& summary);

// When the schedule runs, as a phrase ("every Wednesday at 08:00"). An event schedule reads in
// English in every language.
std::string describe_schedule_in(orbrand_i18n::Lang lang, const tavik_core::orchestration::Schedule& schedule);

// When the routine runs: its schedule's phrase combined with its condition. A run-finished
// condition names the other bot through `bot_name`.
std::string describe_routine_in(orbrand_i18n::Lang lang, const Routine& routine, const BotNameResolver& bot_name);

// The same with a resolver that never knows a name.
std::string describe_routine(orbrand_i18n::Lang lang, const Routine& routine);

}  // namespace orbrand_ipc
