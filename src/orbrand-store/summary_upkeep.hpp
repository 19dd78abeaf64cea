#pragma once
// Keeping the summary tables in step with the store's own writes of runs and proposals.
//
// A write that moves a figure reads its row's share of the tables (a plain read of the row, and of
// its run for a proposal) before it changes the row and again after, and adds the difference to
// each table it moved with one statement by primary key, all in the same transaction: the tables
// are right at every commit, for every handle, and no reader has to add anything up first. (A
// run's end, which nearly always finds its run running without a cost, tries its update on that
// condition first, and so knows the share before without reading it.) Shares are whole numbers
// (costs in nano-dollars), so a difference added leaves exactly what the rows add up to. The
// statements are prepared at each call like the store's other statements; no trigger is compiled
// into the writes themselves, and no write takes its share from a RETURNING, which costs an UPDATE
// several times its own work to prepare and run. What keeps that cheap is that every statement is
// short: preparing one costs more than running it, and twice as much for one that finds its
// figures by a query of its own, so a statement that adds figures names only those that move.
// Whether a run is untouched (completed, and none of its proposals rejected or edited) is asked
// only where it can have changed: by the read of a completed run, and inside the statement that
// moves it for a proposal's write.

#include <sqlite3.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

// A run's cost as the summary tables count it: whole nano-dollars, none as nothing. Readers of
// the rows add up the same, so a figure is the same whether it comes from the rows or the tables.
#define ORBRAND_NANO_COST(column) "CAST(round(COALESCE(" column ", 0) * 1e9) AS INTEGER)"

