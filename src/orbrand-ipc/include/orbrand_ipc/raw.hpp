#pragma once
// Records of the protocol whose own descriptions live in the packs library, not yet built: each
// is carried as its JSON value, members in the order received, and written back unchanged. Only
// null is refused where one is required. Each gives way to its real record, with the same JSON
// form, when that record exists.

#include "base/json.hpp"
#include "base/json_union.hpp"
#include "base/json_value.hpp"

namespace orbrand_ipc::raw {

// A bot and its routines, as a pack or an export carries them.
struct Recipe {
  base::json::Value json;
  friend bool operator==(const Recipe&, const Recipe&) = default;
};
// An installed industry pack.
struct PackInfo {
  base::json::Value json;
  friend bool operator==(const PackInfo&, const PackInfo&) = default;
};

}  // namespace orbrand_ipc::raw

template <>
inline constexpr auto base::json::describe<orbrand_ipc::raw::Recipe> =
    base::json::newtype(&orbrand_ipc::raw::Recipe::json).refusing_null("struct Recipe");
template <>
inline constexpr auto base::json::describe<orbrand_ipc::raw::PackInfo> =
    base::json::newtype(&orbrand_ipc::raw::PackInfo::json).refusing_null("struct PackInfo");

// Compiled once, in records.cpp.
BASE_JSON_EXTERN(orbrand_ipc::raw::Recipe);
BASE_JSON_EXTERN(orbrand_ipc::raw::PackInfo);
