#pragma once
// The records that cross the connector interface when the engine asks a mailbox or a calendar
// on a bot's behalf.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/json_time.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"

namespace orbrand_connectors {

struct Outcome;

// The filters of a mail list, read from a tool call or built by the engine. The number of
// results is not part of it: it is the limit passed beside it.
struct MailSearch {
  std::optional<std::string> query;  // words that must all occur; never blank when present
  std::optional<std::chrono::year_month_day> since;   // received on or after this local day
  std::optional<std::chrono::year_month_day> before;  // received before this local day
  bool include_archive = false;
  bool only_with_attachments = false;

  // The JSON Schema properties of these filters and `max`, for a connector's list tools; the
  // caller describes `query`, whose syntax differs between services.
  static base::json::Value schema(std::string_view query_description);
  // The filters of a tool call. Arguments that are not an object give the empty search; a day
  // that does not read is the call's error.
  static base::Result<MailSearch> from_args(const base::json::Value& args);
  // Whether one message passes the words and the days (compared with the day it came in the
  // local zone). The archive and attachment filters are the caller's to check.
  bool matches(std::string_view subject, std::string_view sender, base::Instant received) const;

  friend bool operator==(const MailSearch&, const MailSearch&) = default;
};

// One message a search found.
struct MailHit {
  std::string id;  // the id the connector's read tools take
  std::string from;
  std::string subject;
  base::Instant received;
  std::optional<std::uint32_t> attachments;  // none when the mailbox does not say

  friend bool operator==(const MailHit&, const MailHit&) = default;
};

// What became of one message.
struct MessageFate {
  bool gone = false;               // no longer in the inbox: archived or deleted
  std::optional<bool> answered;    // none when the mailbox cannot tell

  friend bool operator==(const MessageFate&, const MessageFate&) = default;
};

// A calendar event as the connectors hand it over; also written as JSON, these eight members in
// this order, instants in UTC.
struct Meeting {
  std::string id;
  std::string subject;
  base::Instant start;
  base::Instant end;
  std::string organizer;
  std::vector<std::string> attendees;  // mail addresses
  std::string location;
  std::string notes;

  // The event as text for an agent, times in the local zone.
  std::string describe() const;

  friend bool operator==(const Meeting&, const Meeting&) = default;
};

// One attachment fetched from a message. Its file name is not part of it: whoever asked knows it.
struct Attachment {
  std::vector<std::uint8_t> data;
  std::string from;  // the sender of the message

  // The attachment as the attachment reader gives it, headed by its sender and name, with
  // `source` (the connector's id) as where it came from; or the reader's error text.
  base::Result<Outcome> read(std::string_view name, std::string_view source) const;
  // The heading the reader puts before its text: the sender and the attachment's name.
  std::string heading(std::string_view name) const;

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

}  // namespace orbrand_connectors

template <>
inline constexpr auto base::json::describe<orbrand_connectors::Meeting> = base::json::record(
    "Meeting",
    base::json::field("id", &orbrand_connectors::Meeting::id),
    base::json::field("subject", &orbrand_connectors::Meeting::subject),
    base::json::field("start", &orbrand_connectors::Meeting::start),
    base::json::field("end", &orbrand_connectors::Meeting::end),
    base::json::field("organizer", &orbrand_connectors::Meeting::organizer),
    base::json::field("attendees", &orbrand_connectors::Meeting::attendees),
    base::json::field("location", &orbrand_connectors::Meeting::location),
    base::json::field("notes", &orbrand_connectors::Meeting::notes));
