#include "zone.hpp"

#include <date/tz.h>

#include <algorithm>
#include <exception>
#include <string>

namespace tavik_core::orchestration::detail {

Zone Zone::find(std::string_view name) {
  Zone zone;
  if (name.empty()) return zone;
  try {
    // The database is read once per process, on first use; a missing or unreadable one
    // leaves every zone as UTC. Read from the machine's files, aliases such as "GB" are zones
    // of their own, kept sorted by name. Searched here rather than through locate_zone, which
    // throws for a name it lacks: that costs microseconds on every routine tick.
    const auto& zones = date::get_tzdb().zones;
    auto found = std::lower_bound(zones.begin(), zones.end(), name,
                                  [](const date::time_zone& z, std::string_view n) { return z.name() < n; });
    if (found != zones.end() && found->name() == name) zone.zone_ = &*found;
  } catch (const std::exception&) {
    zone.zone_ = nullptr;
  }
  return zone;
}

LocalSeconds Zone::local(UnixSeconds t) const {
  if (zone_ == nullptr) return t;
  try {
    auto info = zone_->get_info(date::sys_seconds(std::chrono::seconds(t)));
    return t + info.offset.count();
  } catch (const std::exception&) {
    return t;
  }
}

Placement Zone::place(LocalSeconds t) const {
  if (zone_ == nullptr) return {Placement::Kind::unique, t, 0};
  try {
    auto info = zone_->get_info(date::local_seconds(std::chrono::seconds(t)));
    switch (info.result) {
      case date::local_info::unique:
        return {Placement::Kind::unique, t - info.first.offset.count(), 0};
      case date::local_info::ambiguous:
        return {Placement::Kind::repeated, t - info.first.offset.count(), 0};
      case date::local_info::nonexistent: {
        UnixSeconds jump = info.second.begin.time_since_epoch().count();
        return {Placement::Kind::skipped, jump, jump + info.second.offset.count()};
      }
    }
  } catch (const std::exception&) {
  }
  return {Placement::Kind::unique, t, 0};
}

}  // namespace tavik_core::orchestration::detail
