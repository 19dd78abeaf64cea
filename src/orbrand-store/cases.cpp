// Cases: shared pieces of work with their members, entries and attached proposals.

#include <sqlite3.h>

#include <string>
#include <utility>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "action_rows.hpp"
#include "characters.hpp"
#include "orbrand_ipc/names.hpp"
#include "orbrand_store/columns.hpp"
#include "orbrand_store/store.hpp"
#include "store_impl.hpp"

namespace orbrand_store {
namespace {

using orbrand_ipc::Action;
using orbrand_ipc::Case;
using orbrand_ipc::CaseEntry;
using orbrand_ipc::CaseEntryKind;
using orbrand_ipc::CaseStatus;

// The columns every read of a case selects, in the order `case_row` reads them; the entry count
// is served by the index on (case_id, id).
constexpr std::string_view case_columns =
    "SELECT c.id, c.title, c.status, c.opened_by, c.created_at, c.updated_at, "
    "(SELECT COUNT(*) FROM case_entries e WHERE e.case_id = c.id) FROM cases c ";

// Reads by position, so a column added to or moved in `case_columns` must be matched here. The
// members are not part of the row and stay empty until `with_members` or the loop in `cases` fills
// them. The first column that cannot be read ends the function with its error.
base::Result<Case> case_row(const sql::Row& row) {
  Case read;
  read.id = TRY(row.get<std::string>(0));
  read.title = TRY(row.get<std::string>(1));
  read.status = TRY(row.get<CaseStatus>(2));
  // Optional because the column can be NULL: `open_case` stores NULL when it is given no opener.
  read.opened_by = TRY(row.get<std::optional<std::string>>(3));
  read.created_at = TRY(row.get<base::Instant>(4));
  read.updated_at = TRY(row.get<base::Instant>(5));
  read.entries = TRY(row.get<std::uint32_t>(6));
  return read;
}

// `entry_row` reads these by position, 0 for id through 6 for created_at. The trailing space lets
// callers append their WHERE clause directly.
constexpr std::string_view entry_columns =
    "SELECT id, bot_id, kind, key, text, outside, created_at FROM case_entries ";

base::Result<CaseEntry> entry_row(const sql::Row& row) {
  CaseEntry entry;
  entry.id = TRY(row.get<std::int64_t>(0));
  entry.bot = TRY(row.get<std::optional<std::string>>(1));
  entry.kind = TRY(row.get<CaseEntryKind>(2));
  entry.key = TRY(row.get<std::optional<std::string>>(3));
  entry.text = TRY(row.get<std::string>(4));
  entry.outside = TRY(row.get<bool>(5));
  entry.created_at = TRY(row.get<base::Instant>(6));
  return entry;
}

base::Error no_case(std::string_view id) { return base::fail("no case " + std::string(id)); }

// Members in the order they were added. The table's key is (case_id, bot_id), so a lookup
// through it alone would list them by bot id; the row id keeps the order of adding, and a
// member added again gets a row id above every other.
base::Result<std::vector<std::string>> members_of(sqlite3* db, std::string_view case_id) {
  return sql::query_rows(
      db, "SELECT bot_id FROM case_members WHERE case_id = ?1 ORDER BY rowid",
      [](const sql::Row& row) { return row.get<std::string>(0); }, case_id);
}

// Takes the case by value so that `case_` can move in the row it has just read. Needs `read.id` to
// be set already.
base::Result<Case> with_members(sqlite3* db, Case read) {
  read.members = TRY(members_of(db, read.id));
  return read;
}

// Adding a bot that is already a member changes nothing, so it keeps its row id and with it its
// place in the order `members_of` returns.
constexpr std::string_view add_member =
    "INSERT INTO case_members (case_id, bot_id) VALUES (?1, ?2) ON CONFLICT (case_id, bot_id) DO NOTHING";

}  // namespace

// Stores the case and its first members in one transaction, then reads the result back through
// `case_`. The title is stored trimmed, and one of nothing but white space is refused before
// anything is written.
base::Result<Case> Store::open_case(std::string_view title, const std::optional<std::string>& opened_by,
                                    const std::vector<std::string>& members) {
  const std::string_view trimmed = base::utf8::trim_white_space(title);
  if (trimmed.empty()) return base::fail("a case needs a title");
  TRY(orbrand_ipc::check_name(trimmed));
  const std::string id = new_id();
  const base::Instant now = impl_->clock();
  {
    // Immediate takes SQLite's write lock at the start, not at the first INSERT. An error in any
    // statement below returns before the commit, so no case appears with only some of its members.
    auto transaction = TRY(sql::Transaction::immediate(impl_->db()));
    TRY(sql::execute(impl_->db(),
                     "INSERT INTO cases (id, title, status, opened_by, created_at, updated_at) "
                     "VALUES (?1, ?2, 'open', ?3, ?4, ?4)",
                     id, trimmed, opened_by, now));
    // A bot named twice in `members` is added once, at its first place: a, b, a gives the members
    // a, b.
    for (const auto& member : members) TRY(sql::execute(impl_->db(), add_member, id, member));
    TRY(transaction.commit());
  }
  return case_(id);
}

base::Result<Case> Store::case_(std::string_view id) {
  auto found = TRY(sql::query_row(impl_->db(), std::string(case_columns) + "WHERE c.id = ?1", case_row, id));
  if (!found) return no_case(id);
  return with_members(impl_->db(), std::move(*found));
}

// Without `member` the second condition holds for every case; with one, only cases that have it as
// a member remain. `all` lets in cases that are not open. Most recently updated cases come first.
base::Result<std::vector<Case>> Store::cases(const std::optional<std::string>& member, bool all) {
  // Equal update times (one clock reading for several writes) fall back on the ids, which rise
  // with time, so the list and its cut at 200 do not change between calls.
  auto found = TRY(sql::query_rows(impl_->db(),
                                   std::string(case_columns) +
                                       "WHERE (?1 OR c.status = 'open') AND (?2 IS NULL OR EXISTS ("
                                       "SELECT 1 FROM case_members m WHERE m.case_id = c.id AND m.bot_id = ?2)) "
                                       "ORDER BY c.updated_at DESC, c.id DESC LIMIT ?3",
                                   case_row, all, member, static_cast<std::int64_t>(cases_listed)));
  // One more query per listed case, after the LIMIT has been applied, so the number of these
  // queries is bounded by `cases_listed`.
  for (auto& read : found) read.members = TRY(members_of(impl_->db(), read.id));
  return found;
}

// Adds an entry and moves the case's update time in the same transaction, then returns the entry
// as stored. The text is trimmed before it is checked, so white space around it does not count
// towards the limit.
base::Result<CaseEntry> Store::add_case_entry(std::string_view case_id, const std::optional<std::string>& bot,
                                              CaseEntryKind kind, const std::optional<std::string>& key,
                                              std::string_view text, bool outside) {
  const std::string_view trimmed = base::utf8::trim_white_space(text);
  if (trimmed.empty()) return base::fail("an empty entry");
  if (detail::count_characters(trimmed) > case_entry_limit)
    return base::fail("an entry can be at most " + std::to_string(case_entry_limit) + " characters");
  // Read once, so the entry's creation time and the case's update time are equal.
  const base::Instant now = impl_->clock();
  // A view into `*key`, which outlives the INSERT that binds it. A key that is missing or only
  // white space stays empty here and is stored as NULL.
  std::optional<std::string_view> trimmed_key;
  if (key) {
    const std::string_view k = base::utf8::trim_white_space(*key);
    if (!k.empty()) trimmed_key = k;
  }

  std::int64_t entry_id = 0;
  {
    auto transaction = TRY(sql::Transaction::immediate(impl_->db()));
    // Comes before the INSERT because it also tells whether the case exists: an id that matches no
    // row changes none. The count has to be read before another statement on this connection
    // replaces it.
    TRY(sql::execute(impl_->db(), "UPDATE cases SET updated_at = ?2 WHERE id = ?1", case_id, now));
    if (sqlite3_changes64(impl_->db()) == 0) return no_case(case_id);
    TRY(sql::execute(impl_->db(),
                     "INSERT INTO case_entries (case_id, bot_id, kind, key, text, outside, created_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                     case_id, bot, kind, trimmed_key, trimmed, outside, now));
    // Must follow the INSERT directly, since a later insert on the connection would replace the
    // value. The lookup below relies on `id` being the table's row id.
    entry_id = sqlite3_last_insert_rowid(impl_->db());
    TRY(transaction.commit());
  }
  // The store's lock is held from the insert to here, so the row is there.
  auto entry = TRY(sql::query_row(impl_->db(), std::string(entry_columns) + "WHERE id = ?1", entry_row, entry_id));
  if (!entry) return base::fail("the new entry " + std::to_string(entry_id) + " is gone");
  return std::move(*entry);
}

// Oldest entry first, by id. A case without entries and an id that matches no case both give an
// empty list, not an error.
base::Result<std::vector<CaseEntry>> Store::case_entries(std::string_view case_id) {
  return sql::query_rows(impl_->db(), std::string(entry_columns) + "WHERE case_id = ?1 ORDER BY id", entry_row,
                         case_id);
}

// Oldest first, leaving out actions whose status is 'simulated'.
base::Result<std::vector<Action>> Store::case_actions(std::string_view case_id) {
  return sql::query_rows(impl_->db(),
                         action_query("FROM actions WHERE case_id = ?1 AND status <> 'simulated' ORDER BY created_at"),
                         action_row, case_id);
}

// The update time moves even when the membership did not change, as when the bot was already a
// member or was not one to remove. That also restarts the wait measured by `stalled_cases_for`.
base::Result<void> Store::set_case_member(std::string_view case_id, std::string_view bot, bool add) {
  if (add)
    TRY(sql::execute(impl_->db(), add_member, case_id, bot));
  else
    TRY(sql::execute(impl_->db(), "DELETE FROM case_members WHERE case_id = ?1 AND bot_id = ?2", case_id, bot));
  return sql::execute(impl_->db(), "UPDATE cases SET updated_at = ?2 WHERE id = ?1", case_id, impl_->clock());
}

// The new update time doubles as the closing time that `cases_between` counts by.
base::Result<void> Store::set_case_status(std::string_view case_id, CaseStatus status) {
  TRY(sql::execute(impl_->db(), "UPDATE cases SET status = ?2, updated_at = ?3 WHERE id = ?1", case_id, status,
                   impl_->clock()));
  // SQLite counts rows matched by the WHERE clause, even if their values stay the same, so setting
  // the status a case already has is not taken for a missing case.
  if (sqlite3_changes64(impl_->db()) == 0) return no_case(case_id);
  return {};
}

base::Result<bool> Store::is_case_member(std::string_view case_id, std::string_view bot) {
  const auto found =
      TRY(sql::query_value<std::int64_t>(impl_->db(), "SELECT 1 FROM case_members WHERE case_id = ?1 AND bot_id = ?2",
                                         case_id, bot));
  return found.has_value();
}

// Gives one item per entry, in the order of entry ids, so a case with three new entries appears
// three times. `since` is exclusive: an entry made exactly then is left out. Only open cases that
// have the bot as a member now are considered.
base::Result<std::vector<CaseChange>> Store::case_changes_for(std::string_view bot, base::Instant since) {
  // An entry without a writer (the user's or the system's) counts as someone else's.
  return sql::query_rows(
      impl_->db(),
      "SELECT e.case_id, e.bot_id, e.created_at FROM case_entries e JOIN cases c ON c.id = e.case_id "
      "WHERE c.status = 'open' AND e.created_at > ?2 AND (e.bot_id IS NULL OR e.bot_id <> ?1) "
      "AND EXISTS (SELECT 1 FROM case_members m WHERE m.case_id = e.case_id AND m.bot_id = ?1) ORDER BY e.id",
      [](const sql::Row& row) -> base::Result<CaseChange> {
        sql::RowReader read(row);
        return read.finish(CaseChange{read.get<std::string>(0), read.get<std::optional<std::string>>(1),
                                      read.get<base::Instant>(2)});
      },
      bot, since);
}

// Open cases of the bot last updated strictly before `before`, the longest untouched first. New
// entries, member changes and status changes all move that time. The key on (case_id, bot_id)
// keeps the join from listing a case twice.
base::Result<std::vector<StalledCase>> Store::stalled_cases_for(std::string_view bot, base::Instant before) {
  return sql::query_rows(
      impl_->db(),
      "SELECT c.id, c.updated_at FROM cases c JOIN case_members m ON m.case_id = c.id AND m.bot_id = ?1 "
      "WHERE c.status = 'open' AND c.updated_at < ?2 ORDER BY c.updated_at",
      [](const sql::Row& row) -> base::Result<StalledCase> {
        sql::RowReader read(row);
        return read.finish(StalledCase{read.get<std::string>(0), read.get<base::Instant>(1)});
      },
      bot, before);
}

// Counts cases created in the period, and cases closed now whose last update falls in it. The end
// is exclusive, so with periods 10 to 20 and 20 to 30 a case created at 20 counts only in the
// second. One case can count in both numbers. SUM over an empty table is NULL, which COALESCE
// turns into 0.
base::Result<CaseCounts> Store::cases_between(base::Instant from, base::Instant to) {
  auto counts = TRY(sql::query_row(
      impl_->db(),
      "SELECT COALESCE(SUM(created_at >= ?1 AND created_at < ?2), 0), "
      "COALESCE(SUM(status = 'closed' AND updated_at >= ?1 AND updated_at < ?2), 0) FROM cases",
      [](const sql::Row& row) -> base::Result<CaseCounts> {
        sql::RowReader read(row);
        return read.finish(CaseCounts{read.get<std::uint32_t>(0), read.get<std::uint32_t>(1)});
      },
      from, to));
  // An aggregate without GROUP BY yields one row even for an empty table; the fallback only covers
  // the optional that `query_row` returns.
  return counts.value_or(CaseCounts{});
}

}  // namespace orbrand_store
