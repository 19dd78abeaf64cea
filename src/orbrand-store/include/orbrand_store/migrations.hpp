#pragma once
// The schema as an ordered list of SQL scripts. Script n (from 1) takes a file from schema version
// n - 1 to n; the version this build knows is the length of the list. A change to the schema is a
// new script at the end, never an edit of an old one: files in use were made by the old text.

#include <cstddef>
#include <span>
#include <string_view>

namespace orbrand_store {

inline constexpr std::size_t migration_count = 32;

// The scripts of `src/orbrand-store/migrations/`, in order.
std::span<const std::string_view> migrations();

}  // namespace orbrand_store
