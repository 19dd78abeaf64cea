#pragma once
// Instants in JSON records: written as RFC 3339 text in UTC ending in "Z", read from RFC 3339
// text with any offset. Include this wherever a described record holds an Instant.

#include <string>
#include <string_view>

#include "base/instant.hpp"
#include "base/json.hpp"

namespace base::json::detail {
inline std::string instant_text(const Instant& instant) { return instant.to_rfc3339(); }
}  // namespace base::json::detail

template <>
inline constexpr auto base::json::describe<base::Instant> = base::json::text_scalar<base::Instant>(
    "an RFC 3339 formatted date and time string", &base::json::detail::instant_text, &base::Instant::parse_rfc3339);
