#pragma once
// Lenient reading of JSON that outside programs write (agent programs, services): a member that
// is missing or of another type reads as nothing, never as a failure, and a whole-number float
// such as 7.0 counts as an integer, as those programs often write one. Heavy (nlohmann): for
// source files only.
//
//   using namespace base::json::lenient;
//   if (const auto* text = string_of(member(line, "text"))) …
//   const auto tokens = unsigned_of(at(at(line, "usage"), "input_tokens")).value_or(0);

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base::json::lenient {

using Json = nlohmann::ordered_json;

// The null value that stands for "nothing" where a reference is wanted.
inline const Json& null() {
  static const Json nothing;
  return nothing;
}

// The member, or nothing when `object` is not an object or has no such member.
inline const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}
inline const Json* member(const Json* object, std::string_view name) {
  return object != nullptr ? member(*object, name) : nullptr;
}

inline bool has_member(const Json& object, std::string_view name) { return member(object, name) != nullptr; }

// The member, or null: for reading down a path of members where any step may be missing.
inline const Json& at(const Json& object, std::string_view name) {
  const Json* found = member(object, name);
  return found != nullptr ? *found : null();
}

// The value at a path of members, or nothing.
inline const Json* path(const Json& value, std::initializer_list<std::string_view> names) {
  const Json* here = &value;
  for (const auto name : names) {
    here = member(*here, name);
    if (here == nullptr) return nullptr;
  }
  return here;
}

// The value at a path of members, or null.
inline const Json& at(const Json& value, std::initializer_list<std::string_view> names) {
  const Json* found = path(value, names);
  return found != nullptr ? *found : null();
}

// The member when it is an object (or an array), else nothing.
inline const Json* object_member(const Json& object, std::string_view name) {
  const Json* found = member(object, name);
  return found != nullptr && found->is_object() ? found : nullptr;
}
inline const Json* array_member(const Json& object, std::string_view name) {
  const Json* found = member(object, name);
  return found != nullptr && found->is_array() ? found : nullptr;
}

// The text of a string, or nothing.
inline const std::string* string_of(const Json& value) {
  return value.is_string() ? value.get_ptr<const std::string*>() : nullptr;
}
inline const std::string* string_of(const Json* value) { return value != nullptr ? string_of(*value) : nullptr; }

inline std::string string_or(const Json& value, std::string_view fallback) {
  const std::string* text = string_of(value);
  return text != nullptr ? *text : std::string(fallback);
}
inline std::string string_or(const Json* value, std::string_view fallback) {
  return value != nullptr ? string_or(*value, fallback) : std::string(fallback);
}

// A number that is a whole value in the range of T (a float only when it holds one exactly),
// else nothing.
template <class T>
std::optional<T> integer_of(const Json& value) {
  static_assert(std::is_integral_v<T> && sizeof(T) == 8, "64-bit integers only");
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (std::is_unsigned_v<T> && number < 0) return std::nullopt;
    return static_cast<T>(number);
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 2^64 and 2^63 themselves are out of range; every double below them converts exactly.
    constexpr double limit = std::is_unsigned_v<T> ? 18446744073709551616.0 : 9223372036854775808.0;
    constexpr double lowest = std::is_unsigned_v<T> ? 0.0 : -9223372036854775808.0;
    if (number >= lowest && number < limit && std::floor(number) == number) return static_cast<T>(number);
  }
  return std::nullopt;
}

// A non-negative whole number, or nothing.
inline std::optional<std::uint64_t> unsigned_of(const Json& value) { return integer_of<std::uint64_t>(value); }
inline std::optional<std::uint64_t> unsigned_of(const Json* value) {
  return value != nullptr ? unsigned_of(*value) : std::nullopt;
}

// A whole number that fits 64 signed bits, or nothing.
inline std::optional<std::int64_t> signed_of(const Json& value) { return integer_of<std::int64_t>(value); }
inline std::optional<std::int64_t> signed_of(const Json* value) {
  return value != nullptr ? signed_of(*value) : std::nullopt;
}

// Any number as a double, or nothing.
inline std::optional<double> number_of(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}
inline std::optional<double> number_of(const Json* value) {
  return value != nullptr ? number_of(*value) : std::nullopt;
}

// Counts that outside programs report are added up without wrapping: a sum past 64 bits stays at
// the largest count.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace base::json::lenient
