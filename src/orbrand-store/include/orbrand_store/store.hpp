#pragma once
// The daemon's database handle: one SQLite connection to `orbrand.db` plus the audit-chain
// checkpoint kept in memory.
//
// A handle is used by one thread at a time. The connection is opened without SQLite's own mutex,
// so whoever shares a handle between threads wraps it in one mutex held for each whole call (the
// daemon does). Another process reads the same file through its own handle while the daemon
// writes; either side waits up to 5000 ms for a lock held by the other.
//
// Every operation returns its result or an error; errors carry SQLite's own message, under a
// context where one helps. The store never retries, logs or aborts. Each store topic (bots,
// transcripts, proposals, ...) adds its operations as methods here, defined in its own source
// file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.hpp"
#include "base/result.hpp"
#include "orbrand_ipc/bot.hpp"
#include "orbrand_ipc/connection.hpp"
#include "orbrand_ipc/memory.hpp"
#include "orbrand_ipc/search_hit.hpp"
#include "orbrand_store/audit.hpp"
#include "orbrand_store/facts.hpp"
#include "orbrand_store/proposals.hpp"
#include "orbrand_store/runs.hpp"
// Routines, cases, delegations, the away summary and statistics.
#include "orbrand_ipc/agent.hpp"
#include "orbrand_ipc/away.hpp"
#include "orbrand_ipc/case.hpp"
#include "orbrand_ipc/routine.hpp"
#include "orbrand_store/cases.hpp"
#include "orbrand_store/delegations.hpp"
#include "orbrand_store/routines.hpp"

// The conversation items' descriptions are long; only the callers of these methods include them.
namespace tavik_core::model {
struct ItemContent;
struct TranscriptItem;
}  // namespace tavik_core::model

namespace orbrand_store {

// Where every "now" the store writes comes from.
using Clock = std::function<base::Instant()>;

struct OpenOptions {
  // Empty: the system clock.
  Clock clock{};
  // Empty: the 32 scripts of this build. Tests give their own list; the version a handle
  // accepts is the length of the list it was opened with.
  std::optional<std::span<const std::string_view>> migrations{};
  // For tests: the hours each transaction of a background fill of the summary tables covers (0:
  // as many as take about 25 ms), the least pause between two of them, a call made inside each of
  // them before its commit with the hour it starts at, how long one waits for another writer, and
  // a call after each one that failed (it is tried again after a pause).
  std::int64_t summary_fill_hours = 0;
  std::optional<std::chrono::milliseconds> summary_fill_pause{};
  std::function<void(const std::string& from)> inside_summary_fill{};
  std::optional<std::chrono::milliseconds> summary_fill_busy_timeout{};
  std::function<void()> summary_fill_failed{};
};

// An audit entry id with its hash: the newest row, or the point up to which the chain was found
// whole (id 0 stands for the start of the log).
struct AuditPoint {
  std::int64_t id = 0;
  std::string hash;
  friend bool operator==(const AuditPoint&, const AuditPoint&) = default;
};

namespace detail {
struct StoreAccess;
}

class Store {
 public:
  // Opens read-write, creating the file and the folders above it when missing, applies the
  // connection settings and runs every missing migration. A new file is made mode 0600 and new
  // folders 0700: the file holds mail, transcripts and tokens. Files and folders that exist
  // keep their modes.
  static base::Result<Store> open(const std::filesystem::path& path, const OpenOptions& options = {});
  // Opens an existing file for reading only, changing nothing: no settings but the busy
  // timeout, no migration; an older schema is accepted as it is.
  static base::Result<Store> open_readonly(const std::filesystem::path& path, const OpenOptions& options = {});
  // A read-only handle of its own on this store's file, with this handle's clock: a long read on it
  // holds nothing from the users of this one. Refused for a store without a file of its own.
  base::Result<Store> reader() const;

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // The clock given at opening.
  base::Instant now() const;
  // A number that moves with every transaction committed to the file, by this handle or, once
  // this handle has read since, by another: the same number, under one lock, means the same rows.
  std::uint32_t data_version();
  // Keeps only the pages the handle used last, as many as a screen of the app's reads takes, and
  // gives the older ones back, and those no client read before them (see `ClientRead`); what is
  // read afterwards is kept again up to the full cache.
  void rest();
  // Runs the store writes `writes` makes in one immediate transaction (a savepoint inside the
  // caller's), committed when it returns success and taken back whole on an error: a batch of
  // writes pays for one commit, not one each. Each write keeps its own savepoint inside it, so a
  // write that fails takes back only itself.
  base::Result<void> together(const std::function<base::Result<void>()>& writes);

