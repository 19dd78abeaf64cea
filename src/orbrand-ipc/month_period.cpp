#include "orbrand_ipc/month_period.hpp"

namespace orbrand_ipc {
namespace {

std::optional<base::Instant> local_midnight(const base::TimeZone& zone, std::int64_t year, std::uint32_t month) {
  // Instants reach from year 0 to 9999; a midnight further out in the calendar cannot fall
  // inside them whatever the zone's offset, and the wider year would not fit the wall clock.
  if (year < -1 || year > 10000) return std::nullopt;
  auto instant = zone.instant_of(base::LocalTime{static_cast<std::int32_t>(year), month, 1, 0, 0, 0});
  if (!instant) return std::nullopt;
  return base::Instant::from_sys_seconds(*instant);
}

}  // namespace

std::optional<std::pair<base::Instant, base::Instant>> month_period(const base::TimeZone& zone, std::int32_t year,
                                                                    std::uint32_t month) {
  if (month < 1 || month > 12) return std::nullopt;
  auto start = local_midnight(zone, year, month);
  auto end = month == 12 ? local_midnight(zone, std::int64_t{year} + 1, 1) : local_midnight(zone, year, month + 1);
  if (!start || !end) return std::nullopt;
  return std::pair{*start, *end};
}

std::optional<std::pair<base::Instant, base::Instant>> month_period(std::int32_t year, std::uint32_t month) {
  return month_period(base::local_zone(), year, month);
}

}  // namespace orbrand_ipc
