#pragma once
// What the store keeps beside routines: the calls of their webhook addresses.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/instant.hpp"

namespace orbrand_store {

// Calls above this many characters are cut to it, never refused.
inline constexpr std::size_t webhook_body_limit = 16000;
// A routine keeps at most this many calls, none older than `webhook_keep_seconds`.
inline constexpr std::size_t webhook_calls_kept = 500;
inline constexpr std::int64_t webhook_keep_seconds = 30 * 86400;

// One call of a routine's webhook address.
struct WebhookCall {
  base::Instant received_at;
  std::string body;  // at most `webhook_body_limit` characters

  friend bool operator==(const WebhookCall&, const WebhookCall&) = default;
};

}  // namespace orbrand_store
