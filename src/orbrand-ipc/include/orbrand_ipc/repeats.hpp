#pragma once
// A record that refuses every member named twice, also one it does not know. A text parsed with
// kept duplicates (a pack's content, where a file's path may repeat) would otherwise let an
// unknown member repeat unnoticed, while the same text parsed plainly is refused.

#include <cstdint>
#include <string>

#include "base/json.hpp"

namespace orbrand_ipc {

template <class Record>
struct RefusingRepeats {
  Record record;

  template <class C>
  bool read(base::json::detail::Reader& r, std::uint32_t index, C& out) const {
    if (r.node(index).kind == base::json::detail::Kind::object && !r.unique_members(index, false)) return false;
    return record.read(r, index, out);
  }
  template <class C>
  void write(std::string& out, const C& value) const {
    record.write(out, value);
  }
};

template <class Record>
constexpr RefusingRepeats<Record> refusing_repeats(Record record) {
  return {record};
}

}  // namespace orbrand_ipc
