#pragma once
// The records that cross the connector interface when the engine asks a mailbox or a calendar
// on a bot's behalf.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/json_time.hpp"

namespace orbrand_connectors {

// The filters of a mail list, read from a tool call or built by the engine. The number of
// results is not part of it: it is the limit passed beside it.
struct MailSearch {
  std::optional<std::string> query;  // words that must all occur; never blank when present
  std::optional<std::chrono::year_month_day> since;   // received on or after this local day
  std::optional<std::chrono::year_month_day> before;  // received before this local day
  bool include_archive = false;
  bool only_with_attachments = false;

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

  friend bool operator==(const Meeting&, const Meeting&) = default;
};

// One attachment fetched from a message. Its file name is not part of it: whoever asked knows it.
struct Attachment {
  std::vector<std::uint8_t> data;
  std::string from;  // the sender of the message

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
