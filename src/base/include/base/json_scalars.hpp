#pragma once
// JSON forms of base's own scalars: an instant as RFC 3339 text in UTC ("2025-03-01T08:30:00Z",
// any offset read), a UUID as its 36-character lower-case text (either UUID text form read).

#include <string>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"

template <>
inline constexpr auto base::json::describe<base::Instant> = base::json::text_scalar<base::Instant>(
    "an RFC 3339 formatted date and time string", +[](const base::Instant& t) { return t.to_rfc3339(); },
    &base::Instant::parse_rfc3339);

template <>
inline constexpr auto base::json::describe<base::Uuid> = base::json::text_scalar<base::Uuid>(
    "a UUID string", +[](const base::Uuid& id) { return id.to_string(); }, &base::Uuid::parse);
