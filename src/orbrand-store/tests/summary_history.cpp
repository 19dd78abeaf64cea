/*
 * Plays a seeded random history of writes through the store's own methods, and separately checks
 * the summary tables against sums made afresh from the rows. A fresh file needs begin, which
 * inserts the bots that later steps draw from; a history taking up a file with rows in it calls
 * resume, which reads the ids back. After either, write takes random steps through write_one, each
 * moving the shared clock and then trying one store call, often on a run or proposal in no state
 * for it. summary_drift uses none of this state: it needs only a connection, and returns an empty
 * string when tables and rows agree.
 */
#include "summary_history.hpp"

#include "orbrand_store/columns.hpp"
#include "sqlite.hpp"
#include "store_impl.hpp"

namespace store_tests {
namespace {

namespace sql = orbrand_store::sql;
using orbrand_ipc::ActionStatus;

const base::Instant history_start = *base::Instant::from_unix(1740787200);  // 2025-03-01T00:00:00Z

// Each id serves as the bot's name and its thread's id too, so a step can draw a bot or a thread
// from the same list.
const std::vector<std::string> bots = {"a", "b", "c", "d"};

// A decision gives back the proposal as it left it: the same as reading it again.
base::Result<void> as_stored(orbrand_store::Store& store, const std::optional<orbrand_ipc::Action>& given) {
  // Steps pick proposals whatever their state, so a call that gives nothing back is an ordinary
  // outcome and has nothing to compare.
  if (!given) return {};
  if (TRY(store.action(given->id)) != *given)
    return base::fail("proposal " + given->id + " given back is not as stored");
  return {};
}

}  // namespace

// The clock starts two days and ten and a half hours in, at 2025-03-03T10:30:00Z, and stays there
// until the first step moves it.
SummaryHistory::SummaryHistory(unsigned seed)
    : random_(seed), now_(std::make_shared<base::Instant>(*history_start.plus_seconds(2 * 86400 + 37800))) {}

orbrand_store::Clock SummaryHistory::clock() const {
  // The lambda holds its own share of the instant, so every store opened with this clock sees each
  // later move of the time, and the clock stays valid even after the history is gone.
  return [now = now_] { return *now; };
}

// These rows go in by plain SQL, past the store's methods. That costs the summaries nothing,
// because bots, threads and transcript items are counted in none of the tables summary_drift
// compares.
base::Result<void> SummaryHistory::begin(orbrand_store::Store& store) {
  sqlite3* db = orbrand_store::detail::StoreAccess::connection(store);
  for (const std::string& bot : bots) {
    TRY(sql::execute(db,
                     "INSERT INTO bots (id, name, agent, status, created_at) VALUES (?1, ?1, 'tavik', ?2, "
                     "'2025-01-01T00:00:00+00:00')",
                     bot, random_() % 2 ? "running" : "idle"));
    TRY(sql::execute(db, "INSERT INTO threads (id, bot_id, created_at) VALUES (?1, ?1, '2025-01-01T00:00:00+00:00')",
                     bot));
  }
  // The position runs over all threads together, so within one thread it rises with gaps, while
  // the times are drawn freely and do not follow it.
  for (int i = 0; i < 30; ++i)
    TRY(sql::execute(db, "INSERT INTO transcript_items (id, thread_id, seq, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                     "i" + std::to_string(i), pick(bots), i + 1,
                     "{\"kind\":\"assistant\",\"text\":\"Line " + std::to_string(i) + "\"}",
                     *history_start.plus_seconds(static_cast<std::int64_t>(random_() % (3 * 86400)))));
  return {};
}

// The bots must be in the file already. Approved proposals are not read back, so finishing falls
// back on any proposal until this history has approved one itself.
base::Result<void> SummaryHistory::resume(orbrand_store::Store& store) {
  sqlite3* db = orbrand_store::detail::StoreAccess::connection(store);
  const auto id = [](const sql::Row& row) { return row.get<std::string>(0); };
  // Ordering by id makes later picks depend on the seed and the file's contents alone, not on the
  // order in which the database happens to return rows.
  runs_ = TRY(sql::query_rows(db, "SELECT id FROM runs ORDER BY id", id));
  proposals_ = TRY(sql::query_rows(db, "SELECT id FROM actions ORDER BY id", id));
  // The number goes into content hashes. With 250 proposals in the file and a draw of 37 it starts
  // at 37250, which makes a clash with the hashes of another writer unlikely, though not
  // impossible.
  made_ = static_cast<int>(proposals_.size()) + 1000 * static_cast<int>(random_() % 1000);
  return {};
}

// The count is of steps, not of changed rows, as many steps find nothing to do. Without
// one_transaction each store call commits by itself, unless the caller has already begun a
// transaction, in which case all of them belong to it.
base::Result<void> SummaryHistory::write(orbrand_store::Store& store, int count, bool one_transaction) {
  sqlite3* db = orbrand_store::detail::StoreAccess::connection(store);
  if (one_transaction) TRY(sql::execute_batch(db, "BEGIN IMMEDIATE"));
  for (int step = 0; step < count; ++step) TRY(write_one(store));
  if (one_transaction) TRY(sql::execute_batch(db, "COMMIT"));
  return {};
}

std::optional<double> SummaryHistory::cost() {
  // Eighths, and costs no binary fraction holds, whose float sums depend on their order.
  static const std::vector<double> costs = {0.125, 0.5, 2.375, 0.1, 0.2, 0.3, 0.0423175, 1e-9, 3.14159265};
  // A third of the draws give no cost, so the count of costed runs differs from the count of runs.
  // The smallest cost, 1e-9, is exactly one of the nano-dollars that summary_drift adds up.
  if (random_() % 3 == 0) return std::nullopt;
  return pick(costs);
}

// The time jumps anywhere within the three days, backwards as well as forwards, so hours fill out
// of order and a proposal may be decided at a time before its creation.
base::Result<void> SummaryHistory::write_one(orbrand_store::Store& store) {
  *now_ = *history_start.plus_seconds(static_cast<std::int64_t>(random_() % (3 * 86400)));
  // One step in ten names a run that has no row. A proposal made with it joins no run and so
  // counts nowhere in proposal_totals, while its decision still counts in decision_totals.
  const std::string run = runs_.empty() || random_() % 10 == 0 ? std::string("no-such-run") : pick(runs_);
  const std::string proposal = proposals_.empty() ? std::string() : pick(proposals_);
  // A card to one or two of a few recipients, as the connector writes them: the sent set's rows. Now
  // and then one seen nowhere before, so that carrying a proposal out still grows the set late in a
  // history, after a fill or a kill.
  const auto card_of = [&] {
    static const std::vector<std::string> recipients = {"ann@example.com", "Bo <bo@example.com>", "cy@example.org",
                                                        "ANN@example.com"};
    orbrand_ipc::Proposal card;
    card.title = "Send";
    for (std::size_t n = random_() % 3; n > 0; --n)
      card.recipients.push_back(random_() % 4 == 0 ? "new" + std::to_string(random_() % 1000000) + "@example.net"
                                                   : pick(recipients));
    // Flags that warn about where the mail or money goes, and those every first mail or outside
    // value carries, which warn about nothing.
    using orbrand_ipc::FlagKind;
    static const std::vector<FlagKind> kinds = {FlagKind::Outside, FlagKind::FirstRecipient, FlagKind::Lookalike,
                                                FlagKind::Invoice, FlagKind::Confidential};
    // Three cards in four carry no flag. The rest carry one or two, so a card can hold two warning
    // flags and must still count as one warned proposal.
    for (std::size_t n = random_() % 4 == 0 ? 1 + random_() % 2 : 0; n > 0; --n)
      card.flags.push_back(orbrand_ipc::Flag{.kind = pick(kinds), .value = "v"});
    return card;
  };
  const orbrand_ipc::Proposal card = card_of();
  const auto payload = [&](bool edited) {
    return *base::json::Value::parse(edited ? "{\"to\":[\"b@example.com\"]}" : "{\"to\":[\"a@example.com\"]}");
  };
  switch (random_() % 17) {
    case 0:
    case 1:
    case 2: {
      // The agent and model are drawn anew for each run, whatever the bot's row says, so one hour
      // can hold up to six groups of agent and model.
      orbrand_ipc::Bot bot;
      bot.id = pick(bots);
      bot.agent = random_() % 2 ? orbrand_ipc::AgentKind::Tavik : orbrand_ipc::AgentKind::Claude;
      const std::vector<std::optional<std::string>> models = {std::nullopt, "m1", "m2"};
      bot.model = pick(models);
      runs_.push_back(TRY(store.start_run(bot, "manual")));
      return {};
    }
    case 3:
    case 4: {
      const std::vector<std::string> statuses = {"completed", "completed", "failed", "interrupted"};
      return store.finish_run(run, pick(statuses), cost(), std::nullopt);
    }
    case 5:
    case 6:
    case 7: {
      std::optional<std::string> of = run;
      // A proposal of no run is left out of proposal_totals, just as one naming an unknown run is.
      if (random_() % 8 == 0) of.reset();
      // Mostly mail, whose key is its recipients' one domain; drafts and internal changes, keyed by
      // their class; finance, which no rule suggestion counts; now and then the bot's own
      // instructions proposal, which counts toward nothing whatever its class.
      using orbrand_policy::ActionClass;
      static const std::vector<ActionClass> classes = {ActionClass::Send, ActionClass::Send, ActionClass::Send,
                                                       ActionClass::Finance, ActionClass::Draft, ActionClass::Internal};
      const orbrand_store::NewAction action{.bot = pick(bots),
                                            .run = of,
                                            .tool = random_() % 10 == 0 ? "instructions_propose" : "mail_send",
                                            .proposal = card,
                                            .content_hash = "h" + std::to_string(made_++),
                                            .payload = payload(false),
                                            .klass = pick(classes)};
      // Simulated proposals join the same list, so later steps try to decide them too, and the
      // tables must stay right whatever the store answers.
      if (random_() % 5 == 0) {
        proposals_.push_back(TRY(store.simulate(action)).id);
      } else {
        proposals_.push_back(TRY(store.propose(action)).action.id);
      }
      return {};
    }
    case 8: {
      if (proposal.empty()) return {};
      std::optional<base::json::Value> edited;
      // A third of the approvals bring an edited payload, and half of those carry the same text as
      // the payload first proposed, an edit that alters nothing in it.
      if (random_() % 3 == 0) edited = payload(random_() % 2 == 0);
      std::optional<base::Instant> execute_at;
      // The delay runs from zero to one second short of two hours, so an approval can be scheduled
      // for the current instant itself.
      if (random_() % 3 == 0) execute_at = *now_->plus_seconds(static_cast<std::int64_t>(random_() % 7200));
      const auto given = TRY(
          store.approve(proposal, edited, edited ? card_of() : card, execute_at, orbrand_ipc::DecidedVia::App, std::nullopt));
      TRY(as_stored(store, given));
      // Only approvals that go straight to executing are remembered. A scheduled one claimed later
      // is finished only when the draw of any proposal lands on it.
      if (given && given->status == ActionStatus::Executing) approved_.push_back(proposal);
      return {};
    }
    case 9: {
      if (proposal.empty()) return {};
      const auto given = TRY(store.reject(proposal, orbrand_ipc::DecidedVia::App, std::nullopt));
      TRY(as_stored(store, given));
      return {};
    }
    case 10: {
      if (proposal.empty()) return {};
      // An expired proposal still counts among the proposals of its run's agent and model, but as
      // neither approved nor rejected; in decision_totals it shows only if its card warns.
      const auto given = TRY(store.expire(proposal));
      TRY(as_stored(store, given));
      return {};
    }
    case 11: {
      if (proposal.empty()) return {};
      const auto given = TRY(store.claim_scheduled(proposal));
      TRY(as_stored(store, given));
      return {};
    }
    case 12: {
      if (proposal.empty()) return {};
      const auto given = TRY(store.undo(proposal, "taken back"));
      TRY(as_stored(store, given));
      return {};
    }
    case 13: {
      if (proposal.empty()) return {};
      // Mostly one in hand, so that proposals are carried out (and the sent set grows) all
      // through a history; now and then any, which is no longer or not yet in hand.
      const std::string& finished = approved_.empty() || random_() % 4 == 0 ? proposal : pick(approved_);
      const ActionStatus status = random_() % 3 ? ActionStatus::Done : ActionStatus::Failed;
      const auto given = TRY(store.finish_action(finished, status, "sent"));
      TRY(as_stored(store, given));
      return {};
    }
    case 14:
      // Drawn in about one step of 68. An uncertain proposal counts as approved just as an
      // executing one does, so that change of status alone must move no approval count.
      if (random_() % 4 == 0) TRY(store.mark_executing_uncertain("the daemon stopped"));
      return {};
    case 15: {
      // A tool call's audit entry: let go or not, done or failed; and now and then another kind.
      static const std::vector<std::optional<std::string>> decisions = {"allow", "allow_logged", "propose", "deny",
                                                                        std::nullopt};
      static const std::vector<std::optional<std::string>> tools = {"mail_read_message", "files_read", "documents_save",
                                                                    std::nullopt};
      // Only a successful tool_call entry with a tool and an allowing decision is counted. That is
      // 5/6 of the kinds, 3/4 of the tools, 2/5 of the decisions and 3/4 of the outcomes: about
      // three entries in sixteen.
      TRY(store.audit(orbrand_store::AuditEntry{.kind = random_() % 6 == 0 ? "policy_change" : "tool_call",
                                                .bot_id = pick(bots),
                                                .run_id = run,
                                                .tool = pick(tools),
                                                .klass = "read",
                                                .decision = pick(decisions),
                                                .detail = "{}",
                                                .ok = random_() % 4 != 0}));
      return {};
    }
    default:
      if (random_() % 4 == 0) TRY(store.interrupt_runs());
      return {};
  }
}

namespace {

// A recomputation of a table's rows from the time `at` and the rest of a query that groups by the
// key `before` the hour, then the hour, and the rest: its hour rows, and its day and month rows
// ("day:" and the day, "month:" and the month, in place of the hour).
std::string hours_and_days(std::string_view at, std::string_view rest, std::string_view before = "") {
  // A run started at 2025-03-01T09:15 falls under 2025-03-01T09, day:2025-03-01 and month:2025-03.
  // The key's text differs in each of the three queries, so the rest must group by column
  // position, and a leading key must bring its own comma.
  std::string all;
  for (const char* level : {"substr(@, 1, 13)", "'day:' || substr(@, 1, 10)", "'month:' || substr(@, 1, 7)"}) {
    std::string key(level);
    key.replace(key.find('@'), 1, at);
    if (!all.empty()) all += " UNION ALL ";
    all += "SELECT " + std::string(before) + key + ", " + std::string(rest);
  }
  return all;
}

}  // namespace

// Each line of the result is one row found on one side only, such as
// run_totals:|stored|a|2025-03-01T09|3|1|2|500000000. A wrong count usually gives two lines, the
// stored row and the recomputed one.
std::string summary_drift(sqlite3* db) {
  // Each run's cost counts in whole nano-dollars.
  const std::string recomputed_totals = hours_and_days(
      "started_at",
      "COUNT(*), SUM(status IN ('failed', 'interrupted')), COUNT(cost_usd), "
      "SUM(CAST(round(COALESCE(cost_usd, 0) * 1e9) AS INTEGER)) FROM runs GROUP BY 1, 2",
      "bot_id, ");
  // A row whose counts have all gone back to zero may stay in the table. It says the same as no
  // row, so it is left out before comparing; the other tables of counts are read likewise.
  constexpr std::string_view stored_totals =
      "SELECT bot_id, hour, runs, failed, costed, cost FROM run_totals "
      "WHERE runs <> 0 OR failed <> 0 OR costed <> 0 OR cost <> 0";
  // A run is untouched when it completed and none of its proposals was rejected or edited. The
  // inner query must leave out null run ids: with one null in the list, NOT IN is never true and
  // no run would count as untouched.
  const std::string recomputed_stats = hours_and_days(
      "started_at",
      "agent, COALESCE(model, ''), COUNT(*), SUM(status = 'completed'), "
      "SUM(status = 'completed' AND id NOT IN (SELECT run_id FROM actions WHERE run_id IS NOT NULL "
      "AND (status = 'rejected' OR edited = 1))), COUNT(cost_usd), "
      "SUM(CAST(round(COALESCE(cost_usd, 0) * 1e9) AS INTEGER)) FROM runs GROUP BY 1, 2, 3");
  constexpr std::string_view stored_stats =
      "SELECT hour, agent, model, runs, completed, untouched, costed, cost FROM run_stats "
      "WHERE runs <> 0 OR completed <> 0 OR untouched <> 0 OR costed <> 0 OR cost <> 0";
  // The hour is that of the proposal's creation, not of its decision, while the agent and model
  // come from its run.
  const std::string recomputed_proposals = hours_and_days(
      "a.created_at",
      "r.agent, COALESCE(r.model, ''), COUNT(*), "
      "SUM(a.status IN ('done', 'executing', 'uncertain') AND a.edited = 0), "
      "SUM(a.status IN ('done', 'executing', 'uncertain') AND a.edited = 1), SUM(a.status = 'rejected') "
      "FROM actions a JOIN runs r ON r.id = a.run_id WHERE a.status NOT IN ('pending', 'simulated') "
      "GROUP BY 1, 2, 3");
  constexpr std::string_view stored_proposals =
      "SELECT hour, agent, model, proposals, approved_unchanged, approved_edited, rejected FROM proposal_totals "
      "WHERE proposals <> 0 OR approved_unchanged <> 0 OR approved_edited <> 0 OR rejected <> 0";
  std::string drift;
  const auto compare = [&](std::string_view table, std::string_view recomputed, std::string_view stored) {
    // The wrapping is needed because SQLite takes EXCEPT and UNION ALL from left to right with
    // equal rank. Unwrapped, only the hour rows would be subtracted, and the day and month rows
    // would then be added as differences.
    const std::string again = "SELECT * FROM (" + std::string(recomputed) + ")";
    const std::string query = "SELECT 'stored', * FROM (" + std::string(stored) + " EXCEPT " + again +
                              ") UNION ALL SELECT 'recomputed', * FROM (" + again + " EXCEPT " +
                              std::string(stored) + ")";
    sqlite3_stmt* statement = nullptr;
    // A query that cannot be prepared, for instance because its table has been dropped, is
    // reported as drift, so a missing table never passes for an equal one.
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      drift += std::string(table) + ": " + sqlite3_errmsg(db) + "\n";
      return;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      drift += std::string(table) + ":";
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        // A null column gives a null pointer, which must not be appended to a string, so it is
        // written out as NULL.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        drift += std::string("|") + (text ? text : "NULL");
      }
      drift += "\n";
    }
    sqlite3_finalize(statement);
  };
  compare("run_totals", recomputed_totals, stored_totals);
  compare("run_stats", recomputed_stats, stored_stats);
  compare("proposal_totals", recomputed_proposals, stored_proposals);
  // Counted at the time of the decision, or of the creation where there is none. A scheduled
  // approval counts here already, unlike in proposal_totals. HAVING drops hours whose sums would
  // all be zero, to match the filter on the stored side.
  compare("decision_totals",
          hours_and_days(
              "COALESCE(decided_at, created_at)",
              "SUM(status IN ('done', 'executing', 'uncertain', 'scheduled') AND NOT edited), "
          "SUM(status IN ('done', 'executing', 'uncertain', 'scheduled') AND edited), SUM(status = 'rejected'), "
          "SUM(status = 'done' AND class = 'send'), SUM(warns), SUM(warns AND status = 'rejected') FROM ("
          "SELECT *, EXISTS (SELECT 1 FROM json_each(actions.proposal, '$.flags') WHERE json_extract(value, '$.kind') "
          "IN ('lookalike', 'account_changed', 'bad_check_digit', 'organisation', 'invoice')) AS warns FROM actions) "
          "WHERE status NOT IN ('pending', 'simulated') GROUP BY 1 "
          "HAVING SUM(status IN ('done', 'executing', 'uncertain', 'scheduled', 'rejected') OR warns) > 0"),
          "SELECT hour, approved_unchanged, approved_edited, rejected, sent, warned, warned_rejected FROM decision_totals "
          "WHERE approved_unchanged <> 0 OR approved_edited <> 0 OR rejected <> 0 OR sent <> 0 OR warned <> 0 "
          "OR warned_rejected <> 0");
  compare("call_totals",
          hours_and_days("at",
                         "tool, COUNT(*) FROM audit_log WHERE kind = 'tool_call' AND ok AND tool NOT NULL "
                         "AND decision IN ('allow', 'allow_logged') GROUP BY 1, 2"),
          "SELECT hour, tool, calls FROM call_totals WHERE calls <> 0");
  // The recipients' one domain as the history writes them ("Name <box@domain>" in any case), by
  // plain text functions rather than the store's own parse.
  compare("suggestion_totals",
          "SELECT bot_id, substr(created_at, 1, 13), key, SUM(status = 'done' AND NOT edited), "
          "SUM(status = 'rejected' OR edited) FROM (SELECT *, CASE class WHEN 'draft' THEN 'draft' "
          "WHEN 'internal' THEN 'internal' WHEN 'send' THEN (SELECT 'send:' || MIN(domain) FROM (SELECT "
          "lower(rtrim(substr(value, instr(value, '@') + 1), '>')) AS domain FROM json_each(actions.proposal, "
          "'$.recipients')) HAVING COUNT(DISTINCT domain) = 1) END AS key FROM actions "
          "WHERE status NOT IN ('pending', 'executing') AND tool <> 'instructions_propose') "
          "WHERE key IS NOT NULL AND (status IN ('done', 'rejected') OR edited) GROUP BY 1, 2, 3",
          "SELECT bot_id, hour, key, approved, changed FROM suggestion_totals WHERE approved <> 0 OR changed <> 0");
  compare("sent_recipients",
          "SELECT DISTINCT value FROM actions, json_each(actions.proposal, '$.recipients') "
          "WHERE actions.status = 'done'",
          "SELECT recipient FROM sent_recipients");
  return drift;
}

}  // namespace store_tests
