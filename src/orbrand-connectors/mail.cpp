// The mail list filters, the text of a calendar event for agents, and the reading of a fetched
// attachment: shared by every mail connector so that all of them answer alike.

#include "orbrand_connectors/mail.hpp"

#include <cctype>
#include <chrono>
#include <cstdint>

#include "base/json_nlohmann.hpp"
#include "base/local_zone.hpp"
#include "base/time_format.hpp"
#include "base/characters.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/attachment.hpp"
#include "orbrand_connectors/connector.hpp"

namespace orbrand_connectors {

namespace {

// A whole number of 1 to `most` ASCII digits.
std::optional<int> digits(std::string_view text, std::size_t most) {
  // The length limit comes before the loop so that the sum cannot overflow: with at most 4 digits
  // it stays at 9999 or below. A sign or a space is not a digit, so "-5" and " 5" give nothing.
  if (text.empty() || text.size() > most) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A day written year-month-day: "2025-03-01" (the month and day may lack their leading zero).
std::optional<std::chrono::year_month_day> read_day(std::string_view text) {
  // Splits at the first two dashes, so "2025-3-1" reads as 2025, 3 and 1. A further dash lands in
  // the day part and fails there: "2025-03-01-02" leaves "01-02", which is longer than 2.
  const auto first = text.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto year = digits(text.substr(0, first), 4);
  const auto month = digits(text.substr(first + 1, second - first - 1), 2);
  const auto day = digits(text.substr(second + 1), 2);
  if (!year || !month || !day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // `digits` checks only the shape; this turns away days that are not in the calendar, such as
  // 2025-02-30 or month 13.
  if (!date.ok()) return std::nullopt;
  return date;
}

std::string lower(std::string_view text) {
  // A text that cannot be lowered is used as it stands, so the search still runs but tells upper
  // from lower case there.
  auto lowered = base::utf8::lower_case(text);
  return lowered ? std::move(lowered).value() : std::string(text);
}

std::string local_text(base::Instant instant) {
  const auto local = base::local_zone().local_time(instant.to_sys_seconds());
  return base::format_time("%A %Y-%m-%d %H:%M", local);
}

}  // namespace

// `from_args` looks for these same property names, except `max`, which it does not read; a renamed
// property has to change in both places.
base::json::Value MailSearch::schema(std::string_view query_description) {
  nlohmann::ordered_json properties = nlohmann::ordered_json::object();
  properties["query"] = {{"type", "string"}, {"description", std::string(query_description)}};
  properties["since"] = {{"type", "string"}, {"description", "Only mail that came on or after this day, YYYY-MM-DD"}};
  properties["before"] = {{"type", "string"}, {"description", "Only mail that came before this day, YYYY-MM-DD"}};
  properties["include_archive"] = {{"type", "boolean"}, {"description", "Look in the archive too, not only the inbox"}};
  properties["only_with_attachments"] = {{"type", "boolean"}, {"description", "Only mail with attachments"}};
  properties["max"] = {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}};
  return base::json::from_raw(std::move(properties));
}

// Absent, blank or wrongly typed arguments count as not given, and arguments that are no object
// give a search without filters. Only an unreadable day is an error, because dropping it would
// silently widen the search.
base::Result<MailSearch> MailSearch::from_args(const base::json::Value& args) {
  MailSearch search;
  const auto& json = base::json::raw(args);
  if (!json.is_object()) return search;
  const auto text_of = [&json](std::string_view name) -> std::optional<std::string_view> {
    const auto found = json.find(name);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    const std::string_view trimmed = base::utf8::trim_white_space(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  };
  if (const auto query = text_of("query")) search.query = std::string(*query);
  for (const auto& [name, day] : {std::pair{"since", &search.since}, std::pair{"before", &search.before}}) {
    const auto text = text_of(name);
    if (!text) continue;
    *day = read_day(*text);
    if (!*day) {
      return base::fail("`" + std::string(name) + "` is a day as YYYY-MM-DD, not «" + std::string(*text) + "»");
    }
  }
  // Only a JSON true counts; the string "true" or the number 1 reads as false.
  const auto yes = [&json](std::string_view name) {
    const auto found = json.find(name);
    return found != json.end() && found->is_boolean() && found->get<bool>();
  };
  search.include_archive = yes("include_archive");
  search.only_with_attachments = yes("only_with_attachments");
  return search;
}

// Judges the days and the words alone; `include_archive` and `only_with_attachments` are not
// looked at here.
bool MailSearch::matches(std::string_view subject, std::string_view sender, base::Instant received) const {
  if (since || before) {
    // A mail's day is its date in the local zone: one received at 23:30 UTC on 2025-02-28 belongs
    // to 2025-03-01 in a zone one hour ahead. `since` includes its day and `before` leaves its day
    // out, so 2025-03-01 and 2025-03-02 together select a single day.
    const auto local = base::local_zone().local_time(received.to_sys_seconds());
    const std::chrono::year_month_day day{std::chrono::year(local.year), std::chrono::month(local.month),
                                          std::chrono::day(local.day)};
    if (since && day < *since) return false;
    if (before && day >= *before) return false;
  }
  if (!query) return true;
  std::string text(subject);
  // The space keeps the subject's end and the sender's start from forming a match across the seam.
  text += ' ';
  text += sender;
  const std::string haystack = lower(text);
  const std::string wanted = lower(*query);
  // Each word may occur anywhere, in any order and inside a longer word: "anna inv" matches the
  // subject "Invoice" from "Anna".
  for (const auto word : base::split_white_space(wanted)) {
    if (haystack.find(word) == std::string::npos) return false;
  }
  return true;
}

// The attendees line stays even when nobody is listed, while location and notes appear only when
// they hold something.
std::string Meeting::describe() const {
  std::string out = "Subject: " + subject;
  out += "\nStart: " + local_text(start);
  out += "\nEnd: " + local_text(end);
  out += "\nOrganizer: " + organizer;
  out += "\nAttendees: ";
  for (std::size_t i = 0; i < attendees.size(); ++i) {
    if (i > 0) out += ", ";
    out += attendees[i];
  }
  if (!location.empty()) out += "\nLocation: " + location;
  const std::string_view trimmed = base::utf8::trim_white_space(notes);
  if (!trimmed.empty()) {
    out += "\n\n";
    out += trimmed;
  }
  return out;
}

std::string Attachment::heading(std::string_view name) const {
  return "From: " + from + "\nAttachment: " + std::string(name) + "\n\n";
}

base::Result<Outcome> Attachment::read(std::string_view name, std::string_view source) const {
  // A view of the stored bytes, not a copy.
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  return attachment::read(name, bytes, heading(name), std::string(source));
}

}  // namespace orbrand_connectors
