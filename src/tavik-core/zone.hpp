#pragma once
// Time zones by exact name from the machine's zone database; a name it does not hold is UTC.
// Times cross this boundary as plain second counts so the date library stays in zone.cpp.

#include <cstdint>
#include <string_view>

namespace date {
class time_zone;
}

namespace tavik_core::orchestration::detail {

// Seconds since 1970-01-01 00:00 on the wall clock of some zone.
using LocalSeconds = std::int64_t;
// Seconds since the Unix epoch.
using UnixSeconds = std::int64_t;

// Where a wall-clock time falls in a zone.
struct Placement {
  enum class Kind { unique, repeated, skipped };
  Kind kind = Kind::unique;
  // unique: its instant; repeated: the earlier of its two instants; skipped: the instant the
  // clocks jumped over it.
  UnixSeconds instant = 0;
  // skipped only: the first wall-clock second after the jump.
  LocalSeconds first_after_gap = 0;
};

class Zone {
 public:
  // Exact, case-sensitive name, aliases included; anything else is UTC.
  static Zone find(std::string_view name);

  bool is_utc() const { return zone_ == nullptr; }
  LocalSeconds local(UnixSeconds t) const;
  Placement place(LocalSeconds t) const;

 private:
  const date::time_zone* zone_ = nullptr;  // nullptr: UTC
};

}  // namespace tavik_core::orchestration::detail
