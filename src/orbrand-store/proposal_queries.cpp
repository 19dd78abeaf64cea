// Reading proposals back: the row reader every proposal list shares, the lists, and the figures
// learning, summaries and the first-recipient warning take from them. Times are compared as
// their texts.

#include "action_rows.hpp"
#include "orbrand_store/columns.hpp"
#include "orbrand_store/store.hpp"
#include "orbrand_store/waiting.hpp"
#include "store_impl.hpp"

namespace orbrand_store {

using orbrand_ipc::Action;

const std::string& action_columns_of_a() {
  static const std::string columns = [] {
    constexpr std::string_view select = "SELECT ";
    std::string named(select);
    named += "a.";
    for (const char c : action_columns.substr(select.size())) {
      named += c;
      if (c == ' ' && named.ends_with(", ")) named += "a.";
    }
    return named;
  }();
  return columns;
}

base::Result<Action> action_row(const sql::Row& row) {
  sql::RowReader read(row);
  return read.finish(Action{
      .id = read.get<std::string>(0),
      .bot = read.get<std::string>(1),
      .run = read.get<std::optional<std::string>>(2),
      .tool = read.get<std::string>(3),
      .klass = read.get<orbrand_policy::ActionClass>(4),
      .payload = read.json<base::json::Value>(5),
      .proposal = read.json<orbrand_ipc::Proposal>(6),
      .status = read.get<orbrand_ipc::ActionStatus>(7),
      .result = read.get<std::optional<std::string>>(8),
      .created_at = read.get<base::Instant>(9),
      .decided_at = read.get<std::optional<base::Instant>>(10),
      .executed_at = read.get<std::optional<base::Instant>>(11),
      .execute_at = read.get<std::optional<base::Instant>>(12),
      .decided_via = read.get<std::optional<orbrand_ipc::DecidedVia>>(13),
      .decided_by = read.get<std::optional<std::string>>(16),
      .case_id = read.get<std::optional<std::string>>(14),
      .reject_reason = read.get<std::optional<orbrand_ipc::RejectReason>>(15),
  });
}

namespace {

// The app's list shows at most this many, newest first.
constexpr std::int64_t actions_list_cap = 500;

template <class... Params>
base::Result<std::vector<Action>> action_list(sqlite3* db, std::string_view rest, const Params&... params) {
  return sql::query_rows(db, action_query(rest), action_row, params...);
}

}  // namespace

base::Result<Action> Store::action(std::string_view id) {
  auto found = TRY(sql::query_row(impl_->db(), action_query("FROM actions WHERE id = ?1"), action_row, id));
  if (!found) return base::fail("no proposal " + std::string(id));
  return std::move(*found);
}

base::Result<std::vector<Action>> Store::actions(std::optional<std::string_view> bot, bool all) {
  // Four statements, where "(?1 IS NULL OR bot_id = ?1) AND (?2 OR status = 'pending')" would be
  // one: SQLite plans that form without knowing its parameters, so it would take no index and
  // read every proposal. Each of these walks its own index newest first and stops at the cap;
  // the pending ones spell the condition of their partial indexes.
  if (bot && all) {
    return action_list(impl_->db(), "FROM actions WHERE bot_id = ?1 ORDER BY created_at DESC LIMIT ?2", *bot,
                       actions_list_cap);
  }
  if (bot) {
    return action_list(impl_->db(),
                       "FROM actions WHERE bot_id = ?1 AND status = 'pending' ORDER BY created_at DESC LIMIT ?2", *bot,
                       actions_list_cap);
  }
  if (all) return action_list(impl_->db(), "FROM actions ORDER BY created_at DESC LIMIT ?1", actions_list_cap);
  return action_list(impl_->db(), "FROM actions WHERE status = 'pending' ORDER BY created_at DESC LIMIT ?1",
                     actions_list_cap);
}

base::Result<Waiting> waiting(Store& store, std::size_t titles) {
  // Both spell the condition of the pending index, so the count walks that small index alone and
  // the titles are the first cards it leads to.
  sqlite3* db = detail::StoreAccess::connection(store);
  Waiting waiting;
  waiting.count = TRY(sql::query_value<std::int64_t>(db, "SELECT COUNT(*) FROM actions WHERE status = 'pending'"))
                      .value_or(0);
  if (waiting.count == 0 || titles == 0) return waiting;
  waiting.newest_titles = TRY(sql::query_rows(
      db, "SELECT proposal FROM actions WHERE status = 'pending' ORDER BY created_at DESC LIMIT ?1",
      [](const sql::Row& row) -> base::Result<std::string> {
        return TRY(row.json<orbrand_ipc::Proposal>(0)).title;
      },
      static_cast<std::int64_t>(titles)));
  return waiting;
}

base::Result<std::vector<Action>> Store::actions_since(std::string_view bot, base::Instant since) {
  return action_list(impl_->db(), "FROM actions WHERE bot_id = ?1 AND created_at >= ?2 ORDER BY created_at", bot,
                     since);
}

base::Result<std::vector<Action>> Store::waiting_since(base::Instant before) {
  return action_list(impl_->db(), "FROM actions WHERE status = 'pending' AND created_at < ?1 ORDER BY created_at",
                     before);
}

base::Result<std::vector<Action>> Store::waiting_unreminded(base::Instant before) {
  return action_list(impl_->db(),
                     "FROM actions WHERE status = 'pending' AND reminded_at IS NULL AND created_at < ?1 "
                     "ORDER BY created_at",
                     before);
}

base::Result<std::vector<Action>> Store::decided_between(std::optional<std::string_view> bot, base::Instant from,
                                                         base::Instant to) {
  // A decided row without a decision time (written before the column was kept) counts by its
  // creation.
  return action_list(impl_->db(),
                     "FROM actions WHERE (?1 IS NULL OR bot_id = ?1) AND status NOT IN ('pending', 'simulated') "
                     "AND COALESCE(decided_at, created_at) >= ?2 AND COALESCE(decided_at, created_at) < ?3 "
                     "ORDER BY COALESCE(decided_at, created_at)",
                     bot, from, to);
}

base::Result<std::vector<Action>> Store::scheduled_actions() {
  return action_list(impl_->db(), "FROM actions WHERE status = 'scheduled' ORDER BY execute_at");
}

base::Result<std::vector<Action>> Store::actions_for_trigger(std::string_view trigger) {
  return action_list(impl_->db(),
                     "FROM actions WHERE run_id IN (SELECT id FROM runs WHERE trigger = ?1) ORDER BY created_at",
                     trigger);
}

base::Result<std::vector<Action>> Store::rejected_with_reason(std::string_view bot, std::uint32_t limit) {
  return action_list(impl_->db(),
                     "FROM actions WHERE bot_id = ?1 AND status = 'rejected' AND reject_reason IS NOT NULL "
                     "ORDER BY decided_at DESC LIMIT ?2",
                     bot, limit);
}

base::Result<std::vector<Action>> Store::unreported_decisions(std::string_view bot) {
  return action_list(impl_->db(),
                     "FROM actions WHERE bot_id = ?1 AND reported = 0 "
                     "AND status IN ('done', 'failed', 'rejected', 'uncertain', 'expired') ORDER BY decided_at",
                     bot);
}

base::Result<std::vector<Action>> Store::simulated(std::string_view run) {
  return action_list(impl_->db(), "FROM actions WHERE run_id = ?1 AND status = 'simulated' ORDER BY created_at", run);
}

base::Result<std::vector<EditedBody>> Store::edited_bodies(std::string_view bot, std::uint32_t limit) {
  using Pair = std::optional<EditedBody>;
  // The limit applies to the edited rows; those without a body on either side drop out after it.
  const auto rows = TRY(sql::query_rows(
      impl_->db(),
      "SELECT json_extract(original_payload, '$.body'), json_extract(payload, '$.body') FROM actions "
      "WHERE bot_id = ?1 AND edited = 1 AND original_payload IS NOT NULL "
      "ORDER BY COALESCE(decided_at, created_at) DESC LIMIT ?2",
      [](const sql::Row& row) -> base::Result<Pair> {
        auto before = TRY(row.get<std::optional<std::string>>(0));
        auto after = TRY(row.get<std::optional<std::string>>(1));
        if (!before || !after) return Pair();
        return Pair(EditedBody{std::move(*before), std::move(*after)});
      },
      bot, limit));
  std::vector<EditedBody> bodies;
  for (const Pair& pair : rows)
    if (pair) bodies.push_back(*pair);
  return bodies;
}

base::Result<std::optional<base::json::Value>> Store::original_payload(std::string_view id) {
  using Payload = std::optional<base::json::Value>;
  auto found = TRY(sql::query_row(
      impl_->db(), "SELECT original_payload FROM actions WHERE id = ?1",
      [](const sql::Row& row) -> base::Result<Payload> {
        if (row.is_null(0)) return Payload();
        return Payload(TRY(row.json<base::json::Value>(0)));
      },
      id));
  if (!found) return base::fail("Query returned no rows");
  return std::move(*found);
}

base::Result<DecisionCounts> Store::decisions_between(base::Instant from, base::Instant to) {
  // The decided rows of a stretch, which the actions_decided index finds, counted in SQL, each with
  // the sign it adds with.
#define ORBRAND_DECIDED_FROM(sign)                                                                   \
  "SELECT " sign ", " ORBRAND_DECISION_FIGURES " FROM actions a WHERE a.status NOT IN ('pending', 'simulated') " \
  "AND COALESCE(a.decided_at, a.created_at) >= "
#define ORBRAND_DECIDED_BEFORE " AND COALESCE(a.decided_at, a.created_at) < "
  constexpr std::string_view counted =
      ") SELECT COALESCE(SUM(sign * au), 0), COALESCE(SUM(sign * ae), 0), COALESCE(SUM(sign * rj), 0), "
      "COALESCE(SUM(sign * se), 0), COALESCE(SUM(sign * wa), 0), COALESCE(SUM(sign * wr), 0) FROM decided";
  const auto read = [](const sql::Row& row) -> base::Result<DecisionCounts> {
    sql::RowReader read(row);
    return read.finish(DecisionCounts{read.get<std::int64_t>(0), read.get<std::int64_t>(1), read.get<std::int64_t>(2),
                                      read.get<std::int64_t>(3), read.get<std::int64_t>(4),
                                      read.get<std::int64_t>(5)});
  };
  const SummaryRead summaries = impl_->read_summaries();
  std::optional<DecisionCounts> counts;
  if (!summaries.use()) {
    counts = TRY(sql::query_row(impl_->db(),
                                std::string("WITH decided (sign, au, ae, rj, se, wa, wr) AS (" ORBRAND_DECIDED_FROM(
                                    "1") "?1" ORBRAND_DECIDED_BEFORE "?2")
                                    .append(counted),
                                read, from, to));
  } else if (from < to) {
    // Every hour from the first end's to the last's from the summary counts (whole days and months
    // from their own rows), less the decisions of the first hour before the period and of the last
    // after it: few of those for a period that ends now or on an hour, however many the hour holds
    // (a start expires every proposal left waiting past its time in one).
    const Period period = period_of(from, to);
    counts = TRY(sql::query_row(
        impl_->db(),
        std::string("WITH decided (sign, au, ae, rj, se, wa, wr) AS ("
                    "SELECT 1, approved_unchanged, approved_edited, rejected, sent, warned, warned_rejected "
                    "FROM decision_totals WHERE hour IN (?3, ?4) OR " ORBRAND_WHOLE_UNITS " "
                    "UNION ALL " ORBRAND_DECIDED_FROM("-1") "?3" ORBRAND_DECIDED_BEFORE "?1 "
                    "UNION ALL " ORBRAND_DECIDED_FROM("-1") "?2" ORBRAND_DECIDED_BEFORE "?6")
            .append(counted),
        read, period.from, period.to, period.from_hour, period.to_hour, period.from_hour_end, period.to_hour_end));
  }
#undef ORBRAND_DECIDED_FROM
#undef ORBRAND_DECIDED_BEFORE
  return counts.value_or(DecisionCounts{});
}

base::Result<std::vector<std::string>> Store::sent_recipients() {
  const auto text = [](const sql::Row& row) { return row.get<std::string>(0); };
  // The set the writes keep, read in time that grows with the recipients, not the proposals.
  if (const SummaryRead read = impl_->read_summaries(); read.use())
    return sql::query_rows(impl_->db(), "SELECT recipient FROM sent_recipients", text);
  // Until the set is filled (an older file), from the card of every proposal ever carried out.
  return sql::query_rows(impl_->db(),
                         "SELECT DISTINCT value FROM actions a, " ORBRAND_CARD_RECIPIENTS
                         " WHERE a.status = 'done' AND value IS NOT NULL",
                         text);
}

}  // namespace orbrand_store
