#pragma once
// What the Codex dialect's sources share: reading members of what Codex sends without ever
// throwing (a member is used only when it has the expected type), the permission-mode table, and
// the notification handler.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_nlohmann.hpp"
#include "tavik_provider/codex.hpp"

namespace tavik_provider::codex::detail {

using Json = nlohmann::ordered_json;

inline const Json& null_json() {
  static const Json null_value;
  return null_value;
}

// The member, or null when `object` is not an object or lacks it.
inline const Json& member(const Json& object, std::string_view name) {
  if (!object.is_object()) return null_json();
  const auto found = object.find(name);
  return found == object.end() ? null_json() : *found;
}

inline bool has_member(const Json& object, std::string_view name) {
  return object.is_object() && object.find(name) != object.end();
}

inline std::optional<std::string_view> string_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return std::string_view(value.get_ref<const std::string&>());
}

inline std::string string_or(const Json& value, std::string_view fallback) {
  if (auto text = string_of(value)) return std::string(*text);
  return std::string(fallback);
}

// A non-negative JSON integer.
inline std::optional<std::uint64_t> natural_of(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

// Empty or only white space.
bool is_blank(std::string_view text);

std::string_view approval_policy(PermissionMode mode);
std::string_view sandbox_mode(PermissionMode mode);
Json sandbox_policy(PermissionMode mode);

inline Json& raw_of(base::json::Value& value) { return base::json::raw(value); }
inline const Json& raw_of(const base::json::Value& value) { return base::json::raw(value); }
inline base::json::Value value_of(Json json) { return base::json::from_raw(std::move(json)); }

// Turns one notification into events, keeping the per-item state later ones need.
void handle_notification(State& state, std::string_view method, const Json& params, std::vector<ProviderEvent>& events);

}  // namespace tavik_provider::codex::detail
