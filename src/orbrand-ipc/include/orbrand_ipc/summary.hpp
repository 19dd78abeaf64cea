#pragma once
// What the bots did in a period, counted from what the daemon recorded. Computed when asked
// for, never stored; every member is required when read.

#include <cstdint>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/json_time.hpp"

namespace orbrand_ipc {

struct Summary {
  base::Instant from;
  base::Instant to;
  std::uint32_t runs = 0;
  double cost_usd = 0;  // what the models cost for those runs
  std::uint32_t mails_read = 0;
  std::uint32_t files_read = 0;  // attachments and files
  std::uint32_t files_done = 0;  // handled and moved to Done
  std::uint32_t drafts = 0;
  std::uint32_t documents = 0;
  std::uint32_t archived = 0;
  std::uint32_t sent = 0;  // after approval or by the user's rules
  std::uint32_t proposals_decided = 0;
  std::uint32_t approved_unchanged = 0;  // of the decided
  std::uint32_t approved_edited = 0;     // of the decided
  std::uint32_t rejected = 0;            // of the decided
  std::uint32_t warned = 0;              // proposals whose card warned
  std::uint32_t warned_rejected = 0;     // of the warned
  std::uint32_t cases_opened = 0;
  std::uint32_t cases_closed = 0;

  friend bool operator==(const Summary&, const Summary&) = default;
};

}  // namespace orbrand_ipc

template <>
inline constexpr auto base::json::describe<orbrand_ipc::Summary> = base::json::record(
    "Summary",
    base::json::field("from", &orbrand_ipc::Summary::from),
    base::json::field("to", &orbrand_ipc::Summary::to),
    base::json::field("runs", &orbrand_ipc::Summary::runs),
    base::json::field("cost_usd", &orbrand_ipc::Summary::cost_usd),
    base::json::field("mails_read", &orbrand_ipc::Summary::mails_read),
    base::json::field("files_read", &orbrand_ipc::Summary::files_read),
    base::json::field("files_done", &orbrand_ipc::Summary::files_done),
    base::json::field("drafts", &orbrand_ipc::Summary::drafts),
    base::json::field("documents", &orbrand_ipc::Summary::documents),
    base::json::field("archived", &orbrand_ipc::Summary::archived),
    base::json::field("sent", &orbrand_ipc::Summary::sent),
    base::json::field("proposals_decided", &orbrand_ipc::Summary::proposals_decided),
    base::json::field("approved_unchanged", &orbrand_ipc::Summary::approved_unchanged),
    base::json::field("approved_edited", &orbrand_ipc::Summary::approved_edited),
    base::json::field("rejected", &orbrand_ipc::Summary::rejected),
    base::json::field("warned", &orbrand_ipc::Summary::warned),
    base::json::field("warned_rejected", &orbrand_ipc::Summary::warned_rejected),
    base::json::field("cases_opened", &orbrand_ipc::Summary::cases_opened),
    base::json::field("cases_closed", &orbrand_ipc::Summary::cases_closed));

// Compiled once, in records.cpp.
BASE_JSON_EXTERN(orbrand_ipc::Summary);
