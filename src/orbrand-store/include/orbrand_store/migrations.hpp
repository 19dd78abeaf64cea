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

// `src/orbrand-store/summaries.sql`: small tables of figures added up per hour, with the index
// on them and the table of the read-write handles open on the file, which keep them in step with
// the rows they sum. Made like the indexes at every read-write open when missing, and filled from
// the rows then; reads use them only when all of them are there (`summary_objects`).
std::string_view summary_script();

// The names of the indexes `summary_script` and then `index_script` make, in their order.
std::vector<std::string_view> index_names();

// The tables `summary_script` makes, in its order.
std::vector<std::string_view> summary_objects();

}  // namespace orbrand_store