  // --- audit log (audit.cpp) ---

  // Appends one row in one immediate transaction (a savepoint inside the caller's): either the
  // whole row or nothing.
  base::Result<void> audit(const AuditEntry& entry);
  // The row with the highest id; none for an empty log.
  base::Result<std::optional<AuditPoint>> audit_head();
  base::Result<std::optional<AuditRecord>> audit_record(std::int64_t id);
  // The rows of a run, in id order.
  base::Result<std::vector<AuditRecord>> audit_records(std::string_view run_id);
  // Walks the whole chain: the number of rows found whole, or "the audit log is broken at
  // entry {id}" naming the first row that does not link or does not match its hash.
  base::Result<std::uint64_t> verify_audit();
  // Walks the rows after `id`, the first of which must carry `hash` as its previous hash.
  base::Result<std::uint64_t> verify_audit_from(std::int64_t id, std::string_view hash);
  // Whether the chain is whole, walking only from the checkpoint of the last walk on. Every
  // failure reads as false.
  bool audit_intact();
  // The point up to which this handle last found the chain whole: the entry before the newest
  // one walked, so the next check looks at that newest entry again. Never written to the file.
  const std::optional<AuditPoint>& audit_checkpoint() const;

  // --- bots and settings (bots.cpp) ---

  // A new bot with its one thread (whose id is the bot's), both or neither. Name, role and
  // instructions are trimmed; "a bot needs a name" when no name remains, and a name that
  // `orbrand_ipc::check_name` refuses is refused with its text. A blank model is none.
  base::Result<orbrand_ipc::Bot> create_bot(const orbrand_ipc::NewBot& bot);
  // Merges the patch into the stored bot and returns it as read back. Switching the agent clears
  // the agent session id. A token budget above the largest signed 64-bit number is refused, as
  // is a name that is blank after trimming and a new name that `orbrand_ipc::check_name` refuses
  // (the name the bot holds passes, whichever build stored it); nothing is written then. The mail
  // alias is kept as `orbrand_policy::lowered_address` makes it.
  base::Result<orbrand_ipc::Bot> update_bot(std::string_view id, const orbrand_ipc::BotPatch& patch);
  // The same for a caller that has just read the bot with `bot` on this handle, with nothing
  // written in between: the stored bot is not read again.
  base::Result<orbrand_ipc::Bot> update_bot(const orbrand_ipc::Bot& stored, const orbrand_ipc::BotPatch& patch);
  // The bot, archived or not, with its pending count, today's cost and running start computed
  // now; "no bot {id}" without a row.
  base::Result<orbrand_ipc::Bot> bot(std::string_view id);
  // Every bot not archived, the most recently active (or created) first.
  base::Result<std::vector<orbrand_ipc::Bot>> bots();
  // The same bots in the same order, each handed to `take` as it is read and dropped after: a
  // list of thousands with long instructions is never held whole.
  base::Result<void> each_bot(const std::function<void(orbrand_ipc::Bot&&)>& take);
  // How many bots those lists give.
  base::Result<std::int64_t> listed_bot_count();
  // Archives the bot and turns its routines off, both or neither. Its rows stay; it is no longer
  // listed and its routines no longer run. An id without a row changes nothing and is no error.
  base::Result<void> archive_bot(std::string_view id);
  // Like the setters below: an id without a row changes nothing and is no error.
  base::Result<void> set_status(std::string_view id, orbrand_ipc::BotStatus status);
  // The agent program's resume id for the bot; none when unset or without a row.
  base::Result<std::optional<std::string>> agent_session(std::string_view id);
  base::Result<void> set_agent_session(std::string_view id, const std::optional<std::string>& session);
  base::Result<std::optional<std::string>> setting(std::string_view key);
  // None removes the key.
  base::Result<void> set_setting(std::string_view key, const std::optional<std::string>& value);

