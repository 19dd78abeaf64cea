// The schema after the 32 scripts and the indexes for speed: its exact text, what its keys and
// triggers do, and upgrades from every older version.

#include <map>
#include <vector>

#include "fixtures.hpp"
#include "orbrand_store/migrations.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace store_tests {
namespace {

namespace fs = std::filesystem;
using orbrand_store::OpenOptions;
using orbrand_store::Store;

// Rows for the tables a script creates, using only the columns of that script, so they can be
// written at any later version too. Keyed by the script's number.
const std::map<int, std::string> rows_by_script = {
    {1,
     "INSERT INTO bots (id, name, agent, created_at) VALUES"
     " ('b1', 'Ada', 'tavik', '2025-01-01T00:00:00+00:00'), ('b2', 'Bo', 'claude', '2025-01-01T00:00:01+00:00');"
     "INSERT INTO threads (id, bot_id, created_at) VALUES"
     " ('b1', 'b1', '2025-01-01T00:00:00+00:00'), ('b2', 'b2', '2025-01-01T00:00:01+00:00');"
     "INSERT INTO transcript_items (id, thread_id, seq, content, created_at) VALUES"
     " ('i1', 'b1', 1, '{\"kind\":\"user\",\"text\":\"Hei på deg, Åse\"}', '2025-01-01T00:00:02+00:00'),"
     " ('i2', 'b1', 2, '{\"kind\":\"assistant\",\"text\":\"Svar fra boten\",\"parent_tool_use_id\":null}',"
     "  '2025-01-01T00:00:03+00:00'),"
     " ('i3', 'b1', 3, '{\"kind\":\"notice\",\"text\":\"noticeword\",\"is_error\":false}', '2025-01-01T00:00:04+00:00'),"
     " ('i4', 'b2', 1, '{\"kind\":\"user\",\"text\":\"other bot\"}', '2025-01-01T00:00:05+00:00');"
     "INSERT INTO runs (id, bot_id, trigger, status, agent, started_at) VALUES"
     " ('r1', 'b1', 'manual', 'completed', 'tavik', '2025-01-01T00:01:00+00:00'),"
     " ('r2', 'b2', 'routine:x', 'failed', 'claude', '2025-01-01T00:02:00+00:00');"
     "INSERT INTO settings (key, value) VALUES ('theme', 'dark');"},
    {2,
     "INSERT INTO run_steps (run_id, bot_id, tool, class, decision, idempotency_key, status, started_at) VALUES"
     " ('r1', 'b1', 'mail_send', 'send', 'propose', 'k1', 'done', '2025-01-01T00:01:01+00:00');"
     "INSERT INTO actions (id, bot_id, run_id, tool, class, payload, proposal, content_hash, status, created_at)"
     " VALUES ('a1', 'b1', 'r1', 'mail_send', 'send', '{}', '{\"title\":\"t\"}', 'h1', 'pending',"
     "  '2025-01-01T00:01:02+00:00'),"
     " ('a2', 'b2', NULL, 'mail_send', 'send', '{}', '{\"title\":\"t\"}', 'h1', 'pending',"
     "  '2025-01-01T00:01:03+00:00');"
     "INSERT INTO audit_log (at, kind, bot_id, detail, ok, prev_hash, hash) VALUES"
     " ('2025-01-01T00:01:04+00:00', 'tool_call', 'b1', 'x', 1, 'p', 'h');"},
    {4,
     "INSERT INTO routines (id, bot_id, name, prompt, schedule, created_by, created_at) VALUES"
     " ('ro1', 'b1', 'Morning', 'Check mail', '{\"kind\":\"interval\",\"minutes\":5}', 'user',"
     "  '2025-01-01T00:00:00+00:00');"},
    {6,
     "INSERT INTO connections (bot_id, connector, account, connected_at) VALUES"
     " ('b1', 'mail', 'ada@example.com', '2025-01-01T00:00:00+00:00');"},
    {7,
     "INSERT INTO memories (id, bot_id, text, written_by, created_at, updated_at) VALUES"
     " ('m1', 'b1', 'likes tea', 'user', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');"},
    {11,
     "INSERT INTO webhook_calls (routine_id, received_at, body) VALUES"
     " ('ro1', '2025-01-01T00:00:00+00:00', '{}');"},
    {12,
     "INSERT INTO delegations (id, from_bot, to_bot, task, status, created_at) VALUES"
     " ('d1', 'b1', 'b2', 'look into it', 'pending', '2025-01-01T00:00:00+00:00'),"
     " ('d2', 'b2', 'b1', 'and back', 'pending', '2025-01-01T00:00:00+00:00');"},
    {14,
     "INSERT INTO vendra_tasks (ulid, bot_id, status, prompt, created_at) VALUES"
     " ('01HZY0000000000000000000AB', 'b1', 'open', 'do it', '2025-01-01T00:00:00+00:00');"},
    {20,
     "INSERT INTO accounts_seen (domain, account, first_seen, last_seen) VALUES"
     " ('example.com', '12345', '2025-01-01T00:00:00+00:00', '2025-01-02T00:00:00+00:00');"},
    {24,
     "INSERT INTO skills (id, bot_id, name, steps, created_at, updated_at) VALUES"
     " ('s1', 'b1', 'Invoice', 'steps', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');"},
    {25,
     "INSERT INTO organisations (number, status, fetched_at) VALUES"
     " ('123456789', '{\"found\":true}', '2025-01-01T00:00:00+00:00');"},
    {27,
     "INSERT INTO cases (id, title, created_at, updated_at) VALUES"
     " ('c1', 'Roof', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');"
     "INSERT INTO case_members (case_id, bot_id) VALUES ('c1', 'b1'), ('c1', 'b2');"
     "INSERT INTO case_entries (case_id, bot_id, kind, text, created_at) VALUES"
     " ('c1', 'b1', 'note', 'called the roofer', '2025-01-01T00:00:00+00:00');"},
    {30,
     "INSERT INTO invoices_seen (supplier, number, amount, first_seen, last_seen) VALUES"
     " ('Roofer AS', 'INV-1', 1234500, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');"},
};

// Runs the inserts in ascending script number, because std::map iterates by key. Later rows lean
// on earlier ones: the webhook call of script 11 names routine 'ro1' of script 4, which names bot
// 'b1' of script 1. Rows for a new script belong under that script's number, with only the columns
// it creates.
void write_rows_up_to(Store& store, int version) {
  // A number without an entry, such as 3 or 5, simply adds nothing. With version 13 the entries 1,
  // 2, 4, 6, 7, 11 and 12 run and 14 onwards are left out; with version 0 nothing runs.
  for (const auto& [script, sql] : rows_by_script)
    if (script <= version) exec(store, sql);
}

// Per ordinary table, its number of rows: "bots|2\n...".
std::string row_counts(Store& store) {
  // The pattern drops the full-text table and the tables SQLite keeps behind it, whose names begin
  // the same way. Their row counts follow the index's internal layout, not the data, so they could
  // differ after an upgrade that lost nothing.
  const std::string tables =
      rows(store, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'transcript_search%' "
                  "ORDER BY name");
  std::string out;
  // Walks the name list one line at a time. It relies on a newline after the last name too:
  // without one, find returns npos, and npos + 1 wraps to 0 and would start the walk again.
  std::size_t start = 0;
  while (start < tables.size()) {
    const std::size_t end = tables.find('\n', start);
    const std::string table = tables.substr(start, end - start);
    // The count comes back with its own newline, so none is added here. For two bots this appends
    // "bots|2\n".
    out += table + "|" + rows(store, "SELECT count(*) FROM " + table);
    start = end + 1;
  }
  return out;
}

// Opens a new store so that the scripts build the file, closes it, and lets the sqlite3 program
// print the schema for comparison with the stored text. An intended schema change therefore needs
// schema.golden updated along with the counts and index names listed below.
TEST(StoreSchema, EqualsTheGoldenCopy) {
  REQUIRE_PROGRAM(sqlite3_program);
  testing_support::TempHome home;
  // The store made from this path lives in a block of its own, so it is closed before the sqlite3
  // program opens the file.
  const fs::path file = home.path() / "orbrand.db";
  { Store store = MUST(orbrand_store::Store::open(file, {})); }
  const std::string golden = read_file(testing_support::source_dir() / "src/orbrand-store/tests/schema.golden");
  // Stops here when the golden text is empty, so that this is not reported as a changed schema by
  // the comparison that follows.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(sqlite_cli_ok(file, ".schema", true), golden)
      << "the schema changed: a change is a new script at the end, never an edit of an old one";

  // The golden copy's shape at a glance: the 12 indexes of the scripts, the 19 for speed, the
  // seven summary tables, and the one trigger of theirs, which tells an older build's open.
  EXPECT_EQ(sqlite_cli_ok(file,
                          "SELECT type, count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'"
                          " AND NOT (type = 'table' AND name LIKE 'transcript_search_%') GROUP BY type ORDER BY type;"
                          "SELECT name FROM sqlite_master WHERE type = 'index' AND sql LIKE '%WHERE%' ORDER BY name;",
                          true),
            "index|31\ntable|29\ntrigger|5\nactions_bot_pending\nactions_case\nactions_decided\nactions_in_hand\n"
            "actions_pending_created\nactions_pending_once\nactions_rejected_with_reason\nactions_run\nactions_run_touching\naudit_log_calls_let_go\naudit_log_run\nbots_listed\nroutines_run_finished_bot\n"
            "routines_webhook_token\n"
            "runs_running\ntranscript_items_assistant\ntranscript_items_assistant_time\n");
  // Checks the golden text itself, not the database. If the tokenizer were changed and the golden
  // copy renewed with it, the comparison above would pass and this line would still fail. The
  // option is what lets a search for 'ase' find 'Åse'.
  EXPECT_NE(golden.find("tokenize = 'unicode61 remove_diacritics 2'"), std::string::npos);
}

// Runs each case against a store of its own that holds the full set of rows: execute the
// statement, compare the error, then query what is left. A new case only needs a new entry in the
// table.
TEST(StoreSchema, KeysAndTriggersBehave) {
  struct Case {
    // Shown as the trace when a case fails, so it states the rule that is being tested.
    const char* name;
    // May hold several statements separated by semicolons, or be empty when a case only looks at
    // the rows as they were written.
    const char* statement;
    const char* error;  // empty: the statement succeeds
    // Runs after a refused statement too, which shows that the refusal left the rows as they were.
    const char* check;
    // The expected rows as text: columns parted by '|' and a newline after each row.
    const char* want;
  };
  // The expected values follow from rows_by_script. Deleting 'b1' clears both delegations because
  // it sends 'd1' and receives 'd2'. Proposals 'a1' and 'a2' share the hash 'h1' and are both
  // pending, which is allowed since they belong to different bots; 'a3' clashes because it repeats
  // both bot and hash. Three of the four transcript items are indexed, as 'i3' is a notice.
  // Changing those rows means going through these numbers again.
  const Case cases[] = {
      {"audit_log refuses UPDATE", "UPDATE audit_log SET detail = 'changed'", "audit_log is append-only",
       "SELECT detail FROM audit_log", "x\n"},
      {"audit_log refuses DELETE", "DELETE FROM audit_log", "audit_log is append-only",
       "SELECT count(*) FROM audit_log", "1\n"},
      {"deleting a bot removes its thread, items, runs, proposals, routines with their webhook calls, "
       "connections, memories, skills, Vendra tasks and delegations",
       "DELETE FROM bots WHERE id = 'b1'", "",
       "SELECT (SELECT count(*) FROM threads WHERE id = 'b1'), (SELECT count(*) FROM transcript_items WHERE "
       "thread_id = 'b1'), (SELECT count(*) FROM transcript_search WHERE bot_id = 'b1'), (SELECT count(*) FROM "
       "runs WHERE bot_id = 'b1'), (SELECT count(*) FROM actions WHERE bot_id = 'b1'), (SELECT count(*) FROM "
       "routines), (SELECT count(*) FROM webhook_calls), (SELECT count(*) FROM connections), (SELECT count(*) FROM "
       "memories), (SELECT count(*) FROM skills), (SELECT count(*) FROM vendra_tasks), (SELECT count(*) FROM "
       "delegations)",
       "0|0|0|0|0|0|0|0|0|0|0|0\n"},
      {"deleting a bot keeps its audit rows, run steps and case memberships, and the other bot's rows",
       "DELETE FROM bots WHERE id = 'b1'", "",
       "SELECT (SELECT count(*) FROM audit_log WHERE bot_id = 'b1'), (SELECT count(*) FROM run_steps WHERE bot_id "
       "= 'b1'), (SELECT count(*) FROM case_members WHERE bot_id = 'b1'), (SELECT count(*) FROM transcript_items "
       "WHERE thread_id = 'b2'), (SELECT count(*) FROM actions WHERE bot_id = 'b2')",
       "1|1|1|1|1\n"},
      {"deleting a case removes its members and entries; proposals keep their case id",
       "UPDATE actions SET case_id = 'c1' WHERE id = 'a1'; DELETE FROM cases WHERE id = 'c1'", "",
       "SELECT (SELECT count(*) FROM case_members), (SELECT count(*) FROM case_entries), (SELECT case_id FROM "
       "actions WHERE id = 'a1')",
       "0|0|c1\n"},
      {"a second pending proposal with the same bot and content hash fails",
       "INSERT INTO actions (id, bot_id, tool, class, payload, proposal, content_hash, status, created_at) VALUES "
       "('a3', 'b1', 'mail_send', 'send', '{}', '{}', 'h1', 'pending', '2025-01-02T00:00:00+00:00')",
       "UNIQUE constraint failed: actions.bot_id, actions.content_hash",
       "SELECT count(*) FROM actions WHERE bot_id = 'b1'", "1\n"},
      {"once the first is decided the same pair may be pending again",
       "UPDATE actions SET status = 'done' WHERE id = 'a1';"
       "INSERT INTO actions (id, bot_id, tool, class, payload, proposal, content_hash, status, created_at) VALUES "
       "('a3', 'b1', 'mail_send', 'send', '{}', '{}', 'h1', 'pending', '2025-01-02T00:00:00+00:00')",
       "", "SELECT id, status FROM actions WHERE bot_id = 'b1' ORDER BY id", "a1|done\na3|pending\n"},
      {"user and assistant items are indexed with their bot; other kinds never", "", "",
       "SELECT item_id, bot_id, text FROM transcript_search ORDER BY item_id",
       "i1|b1|Hei på deg, Åse\ni2|b1|Svar fra boten\ni4|b2|other bot\n"},
      {"the index folds case and diacritics", "", "",
       "SELECT item_id FROM transcript_search WHERE transcript_search MATCH 'ase AND HEI'", "i1\n"},
      {"a new assistant item enters the index",
       "INSERT INTO transcript_items (id, thread_id, seq, content, created_at) VALUES ('i5', 'b2', 2, "
       "'{\"kind\":\"assistant\",\"text\":\"fresh words\",\"parent_tool_use_id\":null}', "
       "'2025-01-02T00:00:00+00:00')",
       "", "SELECT item_id, bot_id FROM transcript_search WHERE transcript_search MATCH 'fresh'", "i5|b2\n"},
      {"a new notice never enters the index",
       "INSERT INTO transcript_items (id, thread_id, seq, content, created_at) VALUES ('i5', 'b2', 2, "
       "'{\"kind\":\"notice\",\"text\":\"fresh words\",\"is_error\":true}', '2025-01-02T00:00:00+00:00')",
       "", "SELECT count(*) FROM transcript_search WHERE transcript_search MATCH 'fresh OR noticeword'", "0\n"},
      {"a deleted item leaves the index", "DELETE FROM transcript_items WHERE id = 'i1'", "",
       "SELECT item_id FROM transcript_search ORDER BY item_id", "i2\ni4\n"},
      {"a run of a bot that does not exist is refused",
       "INSERT INTO runs (id, bot_id, trigger, status, agent, started_at) VALUES ('r9', 'nobody', 'manual', "
       "'running', 'tavik', '2025-01-02T00:00:00+00:00')",
       "FOREIGN KEY constraint failed", "SELECT count(*) FROM runs", "2\n"},
      {"two items may not share a place in a thread",
       "INSERT INTO transcript_items (id, thread_id, seq, content, created_at) VALUES ('i9', 'b1', 1, "
       "'{\"kind\":\"user\",\"text\":\"again\"}', '2025-01-02T00:00:00+00:00')",
       "UNIQUE constraint failed: transcript_items.thread_id, transcript_items.seq",
       "SELECT count(*) FROM transcript_search", "3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempHome home;
    // A new file for each case keeps them independent. Several delete 'b1', and ids such as 'a3'
    // and 'i5' are inserted by more than one case, so a shared store would make the outcome depend
    // on their order.
    Store store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db", {}));
    // 32 is the last script, so this writes the rows of the whole map.
    write_rows_up_to(store, 32);
    // Uses the store's own connection, because SQLite enforces foreign keys per connection and the
    // cascades and refusals expected here depend on that setting. The result is kept, since for
    // some cases an error is the right outcome.
    auto done = orbrand_store::sql::execute_batch(connection(store), c.statement);
    // Success becomes an empty string, so one comparison serves both outcomes. The whole message
    // is compared, so a statement refused for another reason does not pass.
    EXPECT_EQ(done.ok() ? std::string() : done.error().to_string(), c.error);
    EXPECT_EQ(rows(store, c.check), c.want);
  }
}

// For each older version: build a file with only that many scripts, write the rows it can hold,
// close it, then open it with the default options and compare schema, row counts and column
// defaults. A new script means raising the 32s in this test and, if it creates a table, adding
// rows for it above.
TEST(StoreSchema, EveryOlderVersionUpgradesToTheFreshSchemaKeepingItsRows) {
  REQUIRE_PROGRAM(sqlite3_program);
  testing_support::TempHome home;
  const auto scripts = orbrand_store::migrations();
  const fs::path fresh = home.path() / "fresh.db";
  { Store store = MUST(orbrand_store::Store::open(fresh, {})); }
  // The reference is a file built in one go, not the golden copy, so this test judges the upgrade
  // path alone and the exact text is left to the first test.
  const std::string fresh_schema = sqlite_cli_ok(fresh, ".schema", true);

  // Covers 0 to 31, as a file at 32 has nothing to upgrade. The files share one directory, so the
  // version is part of the name.
  for (int version = 0; version < 32; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    const fs::path file = home.path() / ("v" + std::to_string(version) + ".db");
    // Declared outside the block because the old store must be closed before the file is opened
    // again, while its counts are needed after that.
    std::string counts;
    {
      // Passing only the first scripts leaves the file at that older version: 5 applies scripts 1
      // to 5, and 0 passes an empty list.
      Store old = MUST(orbrand_store::Store::open(file, OpenOptions{.migrations = scripts.first(static_cast<std::size_t>(version))}));
      // Confirms the starting point. Were the file already at 32, the upgrade below would have
      // nothing to do and the checks would prove little.
      ASSERT_EQ(rows(old, "PRAGMA user_version"), std::to_string(version) + "\n");
      write_rows_up_to(old, version);
      // Counted after the rows are written and before the upgrade, so it is the state the upgrade
      // has to preserve.
      counts = row_counts(old);
    }
    // Default options bring in the remaining scripts during the open, as the version check on the
    // next line confirms.
    Store store = MUST(orbrand_store::Store::open(file, {}));
    EXPECT_EQ(rows(store, "PRAGMA user_version"), "32\n");
    // The summary tables of a file with rows are filled after the open; the schema after that.
    ASSERT_TRUE(orbrand_store::detail::StoreAccess::wait_for_summaries(store));
    EXPECT_EQ(sqlite_cli_ok(file, ".schema", true), fresh_schema);
    // integrity_check prints a single "ok" when it finds nothing, and foreign_key_check prints a
    // row only for a violation, so "ok\n" alone means both passed.
    EXPECT_EQ(sqlite_cli_ok(file, "PRAGMA integrity_check; PRAGMA foreign_key_check;", true), "ok\n");

    // Every row kept; columns added after a row was written read their defaults.
    const std::string after = row_counts(store);
    // Looks for each old line in the new counts instead of comparing the two texts, because the
    // upgrade adds tables that the old file did not have.
    std::size_t start = 0;
    while (start < counts.size()) {
      // Steps past the newline so that it is part of the text searched for. Without it "bots|2"
      // would also be found in "bots|21".
      const std::size_t end = counts.find('\n', start) + 1;
      EXPECT_NE(after.find(counts.substr(start, end - start)), std::string::npos) << counts.substr(start, end - start);
      start = end;
    }
    // At version 0 no rows were written, so the lookups of 'b1' and 'r1' below would come back
    // empty.
    if (version == 0) continue;
    // The inserts name none of these columns, so the values are the schema's defaults whether a
    // column was there when the row was written or came with a later script. Both ways must read
    // the same.
    EXPECT_EQ(rows(store,
                   "SELECT policy, run_token_budget, daily_budget_usd, browser_domains, delegates, rehearsal, "
                   "mail_alias, confidential, redact_ids FROM bots WHERE id = 'b1'"),
              "{}|NULL|NULL|[]|0|0|NULL|[]|1\n");
    EXPECT_EQ(rows(store, "SELECT tokens FROM runs WHERE id = 'r1'"), "0\n");
    // The index must hold the same three items from each starting version; 'i3' is missing because
    // it is a notice.
    EXPECT_EQ(rows(store, "SELECT item_id FROM transcript_search ORDER BY item_id"), "i1\ni2\ni4\n");
    // 'a1' comes with script 2, so a file that started at version 1 has no such row.
    if (version >= 2) {
      EXPECT_EQ(rows(store,
                     "SELECT reported, edited, original_payload, execute_at, reminded_at, decided_via, case_id, "
                     "reject_reason, decided_by FROM actions WHERE id = 'a1'"),
                "0|0|NULL|NULL|NULL|NULL|NULL|NULL|NULL\n");
    }
    // The one routine comes with script 4. Its insert leaves out these three columns, so a routine
    // must read as enabled by default.
    if (version >= 4) {
      EXPECT_EQ(rows(store, "SELECT enabled, condition, watermark FROM routines"), "1|NULL|NULL\n");
    }
    // Script 12 writes two delegations, 'd1' and 'd2', hence two equal lines.
    if (version >= 12) {
      EXPECT_EQ(rows(store, "SELECT mandate, only_to, max_tokens FROM delegations ORDER BY id"),
                "own|NULL|NULL\nown|NULL|NULL\n");
    }
  }
}

}  // namespace
}  // namespace store_tests
