// Routines and the calls of their webhook addresses.

#include <string>
#include <utility>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "characters.hpp"
#include "orbrand_ipc/names.hpp"
#include "orbrand_store/columns.hpp"
#include "orbrand_store/store.hpp"
#include "store_impl.hpp"

namespace orbrand_store {
namespace {

using orbrand_ipc::Condition;
using orbrand_ipc::Routine;
using tavik_core::orchestration::Schedule;

// The columns every read of a routine selects, in the order `routine_row` reads them.
constexpr std::string_view routine_columns =
    "SELECT id, bot_id, name, prompt, schedule, enabled, next_run_at, last_run_at, created_by, created_at, "
    "condition FROM routines ";

// Columns are read by position, so a column added to or moved in `routine_columns` must change its
// index here too. The first value that does not convert ends the read with its error.
base::Result<Routine> routine_row(const sql::Row& row) {
  Routine routine;
  routine.id = TRY(row.get<std::string>(0));
  routine.bot = TRY(row.get<std::string>(1));
  routine.name = TRY(row.get<std::string>(2));
  routine.prompt = TRY(row.get<std::string>(3));
  routine.schedule = TRY(row.json<Schedule>(4));
  routine.enabled = TRY(row.get<bool>(5));
  routine.next_run_at = TRY(row.get<std::optional<base::Instant>>(6));
  routine.last_run_at = TRY(row.get<std::optional<base::Instant>>(7));
  routine.created_by = TRY(row.get<std::string>(8));
  routine.created_at = TRY(row.get<base::Instant>(9));
  // NULL marks a routine that runs on its schedule alone and leaves `condition` unset. Other text
  // must parse, so a malformed condition, which the lookups by condition pass over, makes this
  // read fail.
  if (!row.is_null(10)) routine.condition = TRY(row.json<Condition>(10));
  return routine;
}

// The lookups by condition read the stored JSON with SQLite's own functions, so the member names
// "kind", "bot" and "token" are part of the stored form. Their conditions are spelt as in the
// routines_run_finished_bot and routines_webhook_token indexes (indexes.sql), or the planner
// walks every routine; a condition that is not JSON at all is passed over, as those indexes
// leave it out.
constexpr std::string_view woken_by_bot =
    "SELECT id FROM routines WHERE enabled = 1 AND json_valid(condition) "
    "AND json_extract(condition, '$.kind') = 'run_finished' AND json_extract(condition, '$.bot') = ?1";

// Callers may give two routines the same token; the oldest wins, so repeated calls always go to
// the same routine.
constexpr std::string_view webhook_routine =
    "SELECT id FROM routines WHERE enabled = 1 AND json_valid(condition) "
    "AND json_extract(condition, '$.kind') = 'webhook' AND json_extract(condition, '$.token') = ?1 "
    "ORDER BY created_at, id LIMIT 1";

base::Error no_routine(std::string_view id) { return base::fail("no routine " + std::string(id)); }

// The condition as it is stored: a webhook without a token gets a new random one, 32 lower-case
// hexadecimal digits, hard to guess because the address is all a caller needs.
Condition stored_condition(Condition condition) {
  // Only an empty token is replaced; one the caller chose is kept, even if another routine already
  // has it. The pointer reaches into the by-value parameter, so the copy returned carries the
  // token and the caller's condition stays as it was.
  if (auto* webhook = std::get_if<Condition::Webhook>(&condition); webhook && webhook->token.empty())
    webhook->token = base::Uuid::v4().to_simple();
  return condition;
}

}  // namespace

// Everything is checked before the single INSERT, so a refused routine leaves no row behind. The
// result is read back from the table and so carries the id and any token made here.
base::Result<Routine> Store::create_routine(std::string_view bot, std::string_view name, std::string_view prompt,
                                            const Schedule& schedule, const std::optional<Condition>& condition,
                                            std::string_view created_by) {
  TRY(schedule.validate());
  const std::string_view trimmed_name = base::utf8::trim_white_space(name);
  const std::string_view trimmed_prompt = base::utf8::trim_white_space(prompt);
  // Tested after trimming, so a name or prompt of nothing but white space is refused as well. The
  // trimmed texts are the ones stored.
  if (trimmed_name.empty() || trimmed_prompt.empty()) return base::fail("a routine needs a name and a prompt");
  TRY(orbrand_ipc::check_name(trimmed_name));
  if (const auto* waits = condition ? std::get_if<Condition::RunFinished>(&*condition) : nullptr) {
    // `wake_routines_after` makes a waiting routine due when its bot finishes, so a bot waiting
    // for itself would be made due again by its own runs.
    if (waits->bot == bot) return base::fail("a bot cannot wait for itself to finish");
    // Called only for its error: the bot waited for must exist.
    TRY(this->bot(waits->bot));
  }
  const std::optional<Condition> stored =
      condition ? std::optional<Condition>(stored_condition(*condition)) : std::nullopt;

  // One reading of the clock serves the first run, the creation time and the watermark, so the
  // three agree.
  const base::Instant now = impl_->clock();
  const auto next = schedule.next_after(now);
  if (!next) return base::fail("the schedule never runs");
  // An unknown bot is named as such, not left to the foreign key's message.
  TRY(this->bot(bot));

  const std::string id = new_id();
  const std::optional<std::string> condition_text =
      stored ? std::optional<std::string>(json_text(*stored)) : std::nullopt;
  // Only a routine with a condition starts with a watermark, its creation instant; for the others
  // the column stays NULL.
  const std::optional<base::Instant> watermark = stored ? std::optional<base::Instant>(now) : std::nullopt;
  // `enabled` and `last_run_at` are not named, so they take the table's defaults.
  TRY(sql::execute(impl_->db(),
                   "INSERT INTO routines (id, bot_id, name, prompt, schedule, next_run_at, created_by, created_at, "
                   "condition, watermark) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                   id, bot, trimmed_name, trimmed_prompt, json_text(schedule), *next, created_by, now, condition_text,
                   watermark));
  return routine(id);
}

base::Result<Routine> Store::routine(std::string_view id) {
  auto found = TRY(sql::query_row(impl_->db(), std::string(routine_columns) + "WHERE id = ?1", routine_row, id));
  if (!found) return no_routine(id);
  return std::move(*found);
}

base::Result<std::vector<Routine>> Store::routines(const std::optional<std::string>& bot) {
  if (bot)
    return sql::query_rows(impl_->db(), std::string(routine_columns) + "WHERE bot_id = ?1 ORDER BY created_at",
                           routine_row, *bot);
  return sql::query_rows(impl_->db(), std::string(routine_columns) + "ORDER BY created_at", routine_row);
}

// The row is read before it is deleted, because the caller gets it back; an unknown id fails here
// and deletes nothing.
base::Result<Routine> Store::delete_routine(std::string_view id) {
  Routine gone = TRY(routine(id));
  TRY(sql::execute(impl_->db(), "DELETE FROM routines WHERE id = ?1", id));
  return gone;
}

// This only reads: a routine comes back on every call until its `next_run_at` is moved. One due
// exactly at `now` is included, while those of archived bots keep their rows but are held back.
base::Result<std::vector<Routine>> Store::due_routines(base::Instant now) {
  return sql::query_rows(impl_->db(),
                         std::string(routine_columns) +
                             "WHERE enabled = 1 AND next_run_at IS NOT NULL AND next_run_at <= ?1 "
                             "AND bot_id IN (SELECT id FROM bots WHERE archived = 0) ORDER BY next_run_at",
                         routine_row, now);
}

base::Result<Routine> Store::advance_routine(std::string_view id, base::Instant at, bool ran) {
  const Routine current = TRY(routine(id));
  // Counted from `at`, not from the stored time, so missed runs are not caught up: a routine set
  // for every full hour, due at 09:00 and advanced at 12:30, is next due at 13:00. This also
  // replaces the instant a wake wrote. With no further time the column becomes NULL and
  // `due_routines` passes the routine over.
  const std::optional<base::Instant> next = current.schedule.next_after(at);
  if (ran)
    TRY(sql::execute(impl_->db(), "UPDATE routines SET next_run_at = ?2, last_run_at = ?3 WHERE id = ?1", id, next,
                     at));
  else
    TRY(sql::execute(impl_->db(), "UPDATE routines SET next_run_at = ?2 WHERE id = ?1", id, next));
  return routine(id);
}

base::Result<Routine> Store::set_routine_enabled(std::string_view id, bool enabled) {
  const Routine current = TRY(routine(id));
  // Worked out afresh from the present, so a routine switched on again does not run at once for a
  // time that passed while it was off.
  const std::optional<base::Instant> next = current.schedule.next_after(impl_->clock());
  TRY(sql::execute(impl_->db(), "UPDATE routines SET enabled = ?2, next_run_at = ?3 WHERE id = ?1", id, enabled,
                   next));
  return routine(id);
}

base::Result<std::optional<base::Instant>> Store::routine_watermark(std::string_view id) {
  auto found = TRY(sql::query_row(
      impl_->db(), "SELECT watermark FROM routines WHERE id = ?1",
      [](const sql::Row& row) { return row.get<std::optional<base::Instant>>(0); }, id));
  // The outer optional is empty when there is no such routine; the inner one when its watermark is
  // NULL, which is not an error.
  if (!found) return no_routine(id);
  return *found;
}

base::Result<void> Store::set_routine_watermark(std::string_view id, base::Instant at) {
  // An unknown id matches no row and still succeeds. The new value is not compared with the old,
  // so it may also move the watermark back.
  return sql::execute(impl_->db(), "UPDATE routines SET watermark = ?2 WHERE id = ?1", id, at);
}

base::Result<std::vector<Routine>> Store::wake_routines_after(std::string_view bot) {
  // The ids are collected first, so the updates below do not change the table while a query is
  // still walking it.
  const auto ids = TRY(sql::query_rows(
      impl_->db(), woken_by_bot, [](const sql::Row& row) { return row.get<std::string>(0); }, bot));
  const base::Instant now = impl_->clock();
  std::vector<Routine> woken;
  for (const auto& id : ids) {
    // Waking only makes the routine due now; its schedule takes over again at the next
    // `advance_routine`.
    TRY(sql::execute(impl_->db(), "UPDATE routines SET next_run_at = ?2 WHERE id = ?1", id, now));
    woken.push_back(TRY(routine(id)));
  }
  return woken;
}

// An empty or unknown token, or that of a disabled routine, gives an empty optional rather than an
// error, and nothing is stored.
base::Result<std::optional<Routine>> Store::record_webhook(std::string_view token, std::string_view body) {
  if (token.empty()) return std::optional<Routine>();
  const auto id = TRY(sql::query_value<std::string>(impl_->db(), webhook_routine, token));
  if (!id) return std::optional<Routine>();

  const base::Instant now = impl_->clock();
  // If the subtraction leaves the range of instants, the earliest one stands in and no call is
  // dropped for its age.
  const base::Instant oldest_kept = now.plus_seconds(-webhook_keep_seconds).value_or(base::Instant::min());
  // Stored before the pruning, so the new call counts towards the limit: were `webhook_calls_kept`
  // 3, a fourth call would push out the first.
  TRY(sql::execute(impl_->db(), "INSERT INTO webhook_calls (routine_id, received_at, body) VALUES (?1, ?2, ?3)", *id,
                   now, detail::first_characters(body, webhook_body_limit)));
  // Calls received in the same instant keep their order of arrival (the row id).
  TRY(sql::execute(impl_->db(),
                   "DELETE FROM webhook_calls WHERE routine_id = ?1 AND (received_at < ?2 OR id NOT IN ("
                   "SELECT id FROM webhook_calls WHERE routine_id = ?1 ORDER BY received_at DESC, id DESC LIMIT ?3))",
                   *id, oldest_kept, static_cast<std::int64_t>(webhook_calls_kept)));
  // Several calls before the next run make the routine due once, not once each; their bodies wait
  // in `webhook_calls`.
  TRY(sql::execute(impl_->db(), "UPDATE routines SET next_run_at = ?2 WHERE id = ?1", *id, now));
  return std::optional<Routine>(TRY(routine(*id)));
}

// A call received exactly at `since` is left out, so passing the time of the last call read does
// not return it again.
base::Result<std::vector<WebhookCall>> Store::webhook_calls_since(std::string_view routine_id, base::Instant since) {
  return sql::query_rows(
      impl_->db(),
      "SELECT received_at, body FROM webhook_calls WHERE routine_id = ?1 AND received_at > ?2 ORDER BY received_at, id",
      [](const sql::Row& row) -> base::Result<WebhookCall> {
        sql::RowReader read(row);
        return read.finish(WebhookCall{read.get<base::Instant>(0), read.get<std::string>(1)});
      },
      routine_id, since);
}

}  // namespace orbrand_store
