// Schedules read from what a model wrote, and the machine's time zone.

#include "orbrand_engine/routines.hpp"

#include <string_view>
#include <variant>

#include "base/json_nlohmann.hpp"
#include "base/local_zone.hpp"

namespace orbrand_engine::routines {

namespace orchestration = tavik_core::orchestration;

std::string local_tz() {
  std::string name = base::local_zone().name();
  return name.empty() ? std::string("UTC") : name;
}

base::Result<orchestration::Schedule> schedule_from(const base::json::Value& arguments) {
  const auto& args = base::json::raw(arguments);
  if (!args.is_object() || !args.contains("schedule")) return base::fail("missing `schedule`");
  auto given = args.at("schedule");
  if (given.is_object()) {
    const auto kind = given.find("kind");
    if (kind != given.end() && kind->is_string() && !given.contains("tz")) {
      const auto& name = kind->get_ref<const std::string&>();
      if (name == "daily" || name == "weekdays" || name == "weekly" || name == "cron") given["tz"] = local_tz();
    }
  }
  auto read = base::json::read_json<orchestration::Schedule>(given);
  if (!read) return base::fail("`schedule` is not valid: " + read.error().to_string());
  auto schedule = std::move(read).value();
  if (auto valid = schedule.validate(); !valid) return base::fail(valid.error().to_string());
  if (std::holds_alternative<orchestration::On>(schedule))
    return base::fail(
        "`schedule` must be a time: once, interval, daily, weekdays, weekly or cron. For new mail or a webhook, use "
        "`only_when`.");
  return schedule;
}

}  // namespace orbrand_engine::routines
