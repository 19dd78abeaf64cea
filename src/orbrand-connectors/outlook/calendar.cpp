// The calendar of a bot's Outlook account, over the same Graph client and account as its mail:
// the meetings of a time range (UTC in, UTC read back) and a new event whose attendees Outlook
// invites.

#include <algorithm>
#include <initializer_list>

#include "base/json_nlohmann.hpp"
#include "gmail/members.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_connectors/form.hpp"
#include "orbrand_connectors/outlook.hpp"
#include "tool_parts.hpp"

namespace orbrand_connectors::outlook {
namespace {

using gmail::members::Json;
using gmail::members::list_member;
using gmail::members::member;
using gmail::members::string_member;
using tool_parts::whole_seconds;

// Events one look at the calendar brings back, at most; no further page is asked for.
constexpr std::size_t most_listed = 50;
// The same limit as most_listed, as text for the query: change both together, since this one
// bounds what is asked for and the other what is returned.
constexpr std::string_view most_events = "50";
// The members meeting_of reads. With $select, Graph leaves out what is not named here, so dropping
// "start", for example, would make meeting_of discard each event.
constexpr std::string_view event_fields = "id,subject,start,end,organizer,attendees,location,bodyPreview,isAllDay,isCancelled";

std::string access_text(std::string_view what) {
  return "Outlook does not let Orbrand " + std::string(what) +
         " the calendar: the connection was made before it asked for that. Connect Outlook again in the bot's "
         "settings.";
}

// True when at least one of the words occurs in the text, as a case-sensitive substring.
bool holds(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const auto word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// False for empty text, which is how utc_time refuses a time that ends in a bare dot.
bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYY-MM-DDTHH:MM:SS" with an optional fraction and nothing after it, taken as UTC.
std::optional<base::Instant> utc_time(std::string_view text) {
  // The length comes first, so that the fixed positions below can be read without a bounds check.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  // Where each number starts: the year has four digits, the other five have two.
  for (const std::size_t at : {0, 5, 8, 11, 14, 17}) {
    if (!digits(text.substr(at, at == 0 ? 4 : 2))) return std::nullopt;
  }
  const std::string_view rest = text.substr(19);
  // An offset or a "Z" is refused here, because a "Z" is appended below:
  // "2026-10-03T09:30:00.0000000" passes, "2026-10-03T09:30:00+02:00" does not.
  if (!rest.empty() && (rest[0] != '.' || !digits(rest.substr(1)))) return std::nullopt;
  auto parsed = base::Instant::parse_rfc3339(std::string(text) + "Z");
  if (!parsed) return std::nullopt;
  return parsed.value();
}

// The timeZone beside dateTime is not read: Graph answers in UTC unless a Prefer header names
// another zone, and the client sends none that does.
std::optional<base::Instant> event_time(const Json& event, std::string_view name) {
  const Json* when = member(event, name);
  const std::string* text = when ? string_member(*when, "dateTime") : nullptr;
  return text ? utc_time(*text) : std::nullopt;
}

// A member that is absent or not a boolean counts as false, so such an event stays in the list.
bool is_true(const Json& event, std::string_view name) {
  const Json* flag = member(event, name);
  return flag && flag->is_boolean() && flag->get<bool>();
}

// Takes a null value so that look-ups can be nested: a missing parent gives empty text, just as a
// missing member does.
std::string text_at(const Json* value, std::string_view name) {
  const std::string* text = value ? string_member(*value, name) : nullptr;
  return text ? *text : std::string();
}

// None for an event that is all day, cancelled, or without an id or a readable start and end.
// Other gaps only leave their field empty.
std::optional<Meeting> meeting_of(const Json& event) {
  if (is_true(event, "isAllDay") || is_true(event, "isCancelled")) return std::nullopt;
  const std::string* id = string_member(event, "id");
  if (!id) return std::nullopt;
  const auto start = event_time(event, "start");
  const auto end = event_time(event, "end");
  if (!start || !end) return std::nullopt;
  Meeting out;
  out.id = *id;
  out.subject = text_at(&event, "subject");
  out.start = *start;
  out.end = *end;
  if (const Json* organizer = member(event, "organizer")) out.organizer = text_at(member(*organizer, "emailAddress"), "address");
  if (const Json* attendees = list_member(event, "attendees")) {
    for (const auto& attendee : *attendees) {
      const Json* email = member(attendee, "emailAddress");
      // An attendee without an address is left out, and the event is kept.
      if (const std::string* address = email ? string_member(*email, "address") : nullptr)
        out.attendees.push_back(*address);
    }
  }
  out.location = text_at(member(event, "location"), "displayName");
  out.notes = notes(text_at(&event, "bodyPreview"));
  return out;
}

// The shape Graph takes for a time: 09:30 UTC on 3 October 2026 becomes dateTime
// "2026-10-03T09:30:00" with timeZone "UTC".
Json when(base::Instant at) {
  std::string text = whole_seconds(at);
  text.pop_back();  // the "Z": the zone goes beside it
  Json out = Json::object();
  out["dateTime"] = std::move(text);
  out["timeZone"] = "UTC";
  return out;
}

}  // namespace

// Relative to the "/v1.0/me/" that answer_text puts in front. A calendarView lists the single
// occurrences of a recurring series within the range, where "events" would give the series itself.
std::string calendar_path(base::Instant from, base::Instant to) {
  return "calendarView?" + form::encode({{"startDateTime", whole_seconds(from)},
                                         {"endDateTime", whole_seconds(to)},
                                         {"$select", std::string(event_fields)},
                                         {"$orderby", "start/dateTime"},
                                         {"$top", std::string(most_events)}});
}

// The body create_event posts. The meeting's id and organizer are not sent: Outlook assigns both.
base::json::Value event_of(const Meeting& meeting) {
  Json out = Json::object();
  out["subject"] = meeting.subject;
  Json body = Json::object();
  body["contentType"] = "text";
  body["content"] = meeting.notes;
  out["body"] = std::move(body);
  out["start"] = when(meeting.start);
  out["end"] = when(meeting.end);
  Json location = Json::object();
  location["displayName"] = meeting.location;
  out["location"] = std::move(location);
  out["attendees"] = Json::array();
  for (const auto& address : meeting.attendees) {
    Json email = Json::object();
    email["address"] = address;
    Json attendee = Json::object();
    attendee["emailAddress"] = std::move(email);
    attendee["type"] = "required";
    out["attendees"].push_back(std::move(attendee));
  }
  return base::json::from_raw(std::move(out));
}

// No value means the bot has no Outlook account; a failed request is a value that holds an error.
ServiceAnswer<std::vector<Meeting>> Outlook::meetings(std::string_view bot, base::Instant from,
                                                      base::Instant to) const {
  using Meetings = base::Result<std::vector<Meeting>>;
  if (!accounts_->account_for(bot)) return std::nullopt;
  auto answer = request(bot, Method::Get, calendar_path(from, to));
  if (!answer) {
    // The failure carries no status of its own, only text: judge writes the status and the start
    // of Graph's answer into it, so the refusal is recognised there.
    if (holds(answer.error().to_string(), {"403", "Forbidden", "AccessDenied"})) return Meetings(base::fail(access_text("read")));
    return Meetings(std::move(answer).error());
  }
  std::vector<Meeting> out;
  if (const Json* items = list_member(base::json::raw(answer.value()), "value")) {
    for (const auto& item : *items) {
      if (auto meeting = meeting_of(item)) out.push_back(std::move(*meeting));
    }
  }
  // Events dropped by meeting_of have already used up places in the page: 50 received with 3 of
  // them all day give 47, and no more are fetched.
  if (out.size() > most_listed) out.resize(most_listed);
  return Meetings(std::move(out));
}

// Other errors pass through unchanged, including the one saying that the outcome is unknown, so a
// caller must not take each error to mean that no event was made.
ServiceAnswer<std::string> Outlook::create_event(std::string_view bot, const Meeting& meeting) const {
  using Confirmation = base::Result<std::string>;
  if (!accounts_->account_for(bot)) return std::nullopt;
  const auto event = event_of(meeting);
  auto answer = request(bot, Method::Post, "events", &event);
  if (!answer) {
    if (holds(answer.error().to_string(), {"403", "AccessDenied"})) return Confirmation(base::fail(access_text("write to")));
    return Confirmation(std::move(answer).error());
  }
  // Success was already settled by the status, so a missing id only leaves the brackets empty.
  const std::string* id = string_member(base::json::raw(answer.value()), "id");
  return Confirmation("Put in the calendar (" + (id ? *id : std::string()) + "); Outlook has invited the attendees.");
}

}  // namespace orbrand_connectors::outlook
