/*
 * Turns summaries, schedules and routines into sentences in the user's language. The wording comes
 * from the translation tables by key, and the code here chooses the key and fills in the values. A
 * routine's sentence is chosen by its condition and often wraps the schedule's own phrase, so
 * describe_routine_in builds on describe_schedule_in. Dates are shown in the machine's local time
 * zone.
 */
#include "orbrand_ipc/describe.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "base/local_zone.hpp"
#include "base/time_format.hpp"
#include "orbrand_i18n/lookup.hpp"

namespace orbrand_ipc {
namespace {

namespace orchestration = tavik_core::orchestration;
using orbrand_i18n::format;
using orbrand_i18n::lookup;

// The instant is moved to the zone's local time before formatting, so near midnight the date shown
// can differ from the UTC date.
std::string local_text(const base::TimeZone& zone, std::string_view pattern, const base::Instant& instant) {
  return base::format_time(pattern, zone.local_time(instant.to_sys_seconds()));
}

// Two decimals with a full stop in every language ("0.00", "12.50"), whatever the C locale says.
std::string dollars(double amount) {
  // The largest double has 309 digits before the point.
  char buffer[320];
  // With the sign, the point and two decimals the longest number takes 313 characters, so 320 is
  // enough. 12.5 becomes 12.50.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, amount, std::chars_format::fixed, 2);
  // to_chars adds no terminator, so the string is made from both ends of the written part.
  return error == std::errc{} ? std::string(buffer, end) : std::string("0.00");
}

// Days count from Monday as 0 to Sunday as 6, and the keys must keep that order.
std::string_view weekday_key(std::uint8_t weekday) {
  static constexpr std::string_view keys[] = {
      "daemon.weekday.monday", "daemon.weekday.tuesday",  "daemon.weekday.wednesday", "daemon.weekday.thursday",
      "daemon.weekday.friday", "daemon.weekday.saturday", "daemon.weekday.sunday"};
  // A weekday that cannot fire still gets a name.
  return weekday < 7 ? keys[weekday] : keys[0];
}

}  // namespace

// Builds a heading, one line for each thing that happened, and a closing cost line, joined by line
// feeds with none at the end.
std::string describe_summary(orbrand_i18n::Lang lang, const Summary& s) {
  // The period's end is exclusive: a period that ends at midnight names its last day.
  const base::Instant last = s.to.minus(std::chrono::seconds(1)).value_or(s.to);
  const base::TimeZone zone = base::local_zone();
  // A period from midnight on 1 March to midnight on 8 March reads 01.03 to 07.03, each with its
  // year. The date pattern is the same in all languages.
  std::string text = format(lang, "daemon.summary.heading",
                            {{"from", local_text(zone, "%d.%m.%Y", s.from)}, {"to", local_text(zone, "%d.%m.%Y", last)}});
  // The line feed goes in front of the piece, which is why the text does not end with one.
  const auto line = [&](std::string piece) {
    text += '\n';
    text += piece;
  };
  // The table's order is the order of the lines in the summary. A new count needs a row here and
  // its key in the translations.
  const struct {
    std::string_view key;
    std::uint32_t count;
  } counts[] = {
      {"daemon.summary.mails_read", s.mails_read},     {"daemon.summary.files_read", s.files_read},
      {"daemon.summary.files_done", s.files_done},     {"daemon.summary.documents", s.documents},
      {"daemon.summary.drafts", s.drafts},             {"daemon.summary.archived", s.archived},
      {"daemon.summary.sent", s.sent},                 {"daemon.summary.cases_opened", s.cases_opened},
      {"daemon.summary.cases_closed", s.cases_closed},
  };
  for (const auto& c : counts) {
    // A count of zero gives no line, so a quiet period shows little more than the heading and the
    // cost.
    if (c.count != 0) line(format(lang, c.key, {{"count", c.count}}));
  }
  // The three outcomes are shown only as parts of the decided total; with a total of zero the
  // whole line is left out.
  if (s.proposals_decided != 0) {
    line(format(lang, "daemon.summary.decided",
                {{"count", s.proposals_decided},
                 {"unchanged", s.approved_unchanged},
                 {"edited", s.approved_edited},
                 {"rejected", s.rejected}}));
  }
  if (s.warned != 0) {
    line(format(lang, "daemon.summary.warned", {{"count", s.warned}, {"rejected", s.warned_rejected}}));
  }
  // Written whatever the counts are, so even a period without runs states its cost.
  line(format(lang, "daemon.summary.cost", {{"runs", s.runs}, {"cost", dollars(s.cost_usd)}}));
  return text;
}

// Picks the phrase by the kind of schedule the variant holds. The cast hands std::visit the plain
// variant rather than the schedule type around it.
std::string describe_schedule_in(orbrand_i18n::Lang lang, const orchestration::Schedule& schedule) {
  return std::visit(
      [&](const auto& kind) -> std::string {
        using K = std::remove_cvref_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, orchestration::Once>) {
          // The date pattern is itself looked up by language, unlike the fixed one in the summary.
          const std::string date = local_text(base::local_zone(), lookup(lang, "daemon.schedule.date_format"), kind.at);
          return format(lang, "daemon.schedule.once", {{"date", date}});
        } else if constexpr (std::is_same_v<K, orchestration::Interval>) {
          // Sixty minutes has its own phrase and must be tested first, or it would read as 1
          // hours. After that 90 is shown as minutes, as it is not a whole number of hours, and
          // 120 as 2 hours.
          if (kind.minutes == 60) return lookup(lang, "daemon.schedule.hourly");
          if (kind.minutes % 60 != 0) return format(lang, "daemon.schedule.minutes", {{"minutes", kind.minutes}});
          return format(lang, "daemon.schedule.hours", {{"hours", kind.minutes / 60}});
        } else if constexpr (std::is_same_v<K, orchestration::Daily>) {
          return format(lang, "daemon.schedule.daily", {{"time", kind.time}});
        } else if constexpr (std::is_same_v<K, orchestration::Weekdays>) {
          return format(lang, "daemon.schedule.weekdays", {{"time", kind.time}});
        } else if constexpr (std::is_same_v<K, orchestration::Weekly>) {
          const std::string day = lookup(lang, weekday_key(kind.weekday));
          return format(lang, "daemon.schedule.weekly", {{"day", day}, {"time", kind.time}});
        } else if constexpr (std::is_same_v<K, orchestration::Cron>) {
          return format(lang, "daemon.schedule.cron", {{"expr", kind.expr}});
        } else {
          // A new kind of schedule stops the build here until it gets a branch of its own.
          static_assert(std::is_same_v<K, orchestration::On>);
          // The event describes itself without being given the language, so this text does not
          // follow lang.
          return kind.event.describe();
        }
      },
      static_cast<const orchestration::Schedule::Variant&>(schedule));
}

