// Row changes of an open list from the keys it shows and the keys it should show.

#include "orbrand_app/rows.hpp"

#include <algorithm>
#include <unordered_set>

namespace orbrand::view {

std::vector<RowOp> row_ops(const std::vector<std::string>& shown, const std::vector<std::string>& wanted) {
  std::vector<RowOp> ops;
  std::vector<std::string> rows = shown;
  const std::unordered_set<std::string> keep(wanted.begin(), wanted.end());
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (keep.count(rows[i]) != 0) continue;
    // Neighbouring rows that go leave as one removal.
    std::size_t first = i;
    while (first > 0 && keep.count(rows[first - 1]) == 0) --first;
    ops.push_back({RowOp::Kind::Remove, first, i - first + 1, 0});
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    i = first;
  }
  std::unordered_set<std::string> held(rows.begin(), rows.end());
  for (std::size_t j = 0; j < wanted.size(); ++j) {
    if (j < rows.size() && rows[j] == wanted[j]) continue;
    if (held.count(wanted[j]) == 0) {
      // A run of new keys comes in as one insert.
      std::size_t end = j + 1;
      while (end < wanted.size() && held.count(wanted[end]) == 0) ++end;
      ops.push_back({RowOp::Kind::Insert, j, end - j, 0});
      rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(j), wanted.begin() + static_cast<std::ptrdiff_t>(j),
                  wanted.begin() + static_cast<std::ptrdiff_t>(end));
      held.insert(wanted.begin() + static_cast<std::ptrdiff_t>(j), wanted.begin() + static_cast<std::ptrdiff_t>(end));
      j = end - 1;
      continue;
    }
    const auto from = std::find(rows.begin() + static_cast<std::ptrdiff_t>(j) + 1, rows.end(), wanted[j]);
    const auto at = static_cast<std::size_t>(from - rows.begin());
    ops.push_back({RowOp::Kind::Move, at, 1, j});
    std::string key = std::move(*from);
    rows.erase(from);
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(j), std::move(key));
  }
  return ops;
}

}  // namespace orbrand::view
