// The sidebar's texts and counts.

#include "orbrand_app/sidebar.hpp"

#include <array>

#include "base/letters.hpp"
#include "base/local_zone.hpp"
#include "base/time_format.hpp"
#include "base/utf8.hpp"
#include "orbrand_app/view.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand::view {
namespace {

// Days since 1970-01-01 of a calendar date.
std::int64_t day_number(const base::LocalTime& time) {
  // The time of day is left out, so the difference of two results counts calendar days: 23:50 and
  // 00:10 the next day are 1 apart, though only twenty minutes passed. A date that cannot be
  // converted counts as day 0.
  const auto midnight = base::Instant::from_civil({time.year, time.month, time.day, 0, 0, 0, 0});
  return midnight ? midnight->unix_seconds() / 86400 : 0;
}

std::chrono::sys_seconds sys_seconds(base::Instant instant) {
  return std::chrono::sys_seconds(std::chrono::seconds(instant.unix_seconds()));
}

std::string upper(std::string_view text) {
  auto mapped = base::utf8::upper_case(text);
  // Text that cannot be mapped is used unchanged, so a name is never lost over its letter case.
  return mapped.ok() ? std::move(mapped).value() : std::string(text);
}

std::string lower(std::string_view text) {
  auto mapped = base::utf8::lower_case(text);
  return mapped.ok() ? std::move(mapped).value() : std::string(text);
}

}  // namespace

// Both times are put in the local zone before the days are compared, so "yesterday" follows the
// user's midnight. A time on a later day than `now` gives a negative difference and is shown as a
// date.
std::string when(base::Instant time, base::Instant now, orbrand_i18n::Lang lang) {
  const base::TimeZone zone = base::local_zone();
  const base::LocalTime local = zone.local_time(sys_seconds(time));
  const base::LocalTime today = zone.local_time(sys_seconds(now));
  const std::int64_t days = day_number(today) - day_number(local);
  if (days == 0) return base::format_time("%H:%M", local);
  if (days == 1) return orbrand_i18n::lookup(lang, "app.time.yesterday");
  return base::format_time(orbrand_i18n::lookup(lang, "app.time.date"), local);
}

std::string avatar_color(std::uint32_t color) {
  static constexpr std::array<std::string_view, 8> colors{"#4FB8A5", "#F0A33A", "#6B6CF6", "#8F62F2",
                                                          "#3B82F6", "#F06A3A", "#E0559B", "#5FA83C"};
  // Any number finds a color by wrapping round: 10 gives index 2. The divisor has to match the
  // size of the array.
  return std::string(colors[color % 8]);
}

std::string avatar_letter(std::string_view name) {
  if (name.empty()) return {};
  std::size_t end = 0;
  // `decode` moves `end` past the first character, so a letter of several bytes is cut out whole.
  // Unlike in `initials`, it need not be a letter: "3D" gives "3".
  base::utf8::decode(name, end);
  return upper(name.substr(0, end));
}

// Takes the first alphabetic character of each word until two are found: "(night) mail bot" gives
// "NM". A word without letters is passed over and does not count, so "42 mail" gives "M".
std::string initials(std::string_view name) {
  std::string out;
  int words = 0;
  bool in_word = false;
  bool word_done = false;  // this word gave its letter (or cannot any more)
  for (std::size_t at = 0; at < name.size() && words < 2;) {
    const std::size_t start = at;
    // The loop has no other step: it relies on `decode` moving `at` forward.
    const auto cp = base::utf8::decode(name, at);
    if (cp && base::utf8::is_white_space(*cp)) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      in_word = true;
      word_done = false;
    }
    if (word_done || !cp || !base::utf8::is_alphabetic(*cp)) continue;
    out += upper(name.substr(start, at - start));
    word_done = true;
    ++words;
  }
  return out;
}

std::string filter_text(std::string_view query) { return lower(base::utf8::trim_white_space(query)); }

// `lowered` must come from `filter_text`, since only the bot's name and role are lowered here. An
// empty filter lists every bot.
bool listed(const orbrand_ipc::Bot& bot, std::string_view lowered) {
  if (lowered.empty()) return true;
  return lower(bot.name).find(lowered) != std::string::npos || lower(bot.role).find(lowered) != std::string::npos;
}

std::vector<std::string> listed_bots(const State& state) {
  const std::string lowered = filter_text(state.search_query);
  std::vector<std::string> ids;
  ids.reserve(state.bots.size());
  for (const auto& bot : state.bots) {
    if (listed(bot, lowered)) ids.push_back(bot.id);
  }
  return ids;
}

bool no_results(const State& state) {
  // The raw query is tested here. One of only spaces gets past this but trims to an empty filter,
  // which any bot matches, so the answer is true only without bots.
  if (state.search_query.empty() || !state.search_hits.empty()) return false;
  const std::string lowered = filter_text(state.search_query);
  for (const auto& bot : state.bots) {
    if (listed(bot, lowered)) return false;
  }
  return true;
}

std::size_t open_cases(const State& state) {
  std::size_t open = 0;
  for (const auto& found : state.cases) {
    if (found.status == orbrand_ipc::CaseStatus::Open) ++open;
  }
  return open;
}

std::string second_line(const orbrand_ipc::Bot& bot, const std::optional<ActivityLine>& activity,
                        orbrand_i18n::Lang lang) {
  // A running activity goes before the status, even for a waiting or interrupted bot.
  if (activity) return activity->text + " · " + elapsed_text(activity->elapsed);
  switch (bot.status) {
    case orbrand_ipc::BotStatus::Waiting: return orbrand_i18n::lookup(lang, "app.status.waiting");
    case orbrand_ipc::BotStatus::Interrupted: return orbrand_i18n::lookup(lang, "app.status.interrupted");
    // The role stands in only when there is no last line at all; an empty one is still used.
    default: return bot.last_line ? *bot.last_line : bot.role;
  }
}

}  // namespace orbrand::view
