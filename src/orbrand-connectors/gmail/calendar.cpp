// The primary Google Calendar of a bot's Google account, over the same access token as its mail:
// the meetings in a time range and a new event whose attendees Google invites.

#include <curl/curl.h>

#include <cstdlib>

#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_connectors/form.hpp"
#include "orbrand_connectors/gmail.hpp"
#include "members.hpp"
#include "tool_parts.hpp"

namespace orbrand_connectors::gmail {
namespace {

using members::Json;
using members::list_member;
using members::member;
using members::string_member;

// Has no slash at the end because events_url() appends a path that starts with one; a value in
// ORBRAND_GCAL_API needs the same form.
constexpr std::string_view default_api = "https://www.googleapis.com";
// Events one look at the calendar brings back, at most; no further page is asked for.
constexpr std::string_view most_events = "50";

// The events address of the primary calendar, read from ORBRAND_GCAL_API at each call; none when
// it does not form a URL.
std::optional<std::string> events_url() {
  const char* set = std::getenv("ORBRAND_GCAL_API");
  // A value that is not valid UTF-8 counts as unset and gives way to the default, while one that
  // is valid but forms no URL leads to no address at all.
  std::string url = (set && base::utf8::is_valid(set)) ? std::string(set) : std::string(default_api);
  url += "/calendar/v3/calendars/primary/events";
  // The handle serves only as a check: with flags 0 curl refuses an address without a scheme or
  // with one it does not support. The string returned is the one built above, not curl's parsed
  // form.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return url;
}

using tool_parts::whole_seconds;

// An answer of Google's that says the account never granted calendar access.
bool no_calendar_access(const base::Error& error) {
  const std::string text = error.to_string();
  // The error is recognised by its wording, which judge() in client.cpp produces as "Gmail
  // answered 403 ...". Changing that text there would stop this match.
  return text.starts_with("Gmail answered 403") || text.find("insufficient") != std::string::npos;
}

// `what` completes the sentence before "the calendar", so callers pass "read" or "write to".
std::string access_text(std::string_view what) {
  return "Gmail does not let Orbrand " + std::string(what) +
         " the calendar: the connection was made before it asked for that. Connect Gmail again in the bot's "
         "settings.";
}

// Gives nothing for an all-day event, since Google puts its day under `date` and not `dateTime`. A
// time that does not parse gives nothing as well.
std::optional<base::Instant> event_time(const Json& event, std::string_view name) {
  const Json* when = member(event, name);
  const std::string* text = when ? string_member(*when, "dateTime") : nullptr;
  if (!text) return std::nullopt;
  auto parsed = base::Instant::parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return parsed.value();
}

// A missing string and an empty one look the same to the caller, which suits the optional fields
// of a meeting.
std::string text_member(const Json& value, std::string_view name) {
  const std::string* text = string_member(value, name);
  return text ? *text : std::string();
}

// An event needs an id, a start and an end to become a meeting; one that is cancelled or lacks any
// of these is dropped, and so all-day events never appear. The other fields may stay empty.
std::optional<Meeting> meeting_of(const Json& event) {
  if (const std::string* status = string_member(event, "status"); status && *status == "cancelled") return std::nullopt;
  const std::string* id = string_member(event, "id");
  const auto start = event_time(event, "start");
  const auto end = event_time(event, "end");
  if (!id || !start || !end) return std::nullopt;
  Meeting out;
  out.id = *id;
  out.subject = text_member(event, "summary");
  out.start = *start;
  out.end = *end;
  if (const Json* organizer = member(event, "organizer")) out.organizer = text_member(*organizer, "email");
  if (const Json* attendees = list_member(event, "attendees")) {
    for (const auto& attendee : *attendees) {
      // An attendee without an email is skipped, so the list can be shorter than Google's.
      if (const std::string* email = string_member(attendee, "email")) out.attendees.push_back(*email);
    }
  }
  out.location = text_member(event, "location");
  out.notes = notes(text_member(event, "description"));
  return out;
}

Json when(base::Instant at) {
  Json out = Json::object();
  out["dateTime"] = whole_seconds(at);
  return out;
}

}  // namespace

// There are three outcomes: no value when the bot has no account or the address does not form a
// URL, an error when the request fails, and otherwise the meetings, possibly none.
ServiceAnswer<std::vector<Meeting>> Gmail::meetings(std::string_view bot, base::Instant from, base::Instant to) const {
  using Meetings = base::Result<std::vector<Meeting>>;
  if (!accounts_->account_for(bot)) return std::nullopt;
  const auto url = events_url();
  if (!url) return std::nullopt;
  // `singleEvents` turns a recurring event into its separate occurrences, and Google accepts
  // ordering by start time only together with it. Google compares timeMin with an event's end, so
  // with `from` at 10:00 a meeting from 9:30 to 10:30 is still included.
  const std::string asked = *url + "?" +
                            form::encode({{"timeMin", whole_seconds(from)},
                                          {"timeMax", whole_seconds(to)},
                                          {"singleEvents", "true"},
                                          {"orderBy", "startTime"},
                                          {"maxResults", std::string(most_events)}});
  // The address begins with "http", so request() uses it whole instead of putting the Gmail base
  // before it.
  auto answer = request(bot, Method::Get, asked);
  if (!answer) {
    if (no_calendar_access(answer.error())) return Meetings(base::fail(access_text("read")));
    return Meetings(std::move(answer).error());
  }
  std::vector<Meeting> out;
  // An answer without `items` counts as an empty calendar, not as an error. Events that
  // meeting_of() drops have already used up part of the limit, so fewer meetings may come back.
  if (const Json* items = list_member(base::json::raw(answer.value()), "items")) {
    for (const auto& item : *items) {
      if (auto meeting = meeting_of(item)) out.push_back(std::move(*meeting));
    }
  }
  return Meetings(std::move(out));
}

ServiceAnswer<std::string> Gmail::create_event(std::string_view bot, const Meeting& meeting) const {
  using Confirmation = base::Result<std::string>;
  if (!accounts_->account_for(bot)) return std::nullopt;
  const auto url = events_url();
  if (!url) return std::nullopt;
  Json body = Json::object();
  body["summary"] = meeting.subject;
  body["description"] = meeting.notes;
  body["location"] = meeting.location;
  body["start"] = when(meeting.start);
  body["end"] = when(meeting.end);
  // Set to an array first, so a meeting without attendees sends `[]` and not null.
  body["attendees"] = Json::array();
  for (const auto& attendee : meeting.attendees) {
    Json one = Json::object();
    one["email"] = attendee;
    body["attendees"].push_back(std::move(one));
  }
  const auto sent = base::json::from_raw(std::move(body));
  // `sendUpdates=all` is what makes Google notify the attendees. `sent` is passed by pointer and
  // must live until the call returns.
  auto answer = request(bot, Method::Post, *url + "?sendUpdates=all", &sent);
  if (!answer) {
    if (no_calendar_access(answer.error())) return Confirmation(base::fail(access_text("write to")));
    return Confirmation(std::move(answer).error());
  }
  // An answer without an id still means the event was made, so it is confirmed with empty
  // parentheses rather than reported as a failure.
  const std::string* id = string_member(base::json::raw(answer.value()), "id");
  return Confirmation("Put in the calendar (" + (id ? *id : std::string()) + "); Google has invited the attendees.");
}

}  // namespace orbrand_connectors::gmail
