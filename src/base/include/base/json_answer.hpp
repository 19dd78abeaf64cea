#pragma once
// Two opt-in reading rules for answers of outside services, which other writers' JSON may need:
// a member given twice counts once with the value given last, and a two-value choice is worded
// "expected `a` or `b`". The toolkit's own readers keep refusing duplicates and saying "one of".

#include <string>
#include <string_view>

#include "base/json_value.hpp"
#include "base/result.hpp"

namespace base::json {

// Reads exactly one JSON value like Value::parse, except that a member given twice in an object
// counts once, at the place of its first appearance, with the value given last.
Result<Value> parse_last_value_wins(std::string_view text);

// "unknown variant `{given}`, expected `{first}` or `{second}`", the given text shown one line as
// in every reading message; the log rendering names the given text by its size only.
Error unknown_variant_of_two(std::string_view given, std::string_view first, std::string_view second);

}  // namespace base::json
