#pragma once
// Where phone pushes go: the ntfy server, the topic and an optional access token, kept as JSON in
// the setting "ntfy". The token stays in the daemon: replies carry server and topic only.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace orbrand_engine {

struct NtfySettings {
  std::string server;  // scheme, host and an optional path, without a trailing "/"
  std::string topic;   // "orbrand-" and 32 random letters and digits
  std::optional<std::string> token;  // sent as a bearer token; no operation sets it

  // Fresh settings: the server given (absent or blank: the public server; trailing slashes
  // removed, nothing else changed), a new random topic and no token.
  static NtfySettings make(std::optional<std::string_view> server);

  friend bool operator==(const NtfySettings&, const NtfySettings&) = default;
};

// The public ntfy server pushes go to when the user names none.
inline constexpr std::string_view default_ntfy_server = "https://ntfy.sh";

// "orbrand-" and 32 characters of A-Z, a-z, 0-9 drawn from OpenSSL's random source.
std::string random_topic();

}  // namespace orbrand_engine

template <>
inline constexpr auto base::json::describe<orbrand_engine::NtfySettings> = base::json::record(
    "NtfySettings", base::json::field("server", &orbrand_engine::NtfySettings::server),
    base::json::field("topic", &orbrand_engine::NtfySettings::topic),
    base::json::field("token", &orbrand_engine::NtfySettings::token, base::json::omit_when_absent));
