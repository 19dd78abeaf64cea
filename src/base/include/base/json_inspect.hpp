#pragma once
// Questions about a described value as a whole, asked before it is written where a silent
// change by the writer would do harm.
//
//   if (base::json::has_non_finite_number(request)) return base::fail("…");

#include <cmath>
#include <type_traits>
#include <variant>

#include "base/json.hpp"
#include "base/json_union.hpp"

namespace base::json {

// Whether any number in it is infinite or NaN: JSON has no such numbers, and the writer puts
// null in their place, which a reader may take as "none" or "clear".
template <class T>
bool has_non_finite_number(const T& value) {
  if constexpr (std::is_floating_point_v<T>) {
    return !std::isfinite(value);
  } else if constexpr (std::is_same_v<T, Value>) {
    return value.has_non_finite_number();
  } else if constexpr (detail::is_optional_v<T>) {
    return value.has_value() && has_non_finite_number(*value);
  } else if constexpr (detail::is_vector<T>::value) {
    for (const auto& item : value) {
      if (has_non_finite_number(item)) return true;
    }
    return false;
  } else if constexpr (detail::is_pair<T>::value) {
    return has_non_finite_number(value.first) || has_non_finite_number(value.second);
  } else if constexpr (detail::is_string_map<T>::value) {
    for (const auto& [key, item] : value) {
      if (has_non_finite_number(item)) return true;
    }
    return false;
  } else if constexpr (detail::has_description<T>) {
    if constexpr (requires { describe<T>.fields; }) {
      return describe<T>.fields.apply([&](const auto&... f) { return (has_non_finite_number(value.*f.member) || ...); });
    } else if constexpr (requires { describe<T>.is_newtype; }) {
      return has_non_finite_number(value.*describe<T>.member);
    } else if constexpr (requires { describe<T>.tags; }) {
      return std::visit([](const auto& alternative) { return has_non_finite_number(alternative); },
                        detail::as_variant(value));
    } else {
      return false;  // enumerations and text scalars hold no numbers
    }
  } else {
    return false;  // texts, booleans, integers and unit alternatives
  }
}

}  // namespace base::json
