#pragma once
// How the store turns its values into column values and back, once for every table.
//
// - Ids the store makes: UUID version 7 in the 36-character lower-case form (`new_id`).
// - Times: UTC as RFC 3339 with "+00:00" and a fraction of 3, 6 or 9 digits only when there is
//   one (`time_text`), so text order is time order and SQL compares times as plain text.
//   Reading accepts any offset (`timestamp`).
// - Enumerations: the snake-case wire names of their JSON descriptions (`enum_text`, `parse`).
// - Structured values: compact JSON of their descriptions (`json_text`, `json`).
// - Flags: 1 or 0; any non-zero integer reads as true.
// A stored value that cannot be read fails the whole read with a conversion error naming the
// column's position; nothing is skipped or repaired.

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace orbrand_store {

// A new id: UUID version 7, 36 lower-case characters.
std::string new_id();

// "2025-03-01T08:15:30.120+00:00".
inline std::string time_text(base::Instant t) { return t.to_rfc3339_offset(); }

// Any RFC 3339 date and time with an offset, as the UTC instant; the offset is not kept.
base::Result<base::Instant> timestamp(std::string_view text);

// "Conversion error from type Text at index: {index}, {message}": a stored text at that position
// of the statement's column list (from 0) that its reader refused.
base::Error conversion_error(int index, std::string_view message);

// An enumeration is stored as the wire name of its JSON description, so one declaration
// serves the wire and the store:
//   template <> inline constexpr auto base::json::describe<BotStatus> =
//       base::json::enumeration<BotStatus>("idle", "running", "waiting", "failed", "interrupted");
template <class E>
concept StoredEnum = std::is_enum_v<E> && requires(std::string_view text) {
  { base::json::describe<E>.parse(text) } -> std::same_as<base::Result<E>>;
};

// The stored text of an enumeration value.
template <StoredEnum E>
std::string_view enum_text(E value) {
  return base::json::wire_name(value);
}

// Reads the text stored at a column position back into its enumeration: exact, case-sensitive;
// any other text fails with the accepted ones named.
template <StoredEnum E>
base::Result<E> parse(int index, std::string_view text) {
  auto value = base::json::from_wire_name<E>(text);
  if (!value) return conversion_error(index, value.error().to_string());
  return std::move(value).value();
}

// Reads a JSON column: the whole text must be one value of T's shape, with nothing but white
// space around it. There is no fallback to a default.
template <class T>
base::Result<T> json(int index, std::string_view text) {
  auto value = base::json::read<T>(text);
  if (!value) return conversion_error(index, value.error().to_string());
  return std::move(value).value();
}

// The compact JSON text a JSON column stores.
template <class T>
std::string json_text(const T& value) {
  return base::json::write(value);
}

}  // namespace orbrand_store
