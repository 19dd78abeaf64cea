#include "base/local_zone.hpp"

#include <date/tz.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace base {
namespace {

constexpr std::int64_t seconds_per_day = 86400;
constexpr std::int32_t lowest_year = -32767;
constexpr std::int32_t highest_year = 32767;

// Days since 1970-01-01 of a proleptic Gregorian date, on 64 bits so no year in range overflows.
std::int64_t days_from_civil(std::int64_t y, std::uint32_t m, std::uint32_t d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  std::uint32_t month;
  std::uint32_t day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

std::uint32_t days_in_month(std::int64_t y, std::uint32_t m) {
  static constexpr std::uint32_t lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : lengths[m - 1];
}

const date::time_zone* tz_of(const void* zone) { return static_cast<const date::time_zone*>(zone); }

// Where /etc/localtime points, as a zone name ("Europe/Oslo" for a link to
// /usr/share/zoneinfo/Europe/Oslo). The first link whose target lies under a zoneinfo folder
// names the zone, so a link to an alias such as "GB" keeps that name.
std::optional<std::string> localtime_link_name() {
  std::filesystem::path link = "/etc/localtime";
  for (int hop = 0; hop < 8; ++hop) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(link, ec)) return std::nullopt;
    std::filesystem::path target = std::filesystem::read_symlink(link, ec);
    if (ec) return std::nullopt;
    const std::string text = target.string();
    constexpr std::string_view marker = "zoneinfo/";
    if (auto at = text.rfind(marker); at != std::string::npos) {
      std::string name = text.substr(at + marker.size());
      if (name.starts_with("posix/")) name.erase(0, 6);
      return name;
    }
    link = target.is_absolute() ? target : link.parent_path() / target;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TimeZone> TimeZone::named(std::string_view name) {
  if (name.empty()) return std::nullopt;
  try {
    const date::time_zone* zone = date::locate_zone(name);
    return TimeZone(zone, std::string(zone->name()));
  } catch (const std::exception&) {
    // An unknown name, or no readable tz database at all.
    return std::nullopt;
  }
}

std::chrono::seconds TimeZone::offset_at(std::chrono::sys_seconds instant) const {
  if (zone_ == nullptr) return std::chrono::seconds(0);
  return tz_of(zone_)->get_info(instant).offset;
}

LocalTime TimeZone::local_time(std::chrono::sys_seconds instant) const {
  const std::int64_t local = instant.time_since_epoch().count() + offset_at(instant).count();
  std::int64_t days = local / seconds_per_day;
  std::int64_t rest = local % seconds_per_day;
  if (rest < 0) {
    rest += seconds_per_day;
    --days;
  }
  const Civil civil = civil_from_days(days);
  return LocalTime{static_cast<std::int32_t>(civil.year), civil.month, civil.day,
                   static_cast<std::uint32_t>(rest / 3600), static_cast<std::uint32_t>(rest / 60 % 60),
                   static_cast<std::uint32_t>(rest % 60)};
}

std::optional<std::chrono::sys_seconds> TimeZone::instant_of(const LocalTime& time) const {
  if (time.year < lowest_year || time.year > highest_year) return std::nullopt;
  if (time.month < 1 || time.month > 12) return std::nullopt;
  if (time.day < 1 || time.day > days_in_month(time.year, time.month)) return std::nullopt;
  if (time.hour > 23 || time.minute > 59 || time.second > 59) return std::nullopt;

  const std::int64_t local = days_from_civil(time.year, time.month, time.day) * seconds_per_day +
                             time.hour * 3600 + time.minute * 60 + time.second;
  if (zone_ == nullptr) return std::chrono::sys_seconds(std::chrono::seconds(local));

  const auto info = tz_of(zone_)->get_info(date::local_seconds(std::chrono::seconds(local)));
  switch (info.result) {
    case date::local_info::unique:
      return std::chrono::sys_seconds(std::chrono::seconds(local) - info.first.offset);
    case date::local_info::ambiguous:
      // Before the change the clock shows the time first; that offset is the larger one.
      return std::chrono::sys_seconds(std::chrono::seconds(local) -
                                      std::max(info.first.offset, info.second.offset));
    case date::local_info::nonexistent:
    default:
      return std::nullopt;
  }
}

TimeZone local_zone() {
  if (const char* tz = std::getenv("TZ")) {
    std::string_view name = tz;
    if (name.starts_with(':')) name.remove_prefix(1);
    if (auto zone = TimeZone::named(name)) return *zone;
  }
  if (auto name = localtime_link_name()) {
    if (auto zone = TimeZone::named(*name)) return *zone;
  }
  try {
    // The tz library's own search: /etc/timezone and the like, for a copied /etc/localtime.
    if (auto zone = TimeZone::named(date::current_zone()->name())) return *zone;
  } catch (const std::exception&) {
  }
  return TimeZone();
}

}  // namespace base
