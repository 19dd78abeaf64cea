#include "zone.hpp"

#include <chrono>
#include <utility>

namespace tavik_core::orchestration::detail {
namespace {

constexpr std::int64_t seconds_per_day = 86400;

std::chrono::sys_seconds at(UnixSeconds t) { return std::chrono::sys_seconds(std::chrono::seconds(t)); }

base::LocalTime civil(LocalSeconds t) {
  using namespace std::chrono;
  const sys_seconds moment = at(t);
  const sys_days day = floor<days>(moment);
  const year_month_day date(day);
  const std::int64_t second = (moment - day).count();
  return {static_cast<std::int32_t>(date.year()),
          static_cast<std::uint32_t>(static_cast<unsigned>(date.month())),
          static_cast<std::uint32_t>(static_cast<unsigned>(date.day())),
          static_cast<std::uint32_t>(second / 3600),
          static_cast<std::uint32_t>(second / 60 % 60),
          static_cast<std::uint32_t>(second % 60)};
}

}  // namespace

Zone Zone::find(std::string_view name) {
  Zone zone;
  if (auto named = base::TimeZone::named(name)) zone.zone_ = std::move(*named);
  return zone;
}

LocalSeconds Zone::local(UnixSeconds t) const {
  if (zone_.is_utc()) return t;
  return t + zone_.offset_at(at(t)).count();
}

Placement Zone::place(LocalSeconds t) const {
  if (zone_.is_utc()) return {false, t, 0};
  if (auto instant = zone_.instant_of(civil(t))) return {false, instant->time_since_epoch().count(), 0};
  // Skipped: the wall clock passes from before t to after it at one instant. Offsets stay within
  // a day, so it reads before t a day and an hour earlier and after t as long after; halving
  // the span finds the jump.
  UnixSeconds before = t - seconds_per_day - 3600;
  UnixSeconds after = t + seconds_per_day + 3600;
  while (after - before > 1) {
    const UnixSeconds middle = before + (after - before) / 2;
    (local(middle) > t ? after : before) = middle;
  }
  return {true, after, local(after)};
}

}  // namespace tavik_core::orchestration::detail