namespace orbrand_store {
namespace sql {
class Row;
}

// What of a row a write moves: a run's own figures (its hour and day per bot, its hour per agent
// and model), or a proposal's (its hour per agent and model of its run, whether that run still
// counts as untouched, the hour it was decided in, and its bot's rule-suggestion key in the hour it
// was made in). A decision is a proposal's share whose write left a waiting proposal with
// its `edited` as it was: what it was before follows from the row after, so it is read once.
enum class Share { run, proposal, decision };

struct ShareOf {
  Share share;
  std::string_view id;  // the run's id, or the proposal's
};

// A row's share of the summary tables, as read from the row (and its run).
struct ShareFigures {
  // The run's keys: its id, bot, start time, agent and model ('' for none).
  std::string run, bot, started_at, agent, model;
  // A run's own figures; for a proposal only `completed` (its run's) is set.
  std::int64_t runs = 0, failed = 0, costed = 0, cost = 0, completed = 0, untouched = 0;
  // A proposal's: its id and the hour it was made in, how it counts there, and whether it touches
  // its run (rejected or edited).
  std::string proposal, created_at;
  std::int64_t proposals = 0, approved_unchanged = 0, approved_edited = 0, rejected = 0;
  bool edited = false, touches = false;
  // Whether the proposal has a run: one without counts only in the hour it was decided in.
  bool in_run = false;
  // When it was decided (made, for one without a time), whether it is a mail send and whether its
  // card warns, and how it counts in that hour (approved scheduled ones too).
  std::string decided_at;
  bool send = false, warns = false;
  std::int64_t decided_unchanged = 0, decided_edited = 0, decided_rejected = 0, sent = 0, warned = 0,
               warned_rejected = 0;
  // Its bot, whether it is one the rule suggestions may count (not the bot's own instructions
  // proposal), the key it counts toward there (none for none) and what it adds to it now: 1 an
  // unchanged approval, 2 a change, 0 nothing.
  std::string owner;
  bool suggestible = false;
  std::optional<std::string> suggestion_key;
  int suggested = 0;
};

// A row's share before a write and after it (none where the row was not, or is no longer, there),
// the proposal the write carried out, whose recipients join the sent set (none: empty), and the
// tool and time of a call let go whose audit entry the write added (none: empty).
struct Shares {
  std::optional<ShareFigures> before, after;
  std::string carried_out;
  std::string let_go_tool, let_go_at;
};

// The rows a time counts in, by the first characters of its text: its UTC hour, and its day and
// month under "day:" and "month:" (summaries.sql). `end` follows every key of its level.
struct Level {
  std::string_view prefix;
  std::size_t length;
  std::string_view end;
};
inline constexpr Level levels[] = {{"", 13, "day:"}, {"day:", 10, "day;"}, {"month:", 7, "month;"}};

// A summary table: its name, its key's columns, the SQL of a row an insert makes with "@" for the
// key of each level of the time `at` (the figures are ?1 to ?N, then the key's), the figures, and
// how many of the levels it keeps.
struct Summary {
  std::string_view table, key, row, at;
  std::array<std::string_view, 6> columns;
  std::size_t levels = std::size(orbrand_store::levels);
};
namespace tables {
inline constexpr Summary run_totals{"run_totals", "bot_id, hour", "(?5, @, ?1, ?2, ?3, ?4)", "?6",
                                    {"runs", "failed", "costed", "cost"}};
inline constexpr Summary run_stats{"run_stats", "hour, agent, model", "(@, ?7, ?8, ?1, ?2, ?3, ?4, ?5)", "?6",
                                   {"runs", "completed", "untouched", "costed", "cost"}};
inline constexpr Summary proposal_totals{"proposal_totals", "hour, agent, model", "(@, ?6, ?7, ?1, ?2, ?3, ?4)", "?5",
                                         {"proposals", "approved_unchanged", "approved_edited", "rejected"}};
inline constexpr Summary decision_totals{
    "decision_totals", "hour", "(@, ?1, ?2, ?3, ?4, ?5, ?6)", "?7",
    {"approved_unchanged", "approved_edited", "rejected", "sent", "warned", "warned_rejected"}};
inline constexpr Summary call_totals{"call_totals", "hour, tool", "(@, ?3, ?1)", "?2", {"calls"}};
// Read by the hour only, over a bot's window.
inline constexpr Summary suggestion_totals{
    "suggestion_totals", "bot_id, hour, key", "(?3, @, ?5, ?1, ?2)", "?4", {"approved", "changed"}, 1};
inline constexpr const Summary* all[] = {&run_totals, &run_stats, &proposal_totals, &decision_totals, &call_totals};
}  // namespace tables

// The row's share now: none when the row is not there.
base::Result<std::optional<ShareFigures>> read_share(sqlite3* db, const ShareOf& of);

// Whether the card of the proposal read as `a` warns about who or what the money or mail goes to:
// the kinds that every first mail or every outside value carries would make the figure say
// nothing. The card is looked into only when it carries flags (an empty list is left out of it).
#define ORBRAND_CARD_WARNS                                                                            \
  "(instr(a.proposal, '\"flags\"') > 0 AND EXISTS (SELECT 1 FROM json_each(CASE WHEN "               \
  "json_valid(a.proposal) THEN a.proposal END, '$.flags') WHERE json_extract(value, '$.kind') IN "      \
  "('lookalike', 'account_changed', 'bad_check_digit', 'organisation', 'invoice')))"

// What a proposal read as `a` adds to its rule-suggestion key: 1 an unchanged approval, 2 a change
// (an edit, whatever became of it, or a rejection), 0 nothing (waiting, being carried out, or the
// bot's own instructions proposal).
#define ORBRAND_SUGGESTION_SHARE                                                                   \
  "CASE WHEN a.status IN ('pending', 'executing') OR a.tool = 'instructions_propose' THEN 0 WHEN " \
  "a.status = 'done' AND a.edited = 0 THEN 1 WHEN a.status = 'rejected' OR a.edited = 1 THEN 2 ELSE 0 END"

// The rule-suggestion key of a proposal read as `a` (suggestion_counts.hpp), null for none: the
// function that computes it is added to every connection of the store (`add_suggestion_key`).
#define ORBRAND_SUGGESTION_KEY                                                                          \
  "suggestion_key(a.class, CASE WHEN a.class = 'send' AND json_valid(a.proposal) THEN json_extract(a.proposal, " \
  "'$.recipients') END)"
base::Result<void> add_suggestion_key(sqlite3* db);

// How a decided proposal read as `a` counts in the hour it was decided in, in the order of the
// columns of decision_totals.
#define ORBRAND_DECISION_FIGURES                                                                      \
  "a.status IN ('done', 'executing', 'uncertain', 'scheduled') AND a.edited = 0, "                    \
  "a.status IN ('done', 'executing', 'uncertain', 'scheduled') AND a.edited = 1, a.status = 'rejected', " \
  "a.status = 'done' AND a.class = 'send', " ORBRAND_CARD_WARNS ", " ORBRAND_CARD_WARNS " AND a.status = 'rejected'"

// The columns of a proposal's share in a read of the proposal as `a` joined with its run as `r`
// (a LEFT JOIN: the run's columns are null for a proposal without one), and the share read from
// them from column `first` on (`id` the proposal's).
#define ORBRAND_PROPOSAL_SHARE \
  "a.created_at, a.status, a.edited, a.run_id, r.bot_id, r.started_at, r.agent, COALESCE(r.model, ''), " \
  "r.status = 'completed', COALESCE(a.decided_at, a.created_at), a.class = 'send', " ORBRAND_CARD_WARNS ", " \
  "a.bot_id, a.tool <> 'instructions_propose', CASE WHEN a.status IN ('done', 'rejected') OR a.edited = 1 THEN " \
  ORBRAND_SUGGESTION_KEY " END"
base::Result<std::optional<ShareFigures>> proposal_share(const sql::Row& row, int first, std::string_view id);

// What a run's share was while it ran without a cost, from its share after a write that found it
// so: one run, nothing else.
ShareFigures running_share(const ShareFigures& after);

// What a decided proposal's share was while it waited, from its share after the decision.
ShareFigures waiting_share(const ShareFigures& decided);

// Adds `after` less `before` to the tables whose figures differ; either may be missing (a share
// of nothing). Both are shares of the same row, so their keys are the same.
base::Result<void> move_share(sqlite3* db, const std::optional<ShareFigures>& before,
                              const std::optional<ShareFigures>& after);

// The recipients on the proposal's card, as a read of `actions` named `a` gives them: no rows
// for a card that is not JSON (its own reads fail on it), so that it never stops a fill.
#define ORBRAND_CARD_RECIPIENTS \
  "json_each(CASE WHEN json_valid(a.proposal) THEN a.proposal END, '$.recipients')"

// Adds the recipients on the card of the proposal (carried out) to the sent set.
base::Result<void> add_sent_recipients(sqlite3* db, std::string_view proposal);

// Whether an audit entry records a call that went through without asking and succeeded (the
// condition of the index audit_log_calls_let_go).
#define ORBRAND_CALL_LET_GO \
  "kind = 'tool_call' AND ok = 1 AND tool IS NOT NULL AND decision IN ('allow', 'allow_logged')"

// Counts a call of `tool` at the time `at` that went through without asking and succeeded.
base::Result<void> add_call_let_go(sqlite3* db, std::string_view at, std::string_view tool);

}  // namespace orbrand_store
