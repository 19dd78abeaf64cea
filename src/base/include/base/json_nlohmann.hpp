#pragma once
// The nlohmann value inside a base::json::Value, for the few places that build or inspect
// free-form JSON member by member, and the record readers over an nlohmann value.
// Heavy: include it only in .cpp files.

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace base::json {

struct Value::Impl {
  nlohmann::ordered_json json;
};

// The held value; a default-made Value reads as null.
const nlohmann::ordered_json& raw(const Value& value) noexcept;
nlohmann::ordered_json& raw(Value& value);
Value from_raw(nlohmann::ordered_json json);

namespace detail {
Result<void> from_json(const nlohmann::ordered_json& json, Document& out);
}  // namespace detail

// read_value for an nlohmann value held elsewhere (a protocol message), without copying it first.
template <class T>
Result<T> read_json(const nlohmann::ordered_json& json, ReadOptions options = {}) {
  const detail::DocumentLease doc = detail::lease_document();
  if (auto made = detail::from_json(json, *doc); !made.ok()) return std::move(made).error();
  return detail::read_document<T>(*doc, options);
}

}  // namespace base::json
