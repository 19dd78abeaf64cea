#pragma once
// Lenient reading of the agent's JSON: a member that is missing or of another type reads as
// absent, never as a failure.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "tavik_provider/acp_state.hpp"

namespace tavik_provider::acp::detail {

inline const Json& null_json() {
  static const Json null;
  return null;
}

// The member, or nullptr when `value` is not an object or lacks it.
inline const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The value at a path of members, or nullptr.
inline const Json* path(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* at = &value;
  for (const auto key : keys) {
    at = member(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

// The value at a path of members, or null.
inline const Json& path_or_null(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* found = path(value, keys);
  return found ? *found : null_json();
}

inline const std::string* string_of(const Json* value) {
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// A non-negative integer; floats, negatives and anything else read as absent.
inline std::optional<std::uint64_t> unsigned_of(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// The member, or null.
inline const Json& member_or_null(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found ? *found : null_json();
}

}  // namespace tavik_provider::acp::detail