  // --- memories and skills (memories.cpp) ---

  // A new memory without an id, else a change of the bot's memory with that id ("no memory
  // {id}" when the bot has none). The text is trimmed and must hold 1 to 2000 characters.
  base::Result<orbrand_ipc::Memory> save_memory(std::string_view bot, const std::optional<std::string>& id,
                                                std::string_view text, std::string_view written_by,
                                                bool after_outside_text);
  // Oldest first.
  base::Result<std::vector<orbrand_ipc::Memory>> memories(std::string_view bot);
  base::Result<orbrand_ipc::Memory> memory(std::string_view id);
  // The memory as it was.
  base::Result<orbrand_ipc::Memory> delete_memory(std::string_view id);
  // A skill whose trimmed name matches one of the bot's skills ignoring ASCII case replaces it
  // in place (its id and age stay); otherwise a new skill.
  base::Result<orbrand_ipc::Skill> save_skill(const NewSkill& skill);
  // Oldest first.
  base::Result<std::vector<orbrand_ipc::Skill>> skills(std::string_view bot);
  base::Result<orbrand_ipc::Skill> skill(std::string_view id);
  // The skill as it was.
  base::Result<orbrand_ipc::Skill> delete_skill(std::string_view id);

  // --- connections and facts met in outside text (facts.cpp) ---

  // The account the bot uses with the connector.
  base::Result<std::optional<std::string>> connection(std::string_view bot, std::string_view connector);
  // Ordered by connector.
  base::Result<std::vector<orbrand_ipc::Connection>> connections(std::string_view bot);
  // Replaces an earlier account of the same connector; the connection time is now.
  base::Result<void> set_connection(std::string_view bot, std::string_view connector, std::string_view account);
  // None when the bot had no such connection (nothing is deleted then).
  base::Result<std::optional<RemovedConnection>> remove_connection(std::string_view bot, std::string_view connector);
  base::Result<bool> connection_used(std::string_view connector, std::string_view account);
  // Records the pair as met now; the first meeting's time stays.
  base::Result<void> see_account(std::string_view counterparty, std::string_view account);
  // Records the invoice as met now; another amount for the same number is another invoice.
  base::Result<void> see_invoice(std::string_view supplier, std::string_view number, std::int64_t amount);
  // In no particular order.
  base::Result<std::vector<SeenInvoice>> invoices_of(std::string_view supplier);
  // The other sides met with the key, in no particular order.
  base::Result<std::vector<SeenPair>> seen(SeenBy by, std::string_view key);
  // None also when the stored record or its time cannot be read, so the caller fetches anew.
  base::Result<std::optional<StoredOrganisation>> organisation(std::string_view number);
  // Replaces the number's record, fetched now.
  base::Result<void> save_organisation(std::string_view number, const orbrand_ipc::OrgStatus& status);

  // --- proposals and their status machine (proposals.cpp, proposal_queries.cpp) ---
  //
  // Every transition is one UPDATE whose WHERE names the status it leaves: when another
  // decision, an undo or a claim came first, nothing changes and no proposal comes back (an
  // empty result, not an error). None opens a transaction: the caller's lock keeps a read and
  // the write after it together.

