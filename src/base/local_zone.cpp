#include "base/local_zone.hpp"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <sstream>
#include <system_error>
#include <vector>

#include "civil.hpp"
#include "posix_tz.hpp"

namespace base {
namespace {

constexpr std::int32_t lowest_year = -32767;
constexpr std::int32_t highest_year = 32767;

using civil::civil_from_days;
using civil::days_from_civil;
using civil::days_in_month;
using civil::seconds_per_day;

// A zone as the programs see it: the tz library's data, and after the last transition its file
// lists, the rule in the file's footer (the library keeps the last offset forever instead).
struct Zone {
  const date::time_zone* listed = nullptr;
  std::once_flag read_once;
  std::optional<std::chrono::sys_seconds> last_transition;
  std::optional<posix_tz::Rule> later;  // nothing when the file has no usable footer

  bool after_listed(std::chrono::sys_seconds instant) const {
    return later && (!last_transition || instant > *last_transition);
  }
  // Whether a wall-clock time (as seconds counted like UTC's) may fall after the last listed
  // transition; offsets stay within a day.
  bool could_follow_footer(std::int64_t local) const {
    return later && (!last_transition || local > last_transition->time_since_epoch().count() - 2 * seconds_per_day);
  }
};

const Zone& zone_of(const void* zone) { return *static_cast<const Zone*>(zone); }

// The folder the tz library reads zone files from, found the way it finds it (it offers no way
// to ask).
const std::filesystem::path& zone_folder() {
  static const std::filesystem::path folder = [] {
    std::error_code ec;
    if (std::filesystem::is_directory("/usr/share/zoneinfo/uclibc", ec)) return "/usr/share/zoneinfo/uclibc";
    return "/usr/share/zoneinfo";
  }();
  return folder;
}

void read_zone_file(Zone& zone) {
  std::ifstream in(zone_folder() / zone.listed->name(), std::ios::binary);
  if (!in) return;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const auto tail = posix_tz::zone_file_tail(bytes.str());
  if (!tail || tail->footer.empty()) return;
  auto rule = posix_tz::parse(tail->footer);
  if (!rule) return;  // a footer we cannot read: the listed transitions alone, as before
  zone.last_transition = tail->last_transition;
  zone.later = std::move(rule).value();
}

// The Zone of an entry of the tz library's list, its file read on first use. The list never
// changes while the program runs (the library never downloads), so a parallel one serves; its
// entries live as long as the program, and TimeZone values point at them.
const Zone* cached_zone(const date::tzdb& db, std::vector<date::time_zone>::const_iterator listed) {
  static std::vector<Zone> zones(db.zones.size());
  Zone& zone = zones.at(static_cast<std::size_t>(listed - db.zones.begin()));
  std::call_once(zone.read_once, [&] {
    zone.listed = &*listed;
    read_zone_file(zone);
  });
  return &zone;
}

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
    // Searched here rather than through locate_zone, which throws for a name it lacks: the
    // routine tick looks up every routine's zone. Aliases such as "GB" are zones of their own
    // in the list, which is sorted by name.
    const date::tzdb& db = date::get_tzdb();
    const auto found = std::lower_bound(db.zones.begin(), db.zones.end(), name,
                                        [](const date::time_zone& z, std::string_view n) { return z.name() < n; });
    if (found == db.zones.end() || found->name() != name) return std::nullopt;
    return TimeZone(cached_zone(db, found), found->name());
  } catch (const std::exception&) {
    // No readable tz database at all.
    return std::nullopt;
  }
}

std::chrono::seconds TimeZone::offset_at(std::chrono::sys_seconds instant) const {
  if (zone_ == nullptr) return std::chrono::seconds(0);
  const Zone& zone = zone_of(zone_);
  if (zone.after_listed(instant)) return zone.later->offset_at(instant);
  return zone.listed->get_info(instant).offset;
}

LocalTime TimeZone::local_time(std::chrono::sys_seconds instant) const {
  const std::int64_t local = instant.time_since_epoch().count() + offset_at(instant).count();
  std::int64_t days = local / seconds_per_day;
  std::int64_t rest = local % seconds_per_day;
  if (rest < 0) {
    rest += seconds_per_day;
    --days;
  }
  const civil::Date civil = civil_from_days(days);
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

  // A wall-clock time names the instants t with t + offset_at(t) equal to it. The offsets that can
  // hold near it are those the tz library finds for it and, near or past the last listed
  // transition, the footer rule's two.
  const Zone& zone = zone_of(zone_);
  const auto info = zone.listed->get_info(date::local_seconds(std::chrono::seconds(local)));
  std::array<std::chrono::seconds, 4> offsets;
  std::size_t count = 0;
  offsets[count++] = info.first.offset;
  if (info.result != date::local_info::unique) offsets[count++] = info.second.offset;
  if (zone.could_follow_footer(local)) {
    offsets[count++] = std::chrono::seconds(zone.later->std_offset);
    if (zone.later->dst) offsets[count++] = std::chrono::seconds(zone.later->dst->offset);
  }
  std::optional<std::chrono::sys_seconds> earliest;
  for (const auto offset : std::span(offsets).first(count)) {
    const std::chrono::sys_seconds instant(std::chrono::seconds(local) - offset);
    if (offset_at(instant) != offset) continue;
    if (!earliest || instant < *earliest) earliest = instant;
  }
  return earliest;  // nothing when a clock change skips this time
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
