#pragma once
// JSON forms of the base value types: an Instant is RFC 3339 text in UTC ending in "Z"; a Uuid is
// its 36-character lower-case text. Records holding either include this header.

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"

template <>
inline constexpr auto base::json::describe<base::Instant> = base::json::text_scalar<base::Instant>(
    "an RFC 3339 formatted date and time string",
    [](const base::Instant& t) { return t.to_rfc3339(); },
    [](std::string_view text) { return base::Instant::parse_rfc3339(text); });

template <>
inline constexpr auto base::json::describe<base::Uuid> = base::json::text_scalar<base::Uuid>(
    "a UUID string", [](const base::Uuid& id) { return id.to_string(); },
    [](std::string_view text) { return base::Uuid::parse(text); });
