// The decided proposals learning counts, read whole or followed from one look to the next.
//
// Following needs every write of a bot's proposals, whichever store function (or cascade) makes
// it, so the handle notes them itself: temporary triggers on this connection only put the id of
// each proposal inserted decided, deleted or changed in a column the rows hold into a temporary
// table, for the bots being followed. Nothing is written to the file, a write rolled back takes its note
// with it, and a handle opened afresh (a restart) follows nothing until it is asked for a whole
// window again. Writes through another connection (the sqlite3 program) are not noted.

#include "orbrand_store/decided_changes.hpp"

#include "orbrand_store/columns.hpp"
#include "orbrand_store/store.hpp"
#include "store_impl.hpp"

namespace orbrand_store {
namespace {

// A proposal inserted pending counts toward nothing until its status changes, so only inserts
// of another status (rehearsals) are noted. The store never changes a row's id or bot. Each
// trigger is kept small: every statement that writes a proposal is prepared afresh, and compiles
// the triggers of its kind with it.
constexpr std::string_view follow_writes = R"sql(
CREATE TEMP TABLE IF NOT EXISTS decided_followed (bot_id TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TEMP TABLE IF NOT EXISTS decided_written (
  bot_id TEXT NOT NULL, id TEXT NOT NULL, PRIMARY KEY (bot_id, id)) WITHOUT ROWID;
CREATE TEMP TRIGGER IF NOT EXISTS decided_written_insert AFTER INSERT ON main.actions
WHEN NEW.status != 'pending' AND NEW.bot_id IN (SELECT bot_id FROM decided_followed)
BEGIN
  INSERT OR IGNORE INTO decided_written (bot_id, id) VALUES (NEW.bot_id, NEW.id);
END;
CREATE TEMP TRIGGER IF NOT EXISTS decided_written_update
AFTER UPDATE OF tool, class, proposal, status, edited, created_at ON main.actions
WHEN NEW.bot_id IN (SELECT bot_id FROM decided_followed)
BEGIN
  INSERT OR IGNORE INTO decided_written (bot_id, id) VALUES (NEW.bot_id, NEW.id);
END;
CREATE TEMP TRIGGER IF NOT EXISTS decided_written_delete AFTER DELETE ON main.actions
WHEN OLD.bot_id IN (SELECT bot_id FROM decided_followed)
BEGIN
  INSERT OR IGNORE INTO decided_written (bot_id, id) VALUES (OLD.bot_id, OLD.id);
END;
)sql";

// The rows learning counts: made from the window's start on, neither pending nor executing, and
// not the bot's own instructions proposals. Of a card only its recipients are taken out, in SQL,
// so that a read of the window decodes a short list rather than every whole card.
constexpr std::string_view counted_columns =
    "SELECT a.id, a.created_at, a.class, COALESCE(json_extract(a.proposal, '$.recipients'), '[]'), a.status, "
    "a.edited ";
constexpr std::string_view counted_condition =
    "a.bot_id = ?1 AND a.created_at >= ?2 AND a.status NOT IN ('pending', 'executing') "
    "AND a.tool != 'instructions_propose'";

// Of the whole window, through the bot's index.
std::string whole_window() {
  return std::string(counted_columns) + "FROM actions a WHERE " + std::string(counted_condition);
}

// Of the noted ids only: the cross join walks the notes and looks each row up by its id, where a
// plain condition on the ids could have the planner walk the bot's whole index instead.
std::string noted_rows() {
  return std::string(counted_columns) +
         "FROM temp.decided_written w CROSS JOIN main.actions a ON a.id = w.id WHERE w.bot_id = ?1 AND " +
         std::string(counted_condition);
}

base::Result<CountedAction> counted_row(const sql::Row& row) {
  sql::RowReader read(row);
  return read.finish(CountedAction{
      .id = read.get<std::string>(0),
      .created_at = read.get<std::string>(1),
      .decided =
          DecidedAction{
              .klass = read.get<orbrand_policy::ActionClass>(2),
              .recipients = read.json<std::vector<std::string>>(3),
              .status = read.get<orbrand_ipc::ActionStatus>(4),
              .edited = read.get<bool>(5),
          },
  });
}

base::Result<bool> followed(sqlite3* db, std::string_view bot) {
  const auto tables = TRY(sql::query_value<std::int64_t>(
      db, "SELECT count(*) FROM temp.sqlite_master WHERE type = 'trigger' AND name LIKE 'decided_written_%'"));
  if (tables.value_or(0) != 3) return false;
  return TRY(sql::query_value<std::int64_t>(db, "SELECT 1 FROM temp.decided_followed WHERE bot_id = ?1", bot))
      .has_value();
}

}  // namespace

base::Result<std::vector<DecidedAction>> Store::decided_actions(std::string_view bot, base::Instant since) {
  return sql::query_rows(
      impl_->db(), whole_window(),
      [](const sql::Row& row) -> base::Result<DecidedAction> { return TRY(counted_row(row)).decided; }, bot, since);
}

base::Result<DecidedChanges> decided_changes(Store& store, std::string_view bot, base::Instant since, bool whole) {
  sqlite3* db = detail::StoreAccess::connection(store);
  DecidedChanges changes;
  if (whole || !TRY(followed(db, bot))) {
    TRY(sql::execute_batch(db, follow_writes));
    TRY(sql::execute(db, "INSERT OR IGNORE INTO temp.decided_followed (bot_id) VALUES (?1)", bot));
    TRY(sql::execute(db, "DELETE FROM temp.decided_written WHERE bot_id = ?1", bot));
    changes.whole = true;
    changes.rows = TRY(sql::query_rows(db, whole_window(), counted_row, bot, since));
    return changes;
  }
  changes.written = TRY(sql::query_rows(
      db, "SELECT id FROM temp.decided_written WHERE bot_id = ?1",
      [](const sql::Row& row) { return row.get<std::string>(0); }, bot));
  if (changes.written.empty()) return changes;
  changes.rows = TRY(sql::query_rows(db, noted_rows(), counted_row, bot, since));
  TRY(sql::execute(db, "DELETE FROM temp.decided_written WHERE bot_id = ?1", bot));
  return changes;
}

base::Result<orbrand_policy::Policy> bot_policy(Store& store, std::string_view bot) {
  auto policy = TRY(sql::query_row(
      detail::StoreAccess::connection(store), "SELECT policy FROM bots WHERE id = ?1",
      [](const sql::Row& row) -> base::Result<orbrand_policy::Policy> {
        sql::RowReader read(row);
        return read.finish(read.json<orbrand_policy::Policy>(0));
      },
      bot));
  if (!policy) return base::fail("no bot " + std::string(bot));
  return std::move(*policy);
}

}  // namespace orbrand_store