  // The bot's open twin (pending, scheduled, executing, uncertain) or its twin carried out or
  // rejected less than a day ago (counted from that one's creation) comes back with `is_new`
  // false and nothing is written; otherwise a new pending proposal.
  base::Result<Proposed> propose(const NewAction& action);
  // A rehearsed call: stored `simulated`, decided when made, without a twin check.
  base::Result<orbrand_ipc::Action> simulate(const NewAction& action);
  // Pending → `executing`, or `scheduled` for `execute_at` when a time is given. With edited
  // arguments the card is replaced too, and when their JSON text differs from the stored one
  // the proposal is marked edited and the stored arguments kept as they were. Without `via` the
  // decision is stored as made nowhere in particular.
  base::Result<std::optional<orbrand_ipc::Action>> approve(std::string_view id,
                                                           const std::optional<base::json::Value>& edited,
                                                           const orbrand_ipc::Proposal& proposal,
                                                           std::optional<base::Instant> execute_at,
                                                           std::optional<orbrand_ipc::DecidedVia> via,
                                                           const std::optional<std::string>& decided_by);
  // Pending → `rejected`.
  base::Result<std::optional<orbrand_ipc::Action>> reject(std::string_view id,
                                                          std::optional<orbrand_ipc::DecidedVia> via,
                                                          const std::optional<std::string>& decided_by);
  // Pending → `expired`, decided "unanswered".
  base::Result<std::optional<orbrand_ipc::Action>> expire(std::string_view id);
  // Scheduled and due → `executing`; none when taken back, taken already or not yet due.
  base::Result<std::optional<orbrand_ipc::Action>> claim_scheduled(std::string_view id);
  // Scheduled → `rejected` with the text, `execute_at` cleared; no time check of its own, so it
  // works until the claim. The approval's decision columns stay.
  base::Result<std::optional<orbrand_ipc::Action>> undo(std::string_view id, std::string_view result);
  // Executing → the status given, with the result and the time. Always the row as read back: a
  // proposal that was not executing comes back unchanged; "no proposal {id}" without a row.
  base::Result<orbrand_ipc::Action> finish_action(std::string_view id, orbrand_ipc::ActionStatus status,
                                                  std::string_view result);
  // At daemon start: every proposal left `executing` by the last stop becomes `uncertain` with
  // the result text, in one transaction; the number of proposals changed. `each`, when given, is
  // called with every proposal so marked inside that transaction (its audit entry goes with it),
  // and its failure takes the whole marking back.
  base::Result<std::uint64_t> mark_executing_uncertain(
      std::string_view result, const std::function<base::Result<void>(const orbrand_ipc::Action&)>& each = {});
  // Only a rejected proposal takes a reason; a later one replaces it.
  base::Result<std::optional<orbrand_ipc::Action>> set_reject_reason(std::string_view id,
                                                                     orbrand_ipc::RejectReason reason);
  // A fresh card for a pending proposal; any other is silently left alone.
  base::Result<void> redescribe(std::string_view id, const orbrand_ipc::Proposal& proposal);
  // These three write whatever the status, and an id without a row is no error.
  base::Result<void> set_action_case(std::string_view id, std::string_view case_id);
  base::Result<void> mark_reminded(std::string_view id);
  // One statement per id in order; the first failure ends it, the ids before it stay marked.
  base::Result<void> mark_reported(std::span<const std::string> ids);

