// The calendar tools: reading a bot's times and meetings, listing and booking through the first
// mail connector with a calendar, and the booking's card with the meetings it overlaps.

#include "orbrand_engine/calendar.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/local_zone.hpp"
#include "base/time_format.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_engine/mail_questions.hpp"
#include "tool_support.hpp"

namespace orbrand_engine::calendar {

using namespace tool_support;
using orbrand_connectors::ActionClass;
using orbrand_connectors::Meeting;

namespace {

constexpr std::string_view book_description =
    "Put a meeting in your calendar. With attendees it sends them invitations in the user's name, so it waits for "
    "the user's approval like mail; without, it is done at once. Times are the user's local time.";
constexpr std::string_view list_description =
    "The meetings in your calendar (the mailbox you are connected to) from now and the next `days` days: subject, "
    "time, organizer, attendees, place and the invitation's text.";
constexpr std::string_view not_connected = "you are not connected to a mailbox with a calendar";

// Also applies when `minutes` is present but is not an integer that fits 64 bits: the text "45"
// gives 30 minutes.
constexpr std::int64_t default_minutes = 30;
// The refusals in meeting() spell out 5 and 1440, so a change to either limit has to be made there
// too.
constexpr std::int64_t shortest_minutes = 5;
constexpr std::int64_t longest_minutes = 1440;
// The schema text of calendar_list names this limit as well.
constexpr std::int64_t most_days = 14;

// Reads `count` digits at `at` into `out`; false when any is not a digit.
bool digits(std::string_view text, std::size_t at, std::size_t count, std::uint32_t& out) {
  // Lets a caller ask past the end of the text and get false instead of an invalid read.
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + static_cast<std::uint32_t>(text[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD HH:MM" or "YYYY-MM-DDTHH:MM", each optionally with ":SS"; the whole text.
std::optional<base::LocalTime> naive(std::string_view text) {
  // The two accepted lengths are those without and with seconds. The fixed positions read below
  // are inside the text just because of this check.
  if (text.size() != 16 && text.size() != 19) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') || text[13] != ':')
    return std::nullopt;
  std::uint32_t year = 0;
  base::LocalTime local;
  // Checks for digits, not for ranges: a month 13 passes here and goes on to the zone conversion
  // in time().
  if (!digits(text, 0, 4, year) || !digits(text, 5, 2, local.month) || !digits(text, 8, 2, local.day) ||
      !digits(text, 11, 2, local.hour) || !digits(text, 14, 2, local.minute))
    return std::nullopt;
  // Without seconds in the text, LocalTime's own default for them stays.
  if (text.size() == 19 && (text[16] != ':' || !digits(text, 17, 2, local.second))) return std::nullopt;
  local.year = static_cast<std::int32_t>(year);
  return local;
}

// An RFC 3339 time carries seconds; "2026-10-20T10:00+02:00" is neither that nor a naive form.
bool has_offset(std::string_view text) {
  // The shortest form with an offset, "2026-10-20T10:00:00Z", has 20 characters; the longest naive
  // form has 19.
  if (text.size() < 20) return false;
  const char last = text.back();
  // An offset like "+02:00" takes six characters, so its sign stands sixth from the end. This
  // merely picks the reader; parse_rfc3339 decides whether the text is valid.
  return last == 'Z' || last == 'z' || text[text.size() - 6] == '+' || text[text.size() - 6] == '-';
}

// A JSON integer that fits a signed 64-bit number.
std::optional<std::int64_t> signed_integer(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // The JSON library keeps non-negative integers it has parsed as unsigned, so values from 2^63 up
  // can occur and would not fit the signed result.
  if (value->is_number_unsigned()) {
    const auto big = value->get<std::uint64_t>();
    if (big > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(big);
  }
  return value->get<std::int64_t>();
}

std::int64_t days_of(const base::json::Value& args) {
  const Json* days = member(args, "days");
  // A missing value, a text or a fraction counts as one day.
  if (days == nullptr || !days->is_number_integer()) return 1;
  if (days->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(days->get<std::uint64_t>(), most_days));
  return std::clamp<std::int64_t>(days->get<std::int64_t>(), 1, most_days);
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string title_of(const base::Result<Meeting>& meeting) {
  // A card needs a title even when the arguments cannot be read, so the error is turned into a
  // general one.
  if (!meeting) return lookup("daemon.calendar.book_unclear");
  const std::string day = local(meeting->start, "%d.%m.");
  const std::string at = local(meeting->start, "%H:%M");
  return format("daemon.calendar.book", {{"subject", meeting->subject}, {"day", day}, {"time", at}});
}

}  // namespace

// A text with an offset names a moment by itself; one without is read as wall time in the
// computer's zone. So "2026-10-20 10:00" depends on that zone, and "2026-10-20T10:00:00Z" does
// not.
base::Result<base::Instant> time(std::string_view given) {
  const std::string_view text = base::utf8::trim_white_space(given);
  // One message serves all failures, from a wrong shape to a moment out of range, and shows the
  // form to use.
  auto refused = [&] { return base::fail("«" + std::string(text) + "» is not a time: write it as 2026-10-20 10:00"); };
  if (has_offset(text)) {
    auto read = base::Instant::parse_rfc3339(text);
    if (read) return read;
    return refused();
  }
  const auto wall = naive(text);
  if (!wall) return refused();
  const auto instant = base::local_zone().instant_of(*wall);
  if (!instant) return refused();
  const auto made = base::Instant::from_sys_seconds(*instant);
  if (!made) return refused();
  return *made;
}

std::string local(base::Instant instant, std::string_view format) {
  return base::format_time(format, base::local_zone().local_time(instant.to_sys_seconds()));
}

// Turns a tool's arguments into a checked meeting. Booking, card and title all go through here, so
// they agree on what is valid and on the cleaned values.
base::Result<Meeting> meeting(const base::json::Value& args) {
  Meeting out;
  const auto start_text = TRY(orbrand_connectors::arg_str(args, "start"));
  out.start = TRY(time(start_text));
  // When an end is given, `minutes` is not looked at, not even to check its range.
  if (const auto end_text = string_member(args, "end")) {
    out.end = TRY(time(*end_text));
  } else {
    const std::int64_t minutes = signed_integer(member(args, "minutes")).value_or(default_minutes);
    if (minutes < shortest_minutes || minutes > longest_minutes) return base::fail("minutes is from 5 to 1440");
    // Adding the length can still fail for a start close to the last time an Instant can hold.
    const auto end = out.start.plus_seconds(minutes * 60);
    if (!end) return base::fail("minutes is from 5 to 1440");
    out.end = *end;
  }
  // Refuses an end equal to the start too. With `minutes` it cannot fail, since the length is at
  // least five minutes.
  if (!(out.start < out.end)) return base::fail("the meeting ends before it starts");
  for (const auto& given : orbrand_connectors::arg_list(args, "attendees")) {
    auto lowered = base::utf8::lower_case(base::utf8::trim_white_space(given));
    if (!lowered) return std::move(lowered).error();
    std::string attendee = std::move(lowered).value();
    // Blank entries are skipped and are not an error.
    if (attendee.empty()) continue;
    // Each entry must be one bare address: the comma, the space and the angle brackets rule out
    // several addresses in one text and forms with a display name.
    if (attendee.find('@') == std::string::npos || attendee.find_first_of(",<> ") != std::string::npos)
      return base::fail("«" + attendee + "» is not an address");
    out.attendees.push_back(std::move(attendee));
  }
  const auto subject = TRY(orbrand_connectors::arg_str(args, "subject"));
  out.subject = std::string(base::utf8::trim_white_space(subject));
  out.location = trimmed_member(args, "location");
  out.notes = trimmed_member(args, "notes");
  return out;
}

std::string Calendar::label() const { return lookup("daemon.connector.calendar"); }

std::vector<orbrand_connectors::ToolSpec> Calendar::tools() const {
  Json attendees = property("array", {{"items", property("string")}});
  return {
      tool("calendar_book", std::string(book_description),
           object_schema({{"subject", property("string")},
                          {"start", property("string", {{"description", "e.g. 2026-10-20 10:00"}})},
                          {"minutes", property("integer", {{"description", "How long, 30 by default"}})},
                          {"end", property("string", {{"description", "Instead of minutes"}})},
                          {"attendees", std::move(attendees)},
                          {"location", property("string")},
                          {"notes", property("string", {{"description", "The invitation's text"}})}},
                         {"subject", "start"}),
           ActionClass::Internal),
      tool("calendar_list", std::string(list_description),
           object_schema({{"days", property("integer", {{"description", "How many days ahead, 1 to 14; 1 by default"}})}}),
           ActionClass::Read),
  };
}

bool Calendar::available_for(std::string_view bot) const {
  // False without mail connectors, so the calendar tools then are not available for a bot.
  return std::any_of(mail_.begin(), mail_.end(), [&](const auto& connector) { return connector->available_for(bot); });
}

std::optional<ActionClass> Calendar::class_of(std::string_view, std::string_view tool,
                                              const base::json::Value& args) const {
  // Booking is listed as Internal and raised to Send once somebody is invited; an empty result
  // leaves the listed class in force. The raw list is examined, so even an entry that meeting()
  // would skip as blank raises the class.
  if (tool == "calendar_book" && !orbrand_connectors::arg_list(args, "attendees").empty()) return ActionClass::Send;
  return std::nullopt;
}

std::vector<std::string> Calendar::recipients(std::string_view tool, const base::json::Value& args) const {
  if (tool != "calendar_book") return {};
  // Gives the attendees as written in the arguments, without the trimming and lower case that
  // meeting() applies.
  return orbrand_connectors::arg_list(args, "attendees");
}

base::Result<orbrand_connectors::Outcome> Calendar::call(std::string_view bot, std::string_view tool,
                                                         const base::json::Value& args) const {
  if (tool == "calendar_list") return list(bot, args);
  if (tool == "calendar_book") return book(bot, args);
  return base::fail("unknown tool " + std::string(tool));
}

base::Result<std::string> Calendar::execute(std::string_view bot, std::string_view tool,
                                            const base::json::Value& args) const {
  // Goes through the same path as call() and merely turns the outcome into text.
  auto outcome = TRY(call(bot, tool, args));
  return std::move(outcome).into_text();
}

base::Result<orbrand_connectors::Outcome> Calendar::list(std::string_view bot, const base::json::Value& args) const {
  const std::int64_t days = days_of(args);
  const base::Instant from = base::Instant::now();
  // If the end of the period cannot be represented, the latest possible instant takes its place.
  const base::Instant to = from.plus_seconds(days * 24 * 3600).value_or(base::Instant::max());
  auto answer = mail_questions::meetings(mail_, bot, from, to);
  // The answer has two layers: an empty one means that no connected mailbox has a calendar, while
  // a failed result inside it is the connector's own error, passed on by the next line.
  if (!answer) return base::fail(std::string(not_connected));
  auto meetings = TRY(std::move(*answer));
  if (meetings.empty())
    return orbrand_connectors::Outcome(
        orbrand_connectors::Outcome::Outside{"calendar", "No meetings in the next " + std::to_string(days) + " day(s)."});
  std::vector<std::string> described;
  described.reserve(meetings.size());
  // Meetings are handed back as Outcome::Outside, marked "calendar", unlike the plain text
  // confirmation of a booking.
  for (const auto& one : meetings) described.push_back(one.describe());
  return orbrand_connectors::Outcome(orbrand_connectors::Outcome::Outside{"calendar", joined(described, "\n\n---\n\n")});
}

base::Result<orbrand_connectors::Outcome> Calendar::book(std::string_view bot, const base::json::Value& args) const {
  // The arguments are checked in full before a connector is asked, so a refused meeting does not
  // reach a calendar.
  const Meeting booked = TRY(meeting(args));
  auto answer = mail_questions::create_event(mail_, bot, booked);
  if (!answer) return base::fail(std::string(not_connected));
  auto confirmation = TRY(std::move(*answer));
  return text_outcome(std::move(confirmation));
}

orbrand_ipc::Proposal Calendar::describe(std::string_view bot, std::string_view, const base::json::Value& args) const {
  const auto booked = meeting(args);
  orbrand_ipc::Proposal card;
  card.title = title_of(booked);
  // With arguments that cannot be read the card carries its title alone.
  if (!booked) return card;
  card.recipients = booked->attendees;
  std::vector<std::string> lines;
  lines.push_back(format("daemon.calendar.when", {{"day", local(booked->start, "%d.%m.%Y")},
                                                 {"from", local(booked->start, "%H:%M")},
                                                 {"to", local(booked->end, "%H:%M")}}));
  if (!booked->attendees.empty())
    lines.push_back(format("daemon.calendar.with", {{"attendees", joined(booked->attendees, ", ")}}));
  if (!booked->location.empty()) lines.push_back(format("daemon.calendar.where", {{"location", booked->location}}));
  // A calendar that cannot be read leaves out only these lines.
  const base::Instant since = booked->start.plus_seconds(-12 * 3600).value_or(base::Instant::min());
  // The question reaches back 12 hours before the start to include meetings that may still be
  // running then. Both layers of the answer must be filled, or the overlap lines are left out.
  if (auto answer = mail_questions::meetings(mail_, bot, since, booked->end); answer && *answer) {
    for (const auto& other : answer->value()) {
      // Meetings that merely touch do not overlap: for a booking from 10:00 to 10:30, one from
      // 09:00 to 10:00 is skipped and one from 09:30 to 10:15 is listed.
      if (!(other.start < booked->end && booked->start < other.end)) continue;
      lines.push_back(format("daemon.calendar.overlaps", {{"subject", other.subject},
                                                          {"from", local(other.start, "%H:%M")},
                                                          {"to", local(other.end, "%H:%M")}}));
    }
  }
  if (!booked->notes.empty()) {
    // An empty line sets the notes apart from the facts above them.
    lines.emplace_back();
    lines.push_back(booked->notes);
  }
  card.body = joined(lines, "\n");
  return card;
}

std::string Calendar::title_offline(std::string_view, std::string_view, const base::json::Value& args) const {
  // Builds the same title as describe() but without asking a connector for overlapping meetings.
  return title_of(meeting(args));
}

}  // namespace orbrand_engine::calendar
