#pragma once
// Times in records: RFC 3339 text in UTC ending in "Z"; readers take any offset.

#include <string>

#include "base/instant.hpp"
#include "base/json.hpp"

template <>
inline constexpr auto base::json::describe<base::Instant> = base::json::text_scalar<base::Instant>(
    "an RFC 3339 formatted date and time string", +[](const base::Instant& at) { return at.to_rfc3339(); },
    &base::Instant::parse_rfc3339);
