// A bot's memories and skills.

#include "base/utf8.hpp"
#include "orbrand_store/columns.hpp"
#include "orbrand_store/store.hpp"
#include "store_impl.hpp"

namespace orbrand_store {
namespace {

using orbrand_ipc::Memory;
using orbrand_ipc::Skill;

// Counted in characters after trimming, not in bytes: 2000 two-byte letters take 4000 bytes and
// still fit.
constexpr std::size_t memory_max_characters = 2000;

// Read by position by `memory_row` and `skill_row`.
constexpr std::string_view memory_columns =
    "SELECT id, bot_id, text, written_by, after_outside_text, updated_at FROM memories ";
// The space that ends this text, like the one above, lets callers append their WHERE clause
// directly.
constexpr std::string_view skill_columns =
    "SELECT id, bot_id, name, steps, check_text, boundary, on_failure, updated_at FROM skills ";

// Fields are matched to columns by number alone, so swapping two text columns in the SELECT would
// still compile and fill the wrong fields.
base::Result<Memory> memory_row(const sql::Row& row) {
  sql::RowReader read(row);
  return read.finish(Memory{
      .id = read.get<std::string>(0),
      .bot = read.get<std::string>(1),
      .text = read.get<std::string>(2),
      .written_by = read.get<std::string>(3),
      .after_outside_text = read.get<bool>(4),
      .updated_at = read.get<base::Instant>(5),
  });
}

// Column 4, `check_text` in the table, becomes the field `check`; a column added to the SELECT
// belongs at the end, or every later number here shifts.
base::Result<Skill> skill_row(const sql::Row& row) {
  sql::RowReader read(row);
  return read.finish(Skill{
      .id = read.get<std::string>(0),
      .bot = read.get<std::string>(1),
      .name = read.get<std::string>(2),
      .steps = read.get<std::string>(3),
      .check = read.get<std::string>(4),
      .boundary = read.get<std::string>(5),
      .on_failure = read.get<std::string>(6),
      .updated_at = read.get<base::Instant>(7),
  });
}

// Unicode scalar values; a broken byte sequence counts as one.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  // `decode` moves `pos` past what it read, so the count goes up once per character: "é!" is three
  // bytes but two passes, giving 2.
  for (std::size_t pos = 0; pos < text.size(); ++count) base::utf8::decode(text, pos);
  return count;
}

std::string trimmed(std::string_view text) { return std::string(base::utf8::trim_white_space(text)); }

}  // namespace

// With an id this rewrites that memory, without one it adds a new one. The text is checked before
// either write, and both paths return the row as read back from the database.
base::Result<Memory> Store::save_memory(std::string_view bot, const std::optional<std::string>& id,
                                        std::string_view text, std::string_view written_by,
                                        bool after_outside_text) {
  sqlite3* db = impl_->db();
  // A view into `text`, not a copy. Text of white space alone ends up empty and is refused below.
  const std::string_view kept = base::utf8::trim_white_space(text);
  if (kept.empty()) return base::fail("an empty memory");
  if (characters(kept) > memory_max_characters)
    return base::fail("a memory can be at most " + std::to_string(memory_max_characters) + " characters");
  const std::string at = time_text(now());

  if (id) {
    // `created_at` is left alone, so an edited memory keeps its place in the list. SQLite counts a
    // matched row as changed even if its values stay the same, so zero changes means no row
    // matched. No other write may come between this statement and that check.
    TRY(sql::execute(db,
                     "UPDATE memories SET text = ?3, written_by = ?4, after_outside_text = ?5, updated_at = ?6 "
                     "WHERE id = ?1 AND bot_id = ?2",
                     *id, bot, kept, written_by, after_outside_text, at));
    // Another bot's memory is "no memory" to this one.
    if (sqlite3_changes64(db) == 0) return base::fail("no memory " + *id);
    return memory(*id);
  }
  // An unknown bot is named as such, not left to the foreign key's message.
  TRY(this->bot(bot));
  const std::string new_memory = new_id();
  // ?6 is bound once and fills both times, so a new memory starts with `created_at` equal to
  // `updated_at`.
  TRY(sql::execute(db,
                   "INSERT INTO memories (id, bot_id, text, written_by, after_outside_text, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
                   new_memory, bot, kept, written_by, after_outside_text, at));
  return memory(new_memory);
}