  // "no proposal {id}" without a row.
  base::Result<orbrand_ipc::Action> action(std::string_view id);
  // One bot's or everybody's, newest first, at most 500; pending only unless `all`.
  base::Result<std::vector<orbrand_ipc::Action>> actions(std::optional<std::string_view> bot, bool all);
  // Oldest first, from `since` on.
  base::Result<std::vector<orbrand_ipc::Action>> actions_since(std::string_view bot, base::Instant since);
  // Pending and made before the time, oldest first: candidates for expiry.
  base::Result<std::vector<orbrand_ipc::Action>> waiting_since(base::Instant before);
  // The same, not yet reminded of.
  base::Result<std::vector<orbrand_ipc::Action>> waiting_unreminded(base::Instant before);
  // Decided (neither pending nor rehearsed) in [from, to), by decision time or else creation
  // time, in that order.
  base::Result<std::vector<orbrand_ipc::Action>> decided_between(std::optional<std::string_view> bot,
                                                                 base::Instant from, base::Instant to);
  // Soonest `execute_at` first.
  base::Result<std::vector<orbrand_ipc::Action>> scheduled_actions();
  // What every run with this trigger proposed or rehearsed, oldest first.
  base::Result<std::vector<orbrand_ipc::Action>> actions_for_trigger(std::string_view trigger);
  // Rejected with a reason, latest decision first.
  base::Result<std::vector<orbrand_ipc::Action>> rejected_with_reason(std::string_view bot, std::uint32_t limit);
  // Outcomes the bot has not been told yet, by decision time.
  base::Result<std::vector<orbrand_ipc::Action>> unreported_decisions(std::string_view bot);
  // What a rehearsing run would have done, oldest first.
  base::Result<std::vector<orbrand_ipc::Action>> simulated(std::string_view run);
  // The bot's proposals made from `since` on, neither pending nor executing, without
  // `instructions_propose`, counted by their rule-suggestion key; ordered by key.
  base::Result<std::vector<SuggestionCount>> suggestion_counts(std::string_view bot, base::Instant since);
  // The `body` before and after each edit, latest decision first. The limit counts edited
  // proposals, so pairs where either body is missing make the list shorter.
  base::Result<std::vector<EditedBody>> edited_bodies(std::string_view bot, std::uint32_t limit);
  // The arguments as proposed when the user changed them, else none. An id without a row fails.
  base::Result<std::optional<base::json::Value>> original_payload(std::string_view id);
  // Over every bot, by the time each was decided; failed and expired proposals count only as
  // warned, rehearsed ones nowhere.
  base::Result<DecisionCounts> decisions_between(base::Instant from, base::Instant to);
  // Every distinct recipient on the card of a proposal carried out; no order.
  base::Result<std::vector<std::string>> sent_recipients();

  // --- runs and the step ledger (runs.cpp) ---

  // A new running run with the bot's agent and model as they are now; its id.
  base::Result<std::string> start_run(const orbrand_ipc::Bot& bot, std::string_view trigger);
  // No status guard: an ended run is ended again; an id without a row changes nothing.
  base::Result<void> finish_run(std::string_view id, std::string_view status, std::optional<double> cost_usd,
                                const std::optional<std::string>& error);
  // Adds to the run's tokens and gives the new total. An id without a row fails at the read.
  base::Result<std::int64_t> add_run_tokens(std::string_view id, std::int64_t tokens);
  // The single-run readers give none for an unknown run.
  base::Result<std::optional<std::string>> run_trigger(std::string_view id);
  base::Result<std::optional<RunStart>> run_started(std::string_view id);
  base::Result<std::optional<RunInfo>> run_info(std::string_view id);
  // The trigger of the bot's latest run.
  base::Result<std::optional<std::string>> last_run_trigger(std::string_view bot);
  // The latest run with this trigger.
  base::Result<std::optional<RunOutcome>> run_for_trigger(std::string_view trigger);
  // The bot's latest completed runs that the user ("manual") or a routine ("routine:…", any
  // ASCII case) started, newest first.
  base::Result<std::vector<std::string>> recent_runs(std::string_view bot, std::uint32_t limit);
  // Runs started in [from, to).
  base::Result<RunTotals> runs_between(base::Instant from, base::Instant to);
  // End times of the bot's completed runs strictly after the time, oldest first.
  base::Result<std::vector<base::Instant>> runs_finished_since(std::string_view bot, base::Instant since);
  // The run's tool-call entries of the audit log up to and including the time, in log order.
  base::Result<std::vector<RunCall>> run_calls(std::string_view run, base::Instant until);
  // Per tool, the calls in [from, to) that went through without asking and succeeded; no order.
  base::Result<std::vector<ToolCount>> tool_calls_between(base::Instant from, base::Instant to);
  // At daemon start: running and waiting bots become interrupted; their ids, in no order.
  base::Result<std::vector<std::string>> interrupt_running();
  // At daemon start: runs still running become interrupted, ended now; how many.
  base::Result<std::uint64_t> interrupt_runs();

