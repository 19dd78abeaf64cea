#pragma once
// A small strftime-style formatter for the patterns the catalogues hold. It exists because the
// C library's follows LC_TIME (month names would change language) and the tz library's has no
// "%-d".

#include <string>
#include <string_view>

#include "base/local_zone.hpp"

namespace base {

// Writes `time` by `pattern`: "%Y" (at least four digits), "%m", "%d", "%H", "%M", "%S" (two
// digits), the same with "-" after the "%" without the leading zero ("%-d", "%-m"), "%b" (the
// English month abbreviation, "Jan" to "Dec", in every language), "%a" (the English weekday
// abbreviation, "Mon" to "Sun", in every language), "%A" (the English weekday name, "Monday" to
// "Sunday", in every language) and "%%". Any other "%"
// sequence, and a lone "%" at the end, is copied as it stands.
std::string format_time(std::string_view pattern, const LocalTime& time);

}  // namespace base