base::Result<std::vector<Memory>> Store::memories(std::string_view bot) {
  return sql::query_rows(impl_->db(), std::string(memory_columns) + "WHERE bot_id = ?1 ORDER BY created_at",
                         memory_row, bot);
}

// Looks the memory up by id alone, whichever bot it belongs to, and turns a missing row into a
// failure.
base::Result<Memory> Store::memory(std::string_view id) {
  auto found = TRY(sql::query_row(impl_->db(), std::string(memory_columns) + "WHERE id = ?1", memory_row, id));
  if (!found) return base::fail("no memory " + std::string(id));
  return std::move(*found);
}

base::Result<Memory> Store::delete_memory(std::string_view id) {
  // Read before the delete, since the caller gets the removed memory back; an unknown id fails
  // here and nothing is deleted.
  Memory gone = TRY(memory(id));
  TRY(sql::execute(impl_->db(), "DELETE FROM memories WHERE id = ?1", id));
  return gone;
}

// A skill is identified by its bot and name, not by an id from the caller: saving "weekly report "
// after "Weekly Report" rewrites the same row, which then carries the newer spelling.
base::Result<Skill> Store::save_skill(const NewSkill& skill) {
  sqlite3* db = impl_->db();
  const std::string at = time_text(now());
  // Trimmed before the lookup, so that stray spaces around a name don't create a second skill.
  const std::string name = trimmed(skill.name);
  // Steps stay as the agent wrote them: indented code or a nested list in a skill needs its
  // leading spaces.
  // SQLite's lower() folds A to Z only: the match ignores ASCII case and nothing else.
  const auto found = TRY(sql::query_value<std::string>(
      db, "SELECT id FROM skills WHERE bot_id = ?1 AND lower(name) = lower(?2)", skill.bot, name));

  if (found) {
    // The id and `created_at` survive the rewrite; every other field is replaced, with nothing
    // merged from the old skill.
    TRY(sql::execute(db,
                     "UPDATE skills SET name = ?2, steps = ?3, check_text = ?4, boundary = ?5, on_failure = ?6, "
                     "updated_at = ?7 WHERE id = ?1",
                     *found, name, skill.steps, trimmed(skill.check), trimmed(skill.boundary),
                     trimmed(skill.on_failure), at));
    return this->skill(*found);
  }
  const std::string new_skill = new_id();
  TRY(sql::execute(db,
                   "INSERT INTO skills (id, bot_id, name, steps, check_text, boundary, on_failure, created_at, "
                   "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
                   new_skill, skill.bot, name, skill.steps, trimmed(skill.check), trimmed(skill.boundary),
                   trimmed(skill.on_failure), at));
  return this->skill(new_skill);
}

// Ordered by creation, so rewriting a skill doesn't move it in the list.
base::Result<std::vector<Skill>> Store::skills(std::string_view bot) {
  return sql::query_rows(impl_->db(), std::string(skill_columns) + "WHERE bot_id = ?1 ORDER BY created_at", skill_row,
                         bot);
}

base::Result<Skill> Store::skill(std::string_view id) {
  auto found = TRY(sql::query_row(impl_->db(), std::string(skill_columns) + "WHERE id = ?1", skill_row, id));
  if (!found) return base::fail("no skill " + std::string(id));
  return std::move(*found);
}

base::Result<Skill> Store::delete_skill(std::string_view id) {
  // Fetched first for the same reason as in `delete_memory`: after the DELETE there is no row left
  // to return.
  Skill gone = TRY(skill(id));
  TRY(sql::execute(impl_->db(), "DELETE FROM skills WHERE id = ?1", id));
  return gone;
}

}  // namespace orbrand_store
