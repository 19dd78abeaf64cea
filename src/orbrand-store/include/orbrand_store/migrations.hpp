#pragma once
// The schema as an ordered list of SQL scripts. Script n (from 1) takes a file from schema version
// n - 1 to n; the version this build knows is the length of the list. A change to the schema is a
// new script at the end, never an edit of an old one: files in use were made by the old text.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace orbrand_store {

inline constexpr std::size_t migration_count = 32;

// The scripts of `src/orbrand-store/migrations/`, in order.
std::span<const std::string_view> migrations();

// `src/orbrand-store/indexes.sql`: indexes that only make reads faster, each made with
// CREATE INDEX IF NOT EXISTS. They are no part of the schema version, which other readers of the
// file rely on: every read-write open creates the missing ones after the migrations, and reads
// are correct without them.
std::string_view index_script();

// The names of the indexes `index_script` makes, in its order.
std::vector<std::string_view> index_names();

}  // namespace orbrand_store