  // Looks the call up by run and key: done or proposed before → `Done` with its result; running
  // now → `AlreadyRunning`; failed, rehearsed or any other status → started again (result and
  // end cleared, first start kept); unknown → a new started step. Relies on the caller's lock
  // between the look-up and the write.
  base::Result<StepStart> begin_step(const NewStep& step);
  // No guard.
  base::Result<void> finish_step(std::int64_t id, std::string_view status, std::string_view result);

  // --- transcript items and search (transcripts.cpp, search.cpp) ---
  // A bot's one thread has the bot's id, so these take the bot's id where they mean the thread.
  // Callers include tavik_core/model/transcript_item.hpp, which few others need.

  // Appends with the next sequence number (1 for the first) in one immediate transaction (a
  // savepoint inside the caller's), and
  // sets the bot's `last_line` and `last_activity_at` when the item tells something (a user
  // text, a top-level answer, an error notice). Fails with "bot id" for an id that is not a UUID.
  base::Result<tavik_core::model::TranscriptItem> append_item(std::string_view bot_id,
                                                              const tavik_core::model::ItemContent& content);
  // Replaces an item's content in place; its id, time and number, the bot's line and the search
  // index stay as they were. "no item {seq}" when the thread has no such item.
  base::Result<tavik_core::model::TranscriptItem> replace_item(std::string_view bot_id, std::int64_t seq,
                                                               const tavik_core::model::ItemContent& content);
  // The newest `limit` items numbered below `before` (all when none), oldest first. To page
  // back, pass the smallest number of the previous page.
  base::Result<std::vector<tavik_core::model::TranscriptItem>> items(std::string_view bot_id,
                                                                     std::optional<std::int64_t> before,
                                                                     std::uint32_t limit);
  // "no item {seq}" when the thread has no such item.
  base::Result<tavik_core::model::TranscriptItem> item(std::string_view bot_id, std::int64_t seq);
  // The same, none when the thread has no such item: a failure is then the store's own.
  base::Result<std::optional<tavik_core::model::TranscriptItem>> find_item(std::string_view bot_id, std::int64_t seq);
  // The latest `limit` items appended at or before `until`, oldest first.
  base::Result<std::vector<tavik_core::model::TranscriptItem>> items_until(std::string_view bot_id,
                                                                           base::Instant until,
                                                                           std::uint32_t limit);
  // Of those same items, the ones appended at or after `from` whose kind is one of `kinds` (every
  // kind when none is named), oldest first; the others' content is not parsed.
  base::Result<std::vector<tavik_core::model::TranscriptItem>> items_in(std::string_view bot_id, base::Instant from,
                                                                        base::Instant until, std::uint32_t limit,
                                                                        std::span<const std::string_view> kinds = {});
  // The text of the latest assistant item, sub-agent answers included.
  base::Result<std::optional<std::string>> last_reply(std::string_view bot_id);
  // The text of the latest user item, untrimmed; none when it is empty or only white space.
  base::Result<std::optional<std::string>> last_user_text(std::string_view bot_id);
  // The texts of the user's messages among the thread's newest `limit` items, newest first: the
  // user's own words, read without reading the other items whole.
  base::Result<std::vector<std::string>> user_texts(std::string_view bot_id, std::uint32_t limit);
  // The user's and the assistant's items of every bot, archived ones included, that hold every
  // word of `text` (the last one as a prefix), best match first. Case and diacritics do not
  // matter; any character that is not a letter or digit separates words, so no input can make
  // the query invalid. Text without words gives no hits and runs no query.
  base::Result<std::vector<orbrand_ipc::SearchHit>> search(std::string_view text, std::uint32_t limit);

  // --- routines and webhook calls (routines.cpp) ---
  // Every routine returned is read back from its row. An id without a row fails with
  // "no routine {id}".

