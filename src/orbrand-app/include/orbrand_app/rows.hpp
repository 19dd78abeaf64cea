#pragma once
// Row changes of an open list, worked out from the keys it shows and the keys it should show, so
// that a list model reports inserts, moves and removals instead of making every row anew (which
// would lose the list's scroll position and its delegates' state).

#include <cstddef>
#include <string>
#include <vector>

namespace orbrand::view {

struct RowOp {
  enum class Kind { Remove, Insert, Move };
  Kind kind = Kind::Remove;
  std::size_t at = 0;     // Remove, Insert: the first row; Move: the row taken
  std::size_t count = 1;  // Remove, Insert: how many rows
  std::size_t to = 0;     // Move: where it goes, counted before the move (always below `at`)

  friend bool operator==(const RowOp&, const RowOp&) = default;
};

// The operations that turn `shown` into `wanted`, to be applied in order, each on the rows as the
// ones before left them: removals from the last row up, then inserts and moves from the first row
// down. Keys are unique within each list. Nothing when the two are equal.
std::vector<RowOp> row_ops(const std::vector<std::string>& shown, const std::vector<std::string>& wanted);

}  // namespace orbrand::view
