#pragma once
// What one JSON text holds, counted without building it: for a caller that bounds a text from
// outside before reading it into a tree.

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace base::json {

struct Census {
  std::size_t values = 0;  // every value: containers, their members and elements, and scalars
  std::size_t depth = 0;   // the deepest nesting of containers; 0 for a scalar
  std::optional<std::size_t> elements;  // a top-level array's elements; none for any other value

  friend bool operator==(const Census&, const Census&) = default;
};

// Counts a text with the same reader as `Value::parse`, so both see the same value (a byte order
// mark before it included), while building nothing and keeping no more than its longest string.
// It refuses what `parse` refuses, with the same messages, except nesting deeper than 128, which
// it counts, and a member given twice, which it does not look for.
Result<Census> census(std::string_view text);

}  // namespace base::json
