#pragma once
// The bounds of a calendar month in the local time zone, for monthly summaries.

#include <cstdint>
#include <optional>
#include <utility>

#include "base/instant.hpp"
#include "base/local_zone.hpp"

namespace orbrand_ipc {

// Local midnight on the first day of the month and on the first day of the next one (December
// ends at 1 January of the next year), as UTC instants, in the zone of base::local_zone().
// Nothing when the month is outside 1 to 12, when a bound lies outside the instants' range, or
// when a clock change skips a bound's midnight; a midnight that occurs twice gives the earlier
// instant.
std::optional<std::pair<base::Instant, base::Instant>> month_period(std::int32_t year, std::uint32_t month);

// The same in a given zone.
std::optional<std::pair<base::Instant, base::Instant>> month_period(const base::TimeZone& zone, std::int32_t year,
                                                                    std::uint32_t month);

}  // namespace orbrand_ipc
