#pragma once
// Time zones from the system's tz database, and the local zone that times shown to people use.
// The tz library stays inside local_zone.cpp: its header is heavy.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// A wall-clock date and time, without a zone. No leap seconds: `second` is 0 to 59.
struct LocalTime {
  std::int32_t year = 1970;
  std::uint32_t month = 1;   // 1 to 12
  std::uint32_t day = 1;     // 1 to the length of the month
  std::uint32_t hour = 0;    // 0 to 23
  std::uint32_t minute = 0;  // 0 to 59
  std::uint32_t second = 0;  // 0 to 59

  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// A zone of the system's tz database, or UTC. Cheap to copy; safe to share between threads.
class TimeZone {
 public:
  // UTC, named "UTC".
  TimeZone() = default;

  // The zone of exactly that name (case matters; aliases such as "GB" and "Etc/UTC" count);
  // nothing when the database has no such zone.
  static std::optional<TimeZone> named(std::string_view name);

  const std::string& name() const noexcept { return name_; }
  bool is_utc() const noexcept { return zone_ == nullptr; }

  // The zone's offset from UTC at an instant (positive east of Greenwich).
  std::chrono::seconds offset_at(std::chrono::sys_seconds instant) const;

  // The wall-clock time at an instant. Years -32767 to 32767 (far wider than any instant the
  // programs keep).
  LocalTime local_time(std::chrono::sys_seconds instant) const;

  // The instant of a wall-clock time. Nothing when a field is out of its range, when the year
  // is outside -32767 to 32767, or when a clock change skips that time; when the time occurs
  // twice, the earlier instant.
  std::optional<std::chrono::sys_seconds> instant_of(const LocalTime& time) const;

  friend bool operator==(const TimeZone& a, const TimeZone& b) noexcept { return a.name_ == b.name_; }

 private:
  TimeZone(const void* zone, std::string name) : zone_(zone), name_(std::move(name)) {}

  // The zone's rules, read once per zone and kept as long as the program runs; null for UTC.
  const void* zone_ = nullptr;
  std::string name_ = "UTC";
};

// The zone times are shown in, read afresh on every call: `TZ` when it names a zone (a leading
// ":" allowed), else the zone that /etc/localtime links to, else UTC.
TimeZone local_zone();

}  // namespace base
