#pragma once
// The helpers that making routines shares with the readers of model-written routines: a
// schedule out of a tool's or a model's JSON, and the machine's own time zone.

#include <string>

#include "base/json_value.hpp"
#include "base/result.hpp"
#include "tavik_core/orchestration/schedule.hpp"

namespace orbrand_engine::routines {

// The name of the machine's time zone ("Europe/Oslo"); "UTC" when it cannot be read.
std::string local_tz();

// The schedule in the `schedule` member of a tool's arguments. A clock schedule (daily,
// weekdays, weekly, cron) given without `tz` runs in the machine's zone; a `tz` given as ""
// stays as it is. The errors are meant for the model that wrote the arguments: "missing
// `schedule`", "`schedule` is not valid: " and the reader's message, the schedule's own
// objection, or the refusal of an event schedule.
base::Result<tavik_core::orchestration::Schedule> schedule_from(const base::json::Value& arguments);

}  // namespace orbrand_engine::routines