// Without a condition the schedule's phrase is the whole answer. With one, the condition picks the
// sentence, and bot_name is used only to name the bot whose run is waited for.
std::string describe_routine_in(orbrand_i18n::Lang lang, const Routine& routine, const BotNameResolver& bot_name) {
  if (!routine.condition) return describe_schedule_in(lang, routine.schedule);
  return std::visit(
      [&](const auto& condition) -> std::string {
        using C = std::remove_cvref_t<decltype(condition)>;
        // The run-finished and webhook sentences do not use the schedule's phrase.
        if constexpr (std::is_same_v<C, Condition::RunFinished>) {
          // Both a missing resolver and a bot it does not know lead to the sentence about another
          // bot, without a name.
          std::optional<std::string> name = bot_name ? bot_name(condition.bot) : std::nullopt;
          if (name) return format(lang, "daemon.schedule.after_bot", {{"name", *name}});
          return lookup(lang, "daemon.schedule.after_other_bot");
        } else if constexpr (std::is_same_v<C, Condition::Webhook>) {
          return lookup(lang, "daemon.schedule.webhook");
        } else {
          // The remaining conditions are checked on the schedule, so its phrase goes into their
          // sentences as the value when.
          const std::string when = describe_schedule_in(lang, routine.schedule);
          if constexpr (std::is_same_v<C, Condition::NewMail>) {
            return format(lang, "daemon.schedule.new_mail", {{"when", when}});
          } else if constexpr (std::is_same_v<C, Condition::NewFiles>) {
            return format(lang, "daemon.schedule.new_files", {{"when", when}, {"folder", condition.folder}});
          } else if constexpr (std::is_same_v<C, Condition::BeforeMeeting>) {
            return format(lang, "daemon.schedule.before_meeting", {{"when", when}, {"minutes", condition.minutes}});
          } else if constexpr (std::is_same_v<C, Condition::CaseChanged>) {
            return format(lang, "daemon.schedule.case_changed", {{"when", when}});
          } else {
            // As with the schedules, a new condition does not compile until it has its own
            // sentence.
            static_assert(std::is_same_v<C, Condition::CaseStalled>);
            return format(lang, "daemon.schedule.case_stalled", {{"when", when}, {"days", condition.days}});
          }
        }
      },
      static_cast<const Condition::Variant&>(*routine.condition));
}

std::string describe_routine(orbrand_i18n::Lang lang, const Routine& routine) {
  // The resolver knows no bots, so a routine that follows another bot's run gets the sentence
  // without a name. Callers that can look up names use describe_routine_in.
  return describe_routine_in(lang, routine, [](std::string_view) { return std::optional<std::string>(); });
}

}  // namespace orbrand_ipc
