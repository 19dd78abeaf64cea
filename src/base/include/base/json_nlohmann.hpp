#pragma once
// The nlohmann value inside a base::json::Value, for the few places that build or inspect
// free-form JSON member by member. Heavy: include it only in .cpp files.

#include <nlohmann/json.hpp>

#include "base/json_value.hpp"

namespace base::json {

struct Value::Impl {
  nlohmann::ordered_json json;
};

// The held value; a default-made Value reads as null.
const nlohmann::ordered_json& raw(const Value& value) noexcept;
nlohmann::ordered_json& raw(Value& value);
Value from_raw(nlohmann::ordered_json json);

}  // namespace base::json