  // Checks, the first fault winning: the schedule's own refusal; "a routine needs a name and a
  // prompt" (both trimmed); `orbrand_ipc::check_name` of the name; for a run_finished condition "a bot cannot wait for itself to
  // finish", then "no bot {id}"; "the schedule never runs" when it has no time after now. A
  // webhook condition without a token gets a new random one (32 lower-case hex digits). The
  // routine is next due at the schedule's first time after now; with a condition its
  // watermark starts at its creation time.
  base::Result<orbrand_ipc::Routine> create_routine(std::string_view bot, std::string_view name,
                                                    std::string_view prompt,
                                                    const tavik_core::orchestration::Schedule& schedule,
                                                    const std::optional<orbrand_ipc::Condition>& condition,
                                                    std::string_view created_by);
  base::Result<orbrand_ipc::Routine> routine(std::string_view id);
  // The bot's routines, or every routine without a bot (archived bots' too), oldest first.
  base::Result<std::vector<orbrand_ipc::Routine>> routines(const std::optional<std::string>& bot);
  // The routine as it was; its webhook calls go with it.
  base::Result<orbrand_ipc::Routine> delete_routine(std::string_view id);
  // Enabled routines of bots not archived whose next time is at or before `now`, soonest first.
  base::Result<std::vector<orbrand_ipc::Routine>> due_routines(base::Instant now);
  // Moves the routine to its schedule's first time after `at` (none when it has no more); when
  // it ran, `at` becomes its last run.
  base::Result<orbrand_ipc::Routine> advance_routine(std::string_view id, base::Instant at, bool ran);
  // Either way the next time is recomputed from now, so switching on never makes it due at once.
  base::Result<orbrand_ipc::Routine> set_routine_enabled(std::string_view id, bool enabled);
  base::Result<std::optional<base::Instant>> routine_watermark(std::string_view id);
  // Does not look whether the routine exists.
  base::Result<void> set_routine_watermark(std::string_view id, base::Instant at);
  // Makes due now every enabled routine waiting for `bot`'s runs to finish. Routines woken
  // before a failure stay woken.
  base::Result<std::vector<orbrand_ipc::Routine>> wake_routines_after(std::string_view bot);
  // Stores a call of the enabled webhook routine with this token and makes it due now; none
  // (and nothing stored) for an empty or unknown token. The body is cut to its first 16000
  // characters; the routine keeps its 500 newest calls of the last 30 days. Of routines that
  // share a token the oldest is taken. Not one transaction: a stored call stays stored when a
  // later step fails.
  base::Result<std::optional<orbrand_ipc::Routine>> record_webhook(std::string_view token, std::string_view body);
  // The routine's calls received strictly after `since`, oldest first.
  base::Result<std::vector<WebhookCall>> webhook_calls_since(std::string_view routine, base::Instant since);

  // --- cases (cases.cpp) ---
  // Members are listed in the order they were added. A case whose stored status, or an entry
  // whose kind, is not a known name fails the whole read.

