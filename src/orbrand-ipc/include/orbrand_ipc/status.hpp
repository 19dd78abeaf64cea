#pragma once
// Small status records: the link to Vendra, the waiting times of proposals, and what the
// business register says of an organisation number.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace orbrand_ipc {

// The daemon holds one; a reply carries a copy.
struct VendraStatus {
  std::optional<std::string> server;     // the Vendra service's address
  std::optional<std::string> workspace;  // the workspace the link belongs to
  bool connected = false;
  std::optional<std::string> error;  // the last failure, in words; none after a good connection
  std::uint32_t tasks = 0;           // kept by the Vendra link

  friend bool operator==(const VendraStatus&, const VendraStatus&) = default;
};

// When a waiting proposal is reminded of and when it expires, in hours.
struct WaitingTimes {
  std::optional<std::uint32_t> remind_hours;
  std::optional<std::uint32_t> expire_hours;

  friend bool operator==(const WaitingTimes&, const WaitingTimes&) = default;
};

// Never crosses the socket: the store keeps it as JSON text beside the time it was fetched.
struct OrgStatus {
  bool found = false;  // known as a unit or a sub-unit
  std::string name;    // the registered name; "" when not found
  bool deleted = false;
  bool bankrupt = false;
  bool winding_up = false;
  std::optional<bool> vat;             // none when the register does not say
  std::optional<std::string> founded;  // the founding or else registration date, as the register writes it

  friend bool operator==(const OrgStatus&, const OrgStatus&) = default;
};

}  // namespace orbrand_ipc

template <>
inline constexpr auto base::json::describe<orbrand_ipc::VendraStatus> = base::json::record(
    "VendraStatus",
    base::json::field("server", &orbrand_ipc::VendraStatus::server),
    base::json::field("workspace", &orbrand_ipc::VendraStatus::workspace),
    base::json::field("connected", &orbrand_ipc::VendraStatus::connected),
    base::json::field("error", &orbrand_ipc::VendraStatus::error),
    base::json::field("tasks", &orbrand_ipc::VendraStatus::tasks));

template <>
inline constexpr auto base::json::describe<orbrand_ipc::WaitingTimes> = base::json::record(
    "WaitingTimes",
    base::json::field("remind_hours", &orbrand_ipc::WaitingTimes::remind_hours, base::json::omit_when_absent),
    base::json::field("expire_hours", &orbrand_ipc::WaitingTimes::expire_hours, base::json::omit_when_absent));

template <>
inline constexpr auto base::json::describe<orbrand_ipc::OrgStatus> = base::json::record(
    "OrgStatus",
    base::json::field("found", &orbrand_ipc::OrgStatus::found),
    base::json::field("name", &orbrand_ipc::OrgStatus::name, base::json::default_when_missing),
    base::json::field("deleted", &orbrand_ipc::OrgStatus::deleted, base::json::default_when_missing),
    base::json::field("bankrupt", &orbrand_ipc::OrgStatus::bankrupt, base::json::default_when_missing),
    base::json::field("winding_up", &orbrand_ipc::OrgStatus::winding_up, base::json::default_when_missing),
    base::json::field("vat", &orbrand_ipc::OrgStatus::vat),
    base::json::field("founded", &orbrand_ipc::OrgStatus::founded));

// Compiled once, in records.cpp.
BASE_JSON_EXTERN(orbrand_ipc::VendraStatus);
BASE_JSON_EXTERN(orbrand_ipc::WaitingTimes);
BASE_JSON_EXTERN(orbrand_ipc::OrgStatus);
