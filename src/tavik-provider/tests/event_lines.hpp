#pragma once
// One line per event, the same for every dialect's tests: the kind, then each member that is set,
// texts as JSON strings and free-form values as compact JSON, so a table of expected lines shows
// every difference. `TextDelta "Hel"`, `ToolUse t1 Bash {"command":"ls"}`,
// `TurnEnded duration=12 cost=0.5 error="busy" failed`.

#include <string>
#include <vector>

#include "tavik_provider/events.hpp"

namespace provider_test {

// A turn's duration is the agent's own figure for some dialects and a time the session measured
// for others; a measured one shows only as "timed", since it differs from run to run.
enum class Durations { shown, measured };

std::string describe(const tavik_provider::events::ProviderEvent& event, Durations durations = Durations::shown);
std::vector<std::string> describe(const std::vector<tavik_provider::events::ProviderEvent>& events,
                                  Durations durations = Durations::shown);

// Plan ids are random ("plan-" and 32 hexadecimal digits); they show as "plan-<uuid>".
bool is_plan_id(const std::string& id);

}  // namespace provider_test

// TEMPORARY: records "old\tnew" for the conversion of the expected lines.
namespace provider_test {
std::string record_pair(std::string old_line, const tavik_provider::events::ProviderEvent& event, Durations durations);
}
