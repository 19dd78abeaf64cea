#pragma once
// Where phone pushes go: the ntfy server, the topic and an optional access token, kept as JSON in
// the setting "ntfy". The token stays in the daemon: replies carry server and topic only.

#include <string>

#include "base/json.hpp"

namespace orbrand_engine {

struct NtfySettings {
  std::string server;
  std::string topic;
  std::string token;  // empty: none
  friend bool operator==(const NtfySettings&, const NtfySettings&) = default;
};

}  // namespace orbrand_engine

template <>
inline constexpr auto base::json::describe<orbrand_engine::NtfySettings> = base::json::record(
    "NtfySettings", base::json::field("server", &orbrand_engine::NtfySettings::server),
    base::json::field("topic", &orbrand_engine::NtfySettings::topic),
    base::json::field("token", &orbrand_engine::NtfySettings::token, base::json::omit_when_empty));