  // "a case needs a title" when the trimmed title is empty, and `orbrand_ipc::check_name`'s
  // refusal for a title that breaks lines or turns text around. The case and its members (given
  // twice counts once) are written together or not at all. The opener is not made a member.
  base::Result<orbrand_ipc::Case> open_case(std::string_view title, const std::optional<std::string>& opened_by,
                                            const std::vector<std::string>& members);
  // "no case {id}" without a row.
  base::Result<orbrand_ipc::Case> case_(std::string_view id);
  // Open cases (every case with `all`), only those of `member` when given; the 200 most
  // recently updated, newest first.
  base::Result<std::vector<orbrand_ipc::Case>> cases(const std::optional<std::string>& member, bool all);
  // Trims the text ("an empty entry"; "an entry can be at most 4000 characters") and the key (an
  // empty key is none); "no case {id}" without a case, leaving nothing behind. A closed case
  // takes entries too. Moves the case's `updated_at`.
  base::Result<orbrand_ipc::CaseEntry> add_case_entry(std::string_view case_id, const std::optional<std::string>& bot,
                                                      orbrand_ipc::CaseEntryKind kind,
                                                      const std::optional<std::string>& key, std::string_view text,
                                                      bool outside);
  // In the order of writing.
  base::Result<std::vector<orbrand_ipc::CaseEntry>> case_entries(std::string_view case_id);
  // The proposals attached to the case, rehearsals left out, oldest first.
  base::Result<std::vector<orbrand_ipc::Action>> case_actions(std::string_view case_id);
  // Adds or removes a member, then moves `updated_at`; adding to a case without a row fails,
  // removing from one does not. A failure of the second step leaves the first in place.
  base::Result<void> set_case_member(std::string_view case_id, std::string_view bot, bool add);
  // Also the status the case already has moves `updated_at`. "no case {id}" without a row.
  base::Result<void> set_case_status(std::string_view case_id, orbrand_ipc::CaseStatus status);
  base::Result<bool> is_case_member(std::string_view case_id, std::string_view bot);
  // Entries written strictly after `since` in the bot's open cases by anyone but the bot, in
  // the order of writing.
  base::Result<std::vector<CaseChange>> case_changes_for(std::string_view bot, base::Instant since);
  // The bot's open cases last updated strictly before `before`, least recently updated first.
  base::Result<std::vector<StalledCase>> stalled_cases_for(std::string_view bot, base::Instant before);
  // Cases opened in [from, to), and cases closed whose last update lies in it.
  base::Result<CaseCounts> cases_between(base::Instant from, base::Instant to);

  // --- delegations and Vendra tasks (delegations.cpp) ---

  // A pending task from one bot to another; both bots must exist.
  base::Result<Delegation> delegate(std::string_view from_bot, std::string_view to_bot, std::string_view task,
                                    const DelegationLimits& limits);
  // "no delegation {id}" without a row.
  base::Result<Delegation> delegation(std::string_view id);
  // Sets the status and, when given, the reply (an earlier reply stays otherwise). The end time
  // is now, except for "running", which clears it.
  base::Result<Delegation> set_delegation(std::string_view id, std::string_view status,
                                          const std::optional<std::string>& reply);
  // The tasks this bot gave that are pending or running.
  base::Result<std::uint32_t> open_delegations(std::string_view bot);
  // Oldest first.
  base::Result<std::vector<Delegation>> pending_delegations();
  // Puts every running task back to pending, touching nothing else; the number of rows changed.
  base::Result<std::uint64_t> requeue_delegations();
  // --- the tick's guarded changes (tick.cpp) ---
  // Pending or running → the status given, with the reply when given; none when the task has
  // ended already, so only the first of two enders goes on. "no delegation {id}" without a row.
  base::Result<std::optional<Delegation>> end_delegation(std::string_view id, std::string_view status,
                                                         const std::optional<std::string>& reply);
  // The reminder mark goes, so the next pass reminds again; an id without a row is no error.
  base::Result<void> clear_reminded(std::string_view id);
  // Oldest first.
  base::Result<std::vector<VendraTask>> vendra_tasks();
  // A task saved again keeps its bot, prompt and first save time and takes the new lease,
  // status and seq.
  base::Result<void> save_vendra_task(const VendraTask& task);
  // Deletes the task's row; no row is no error.
  base::Result<void> forget_vendra_task(std::string_view ulid);

  // --- away summary and statistics (away.cpp) ---

  // One entry per bot not archived with pending proposals, a run since `since`, or a run going
  // on: needs_you, failed, working, finished, and within a state the most recently active first.
  base::Result<std::vector<orbrand_ipc::AwayEntry>> away(base::Instant since);
  // Runs started since `since` and the proposals they made since then, per agent and model,
  // most runs first.
  base::Result<std::vector<orbrand_ipc::AgentStats>> stats(base::Instant since);

 private:
  struct Impl;
  friend struct detail::StoreAccess;
  explicit Store(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace orbrand_store
