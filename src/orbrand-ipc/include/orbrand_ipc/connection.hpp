#pragma once
// What a bot is connected to and the phones paired with this Mac.

#include <string>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/json_time.hpp"

namespace orbrand_ipc {

// A service account connected to a bot; a bot has at most one per connector.
struct Connection {
  std::string bot;
  std::string connector;  // e.g. "gmail"
  std::string account;    // the account the bot works as, such as a mail address
  base::Instant connected_at;

  friend bool operator==(const Connection&, const Connection&) = default;
};

struct PhoneInfo {
  std::string id;  // the pairing's identifier
  std::string name;
  base::Instant paired_at;

  friend bool operator==(const PhoneInfo&, const PhoneInfo&) = default;
};

}  // namespace orbrand_ipc

template <>
inline constexpr auto base::json::describe<orbrand_ipc::Connection> = base::json::record(
    "Connection",
    base::json::field("bot", &orbrand_ipc::Connection::bot),
    base::json::field("connector", &orbrand_ipc::Connection::connector),
    base::json::field("account", &orbrand_ipc::Connection::account),
    base::json::field("connected_at", &orbrand_ipc::Connection::connected_at));

template <>
inline constexpr auto base::json::describe<orbrand_ipc::PhoneInfo> = base::json::record(
    "PhoneInfo",
    base::json::field("id", &orbrand_ipc::PhoneInfo::id),
    base::json::field("name", &orbrand_ipc::PhoneInfo::name),
    base::json::field("paired_at", &orbrand_ipc::PhoneInfo::paired_at));

// Compiled once, in records.cpp.
BASE_JSON_EXTERN(orbrand_ipc::Connection);
BASE_JSON_EXTERN(orbrand_ipc::PhoneInfo);
