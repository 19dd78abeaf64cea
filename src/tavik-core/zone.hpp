#pragma once
// The schedules' view of a time zone: base::TimeZone with times as plain second counts, and what
// becomes of a wall-clock time a clock change skips.

#include <cstdint>
#include <string_view>

#include "base/local_zone.hpp"

namespace tavik_core::orchestration::detail {

// Seconds since 1970-01-01 00:00 on the wall clock of some zone.
using LocalSeconds = std::int64_t;
// Seconds since the Unix epoch.
using UnixSeconds = std::int64_t;

// Where a wall-clock time falls in a zone.
struct Placement {
  bool skipped = false;
  // Its instant, the earlier one when the time occurs twice; for a skipped time, the instant the
  // clocks jumped over it.
  UnixSeconds instant = 0;
  // Skipped only: the first wall-clock second after the jump.
  LocalSeconds first_after_gap = 0;
};

class Zone {
 public:
  // Exact, case-sensitive name, aliases included; anything else is UTC.
  static Zone find(std::string_view name);

  LocalSeconds local(UnixSeconds t) const;
  Placement place(LocalSeconds t) const;

 private:
  base::TimeZone zone_;
};

}  // namespace tavik_core::orchestration::detail
