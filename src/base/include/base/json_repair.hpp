#pragma once
// Repairs the text inside a described record: every string (free-form values included) that is
// not valid UTF-8 gets U+FFFD for each bad sequence. Code that fills a record from outside
// text (mail, files, pages, agent output) calls it once on the finished record, so the value in
// memory is the one its JSON text will read back as.
//
//   base::json::repair_text(proposal);

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace base::json {

// Strings and member names of a free-form value. Walks without recursion: a value built by hand
// may be nested arbitrarily deep. Two member names that become equal keep the first member.
void repair_value_text(Value& value);

// Every member kind the writer writes is walked: text, free-form values, optionals, lists,
// pairs, maps (their keys too), records, newtypes and every kind of union, at any depth.
template <class T>
void repair_text(T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    utf8::repair_in_place(value);
  } else if constexpr (std::is_same_v<T, Value>) {
    repair_value_text(value);
  } else if constexpr (detail::is_optional_v<T>) {
    if (value.has_value()) repair_text(*value);
  } else if constexpr (detail::is_vector<T>::value) {
    for (auto& item : value) repair_text(item);
  } else if constexpr (detail::is_pair<T>::value) {
    repair_text(value.first);
    repair_text(value.second);
  } else if constexpr (detail::is_string_map<T>::value) {
    bool bad_key = false;
    for (auto& [key, item] : value) {
      repair_text(item);
      bad_key = bad_key || !utf8::is_valid(key);
    }
    if (!bad_key) return;
    // Keys are const in the map; two keys that become equal keep the first, as the reader would.
    T repaired;
    for (auto& [key, item] : value) repaired.emplace(utf8::repair(key), std::move(item));
    value = std::move(repaired);
  } else if constexpr (detail::has_description<T>) {
    if constexpr (requires { describe<T>.fields; }) {
      describe<T>.fields.apply([&](const auto&... f) { (repair_text(value.*f.member), ...); });
    } else if constexpr (requires { describe<T>.is_newtype; }) {
      repair_text(value.*describe<T>.member);
    } else if constexpr (requires { describe<T>.tags; }) {
      std::visit(
          [](auto& alternative) {
            using A = std::remove_cvref_t<decltype(alternative)>;
            // An alternative without a description is a unit: it holds nothing.
            if constexpr (detail::has_description<A>) repair_text(alternative);
          },
          detail::as_variant(value));
    }
    // Enumerations and text scalars hold no free text.
  }
  // Numbers and booleans hold none either.
}

}  // namespace base::json
