#pragma once
// Members of a JSON value from outside as the Gmail readers take them: a missing member and one of
// another type both read as absent.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace orbrand_connectors::gmail::members {

using Json = nlohmann::ordered_json;

// The member of an object, or null when the value is no object or lacks it.
inline const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

inline const std::string* string_member(const Json& value, std::string_view name) {
  const Json* found = member(value, name);
  return found && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

inline const Json* list_member(const Json& value, std::string_view name) {
  const Json* found = member(value, name);
  return found && found->is_array() ? found : nullptr;
}

}  // namespace orbrand_connectors::gmail::members
