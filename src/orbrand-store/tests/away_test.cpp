// The away summary: which bots have something to report, in which state, with which line.

#include <string>
#include <vector>

#include "orbrand_store/store.hpp"
#include "standing_fixtures.hpp"

namespace store_tests {
namespace {

using orbrand_ipc::AwayEntry;
using orbrand_ipc::AwayState;

// The text is pasted into the JSON as it stands, so callers write JSON escapes: "\\n" in C++
// reaches the parser as \n and becomes a line break. The parent is raw JSON too, either the bare
// null or a string with its own quotes.
std::string assistant(const std::string& text, const char* parent = "null") {
  return "{\"kind\":\"assistant\",\"text\":\"" + text + "\",\"parent_tool_use_id\":" + parent + "}";
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// One fixture with a bot for every rule; the time asked about is 09:00.
TEST(Away, OneEntryPerBotWithSomethingToReportInRankOrder) {
  ClockedStore s;
  const std::string since = "2025-03-03T09:00:00+00:00";
  // One millisecond short of the time asked about. Rows at exactly 09:00 are counted and rows at
  // this time are not, which pins the limit as inclusive.
  const std::string before = "2025-03-03T08:59:59.999+00:00";
  const auto bot = [&](const char* id, const char* status, const char* active, bool archived = false) {
    add_bot(s.store, BotRow{.id = id, .status = status, .archived = archived, .last_activity_at = std::string(active)});
  };
  // Activity after 09:00 is not enough for an entry: this bot's only run and line are from before,
  // so it is missing from the result.
  bot("quiet", "idle", "2025-03-03T09:59:00+00:00");
  bot("waits", "waiting", "2025-03-03T09:10:00+00:00");
  bot("waits_failed", "failed", "2025-03-03T09:20:00+00:00");
  bot("busy", "running", "2025-03-03T09:05:00+00:00");
  bot("broke", "interrupted", "2025-03-03T09:06:00+00:00");
  bot("done_early", "idle", "2025-03-03T09:01:00+00:00");
  bot("done_late", "idle", "2025-03-03T09:30:00+00:00");
  bot("gone", "idle", "2025-03-03T09:40:00+00:00", true);
  add_bot(s.store, BotRow{.id = "never_active", .created_at = "2025-03-03T09:45:00+00:00"});

  // Runs and actions share this counter, so no id repeats within either table.
  int n = 0;
  const auto run = [&](const char* bot_id, const char* status, const std::string& started,
                       std::optional<double> cost = std::nullopt) {
    add_run(s.store, {.id = "run" + std::to_string(++n), .bot = bot_id, .status = status, .started_at = started,
                      .cost_usd = cost});
  };
  run("quiet", "completed", before, 1.0);
  add_item(s.store, "quiet", 1, assistant("An old line"), before);
  // Waiting proposals count whatever their age. These three predate 09:00, yet the entry expects
  // 2: both pending ones, without the scheduled one.
  for (const char* status : {"pending", "pending", "scheduled"})
    add_action(s.store, {.id = "a" + std::to_string(++n), .bot = "waits", .status = status, .created_at = before});
  // The blank lines in front are skipped, and the first line with text is cut to 140 characters,
  // not bytes: 300 two-byte letters become 140 whole ones (280 bytes).
  add_item(s.store, "waits", 1, assistant("\\n \\r\\n\\t" + repeat("é", 300) + "  \\nsecond line"), since);
  // A waiting proposal outranks the failure: the bot's status and its run are both failed, but the
  // state is NeedsYou.
  add_action(s.store, {.id = "a" + std::to_string(++n), .bot = "waits_failed", .created_at = since});
  run("waits_failed", "failed", since, 0.25);
  // An earlier failed run does not make a bot Failed while it is running again; both runs are
  // still counted.
  run("busy", "failed", since, 0.5);
  run("busy", "running", "2025-03-03T09:05:00+00:00");
  add_item(s.store, "busy", 1, assistant("Readable"), since);
  // The newest assistant item has a number for its text. The bot then gets no line, rather than
  // falling back to "Readable".
  add_item(s.store, "busy", 2, "{\"kind\":\"assistant\",\"text\":5}", since);
  run("broke", "completed", since, 0.125);
  run("broke", "interrupted", "2025-03-03T09:06:00+00:00");
  add_item(s.store, "broke", 1, assistant("Before the time"), before);
  // The costs are binary fractions, so 1.5 + 0.25 equals 1.75 exactly and the entries can be
  // compared with ==.
  run("done_early", "completed", since, 1.5);
  run("done_early", "completed", "2025-03-03T09:01:00+00:00", 0.25);
  add_item(s.store, "done_early", 1, assistant("First line\\nSecond line"), since);
  // Later user messages and notices are passed over, even an error notice, so the line still comes
  // from item 1.
  add_item(s.store, "done_early", 2, "{\"kind\":\"user\",\"text\":\"A later user message\"}", since);
  add_item(s.store, "done_early", 3, "{\"kind\":\"notice\",\"text\":\"An error\",\"is_error\":true}", since);
  run("done_late", "completed", since);
  add_item(s.store, "done_late", 1, assistant("Said earlier"), since);
  // A sub-agent's item is the newest assistant one here, and it leaves the bot without a line
  // instead of uncovering "Said earlier".
  add_item(s.store, "done_late", 2, assistant("From a sub-agent", "\"tool-1\""), since);
  run("gone", "failed", since);

  auto away = s.store.away(at(since.c_str()));
  ASSERT_TRUE(away.ok()) << away.error().to_string();
  const std::vector<AwayEntry> want = {
      {"waits_failed", AwayState::NeedsYou, std::nullopt, 1, 0.25, 1},
      {"waits", AwayState::NeedsYou, repeat("é", 140), 0, 0, 2},
      {"broke", AwayState::Failed, std::nullopt, 2, 0.125, 0},
      {"busy", AwayState::Working, std::nullopt, 2, 0.5, 0},
      {"done_late", AwayState::Finished, std::nullopt, 1, 0, 0},
      {"done_early", AwayState::Finished, std::string("First line"), 2, 1.75, 0},
  };
  // Order matters in this comparison: NeedsYou, Failed, Working, Finished, and within one state
  // the latest activity first, so 09:20 comes before 09:10.
  EXPECT_EQ(*away, want);

  // A later time leaves out what happened before it.
  EXPECT_EQ(s.store.away(at("2025-03-03T09:05:30Z")).value(),
            (std::vector<AwayEntry>{{"waits_failed", AwayState::NeedsYou, std::nullopt, 0, 0, 1},
                                    {"waits", AwayState::NeedsYou, std::nullopt, 0, 0, 2},
                                    {"broke", AwayState::Failed, std::nullopt, 1, 0, 0},
                                    {"busy", AwayState::Working, std::nullopt, 0, 0, 0}}));
}

// The summary reads the bots as the bot list does: one unreadable bot fails it whole.
TEST(Away, UnreadableBotFailsTheWholeSummary) {
  struct Case {
    const char* name;
    const char* column;
    const char* value;
    int index;
  };
  const Case cases[] = {
      {"a status in another case", "status", "Running", 7},
      {"a policy that is not JSON", "policy", "{", 12},
      {"an activity time that is not a time", "last_activity_at", "today", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedStore s;
    add_bot(s.store, "quiet");
    add_bot(s.store, BotRow{.id = "a", .status = "running"});
    // SQL parameters can stand for values but not for column names, so the column is joined into
    // the text and only the value is bound.
    exec_with(s.store, std::string("UPDATE bots SET ") + c.column + " = ?1 WHERE id = 'quiet'", c.value);
    // Only the start of the message is compared. The comma after the index keeps 7 from also
    // matching 70.
    EXPECT_TRUE(failure_text(s.store.away(at("2025-03-03T09:00:00Z")))
                    .starts_with("Conversion error from type Text at index: " + std::to_string(c.index) + ", "))
        << failure_text(s.store.away(at("2025-03-03T09:00:00Z")));
  }
}

TEST(Away, WritesNothing) {
  ClockedStore s;
  add_bot(s.store, BotRow{.id = "a", .status = "running"});
  add_run(s.store, {.id = "r", .bot = "a", .status = "completed", .started_at = "2025-03-03T09:00:00+00:00"});
  // The first read of the summaries adds up the hours the handle's own writes changed in them.
  ASSERT_TRUE(s.store.stats(at("2025-03-03T08:00:00Z")).ok());
  // SQLite's total_changes() counts the rows inserted, updated or deleted on this connection since
  // it opened, so an equal value afterwards means that neither read below changed a row.
  const std::string before = rows(s.store, "SELECT total_changes()");
  ASSERT_TRUE(s.store.away(at("2025-03-03T08:00:00Z")).ok());
  ASSERT_TRUE(s.store.stats(at("2025-03-03T08:00:00Z")).ok());
  EXPECT_EQ(rows(s.store, "SELECT total_changes()"), before);
}

}  // namespace
}  // namespace store_tests
