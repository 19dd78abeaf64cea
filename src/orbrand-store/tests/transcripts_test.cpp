// Transcript items: sequence numbers, the bot's line, paging, replacing, the latest texts, and
// reads that fail as a whole on a row the sqlite3 program spoiled.

#include <limits>

#include "transcript_fixtures.hpp"
#include "testing/must.hpp"

namespace store_tests {
namespace {

using orbrand_store::Store;
using orbrand_store::time_text;
using namespace tavik_core::model;

// The largest number a 64-bit seq can hold, 9223372036854775807. The tests use it as a stored
// number, as a page bound and as a number no item has.
constexpr std::int64_t max_seq = std::numeric_limits<std::int64_t>::max();

// A store on its own file in a temporary home, with a clock the test moves by hand. The member
// order matters: the store's initializer reads `home` and `clock`, so both are declared before it,
// and being last it is destroyed first, while the two still exist.
struct Opened {
  testing_support::TempHome home;
  TestClock clock{at("2025-03-01T08:00:00Z")};
  Store store = [this] { return MUST(orbrand_store::Store::open(home.path() / "orbrand.db", {.clock = clock.clock()})); }();
  std::filesystem::path file() const { return home.path() / "orbrand.db"; }
  // Moves the clock on by 1.5 ms, so every item has its own time.
  void tick() { clock.set(*clock.now().plus(std::chrono::microseconds(1500))); }
};

// Appends and expects success. A failed append is recorded without ending the test, and a default
// item comes back, so the caller's own comparisons still run.
TranscriptItem append_ok(Store& store, const std::string& bot, const ItemContent& content) {
  auto item = store.append_item(bot, content);
  EXPECT_TRUE(item.ok()) << item.error().to_string();
  return item.ok() ? *item : TranscriptItem{};
}

// Reduces a read to its numbers in the order returned. A failed read also gives an empty list, but
// the expectation has failed by then, so a case that wants `{}` cannot pass on an error.
std::vector<std::int64_t> seqs(const base::Result<std::vector<TranscriptItem>>& items) {
  EXPECT_TRUE(items.ok()) << items.error().to_string();
  std::vector<std::int64_t> out;
  if (items.ok())
    for (const auto& item : *items) out.push_back(item.seq);
  return out;
}

// The text of a user or assistant item. Any other kind gives "?", which no expected text here
// equals.
std::string text_of(const TranscriptItem& item) {
  if (const auto* u = std::get_if<User>(&item.content)) return u->text;
  if (const auto* a = std::get_if<Assistant>(&item.content)) return a->text;
  return "?";
}

TEST(TranscriptAppend, NumbersPerBotFromOneEachInOneImmediateTransaction) {
  Opened s;
  const std::string bot_a = make_bot(s.store);
  const std::string bot_b = make_bot(s.store);

  // Started after the bots are made, so their own statements never enter the counts.
  StatementLog log(s.store);
  std::vector<TranscriptItem> appended;
  // The two bots take turns, so a number shared by the whole store would show at once: bot_b's
  // first item comes third and must still be 1. In `appended`, bot_a's items are at 0, 1 and 3,
  // bot_b's at 2 and 4.
  const std::pair<const std::string*, int> order[] = {{&bot_a, 1}, {&bot_a, 2}, {&bot_b, 1}, {&bot_a, 3}, {&bot_b, 2}};
  for (const auto& [bot, want] : order) {
    s.tick();
    // Emptied before each append, so the counts below belong to that one append.
    log.clear();
    const TranscriptItem item = append_ok(s.store, *bot, user("message " + std::to_string(want)));
    EXPECT_EQ(item.seq, want);
    // A bot and its thread share one id; the queries on thread_id in these tests rely on it.
    EXPECT_EQ(item.thread_id.to_string(), *bot);
    EXPECT_EQ(item.id.version(), 7);
    EXPECT_EQ(item.created_at, s.clock.now());
    // IMMEDIATE takes SQLite's write lock at the start, so no other connection can write between
    // finding the next number and storing it. A plain BEGIN would log a different text and count
    // as 0 here.
    EXPECT_EQ(log.count_starting_with("BEGIN IMMEDIATE"), 1u);
    EXPECT_EQ(log.count_starting_with("COMMIT"), 1u);
    appended.push_back(item);
  }

  // What was returned is what reads back, the time from the injected clock.
  auto items = s.store.items(bot_a, std::nullopt, 10);
  // The size is asserted before the indexing below, since a shorter list would make `at` throw.
  ASSERT_TRUE(items.ok()) << items.error().to_string();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ(items->at(0), appended[0]);
  EXPECT_EQ(items->at(2), appended[3]);
  EXPECT_EQ(rows(s.store, "SELECT created_at FROM transcript_items WHERE thread_id = '" + bot_b + "' ORDER BY seq"),
            time_text(appended[2].created_at) + "\n" + time_text(appended[4].created_at) + "\n");
}

// Which items set the bot's last line and how that line is cut from the text: the first line that
// is not blank, trimmed, at most 140 code points. When the line changes, the activity time becomes
// the item's time; otherwise both columns keep their values.
TEST(TranscriptAppend, TheBotsLine) {
  struct Case {
    std::string name;
    ItemContent content;
    std::optional<std::string> line;  // none: last_line and last_activity_at stay as they were
  };
  const std::string letters(300, 'x');
  std::string oe;
  // "ø" takes two bytes in UTF-8, so `oe` is 600 bytes long and its first 140 letters are its
  // first 280 bytes. A cut at 140 bytes would keep just 70 letters. In the mixed case below, 139
  // letters and one "ø" make 140 code points in 141 bytes.
  for (int i = 0; i < 300; ++i) oe += "ø";
  const Case cases[] = {
      {"two empty lines, words with spaces around, a second line", user("\n\n  some words  \nsecond line"),
       "some words"},
      {"CR LF line ends", user("\r\n \t\r\nfirst line\r\nsecond\r\n"), "first line"},
      {"Unicode white space trimmed", user("\u3000\u00a0words\u2003\n"), "words"},
      {"300 letters: the first 140", user(letters), std::string(140, 'x')},
      {"multi-byte letters cut by code point", user(oe), oe.substr(0, 280)},
      {"cut after 139 ASCII letters and one ø", user(std::string(139, 'a') + "øøø"), std::string(139, 'a') + "ø"},
      {"an answer", answer("Done.\nDetails follow"), "Done."},
      {"an error notice", Notice{.text = "The agent stopped", .is_error = true}, "The agent stopped"},
      {"text that is not UTF-8, as it is stored", user("caf\xff!"), "caf\uFFFD!"},
      {"a sub-agent's answer", Assistant{.text = "sub", .parent_tool_use_id = "tool-1"}, std::nullopt},
      {"a tool result", ToolResult{.tool_use_id = "tool-1", .content = "output", .is_error = true}, std::nullopt},
      {"a notice that is no error", Notice{.text = "Run finished", .is_error = false}, std::nullopt},
      {"thinking", Thinking{.text = "hmm"}, std::nullopt},
      {"a user text of blank lines only", user(" \n\t\r\n\u00a0"), std::nullopt},
      {"an empty answer", answer(""), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so the bots table holds one row and the statements without a
    // WHERE touch that bot alone.
    Opened s;
    const std::string bot_a = make_bot(s.store);
    // Known values in both columns, so an append that leaves them alone can be told from one that
    // clears them or writes the same text again with a new time.
    exec(s.store, "UPDATE bots SET last_line = 'before', last_activity_at = '2020-01-01T00:00:00+00:00'");
    s.tick();
    const TranscriptItem item = append_ok(s.store, bot_a, c.content);
    const std::string want = c.line ? *c.line + "|" + time_text(s.clock.now()) + "\n"
                                    : std::string("before|2020-01-01T00:00:00+00:00\n");
    EXPECT_EQ(rows(s.store, "SELECT last_line, last_activity_at FROM bots"), want);
    // The item gets the clock's time even when the bot's line does not change.
    EXPECT_EQ(item.created_at, s.clock.now());
  }
}

// Appends that fail at different stages: before any statement runs, or inside the transaction.
// Either way no item, search row or change to a bot may remain, and no number is used up.
TEST(TranscriptAppend, BadInputWritesNothing) {
  Opened s;
  const std::string bot_a = make_bot(s.store);
  // A bot row whose thread is missing: the item's reference to the thread fails.
  const std::string no_thread = "0190a5c2-7b1e-7c3d-8e4f-0000000000ff";
  // Written directly into the table because `make_bot` would create the thread too. The 'before'
  // text would reveal an update of the line that was not rolled back.
  exec(s.store, "INSERT INTO bots (id, name, agent, created_at, last_line) VALUES ('" + no_thread +
                    "', 'B', 'tavik', '2025-01-01T00:00:00+00:00', 'before')");
  // A path with bytes that are not UTF-8 makes the append fail, whereas such bytes in a message
  // text are stored as U+FFFD, as the test of the bot's line shows.
  ItemContent unwritable = User{.text = "see the file", .attachments = {{.name = "a", .path = "/tmp/\xff"}}};

  struct Case {
    std::string name;
    std::string bot;
    ItemContent content;
    std::string error;
    // Whether the append gets as far as starting a statement. False means the input was refused
    // before the transaction was opened.
    bool statements_run;
  };
  const Case cases[] = {
      {"bot id that is no UUID", "bot-1", user("hello"),
       "bot id: invalid UUID: expected 36 characters (8-4-4-4-12 with hyphens) or 32 hexadecimal digits, found 5",
       false},
      {"bot without a thread", no_thread, user("hello"), "FOREIGN KEY constraint failed", true},
      {"content that cannot be written", bot_a, unwritable, "path contains invalid UTF-8 characters", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log for each case. It is checked before the queries further down, which run on the
    // same connection and would be logged as well.
    StatementLog log(s.store);
    auto item = s.store.append_item(c.bot, c.content);
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(item.error().to_string(), c.error);
    EXPECT_EQ(!log.statements().empty(), c.statements_run);
    // SQLite reports 1 when the connection is outside a transaction. After a failure inside one, 0
    // would mean the rollback was missed, and the store's next BEGIN would fail.
    EXPECT_EQ(sqlite3_get_autocommit(connection(s.store)), 1) << "a transaction was left open";
    EXPECT_EQ(rows(s.store, "SELECT count(*) FROM transcript_items"), "0\n");
    EXPECT_EQ(rows(s.store, "SELECT count(*) FROM transcript_search"), "0\n");
    EXPECT_EQ(rows(s.store, "SELECT last_line, last_activity_at FROM bots WHERE id = '" + bot_a + "'"), "NULL|NULL\n");
    EXPECT_EQ(rows(s.store, "SELECT last_line, last_activity_at FROM bots WHERE id = '" + no_thread + "'"),
              "before|NULL\n");
  }
  // The next append goes through as the first.
  EXPECT_EQ(append_ok(s.store, bot_a, user("hello")).seq, 1);
}

// A thread whose last number is the largest there is takes no further item, rather than
// wrapping round.
TEST(TranscriptAppend, NoNumberAfterTheLargest) {
  Opened s;
  const std::string bot_a = make_bot(s.store);
  // Inserted directly, since appends count up from 1 and could not reach this number in a test.
  exec(s.store, "INSERT INTO transcript_items (id, thread_id, seq, content, created_at) VALUES ('" +
                    orbrand_store::new_id() + "', '" + bot_a + "', 9223372036854775807, " +
                    "'{\"kind\":\"user\",\"text\":\"last\"}', '2025-01-01T00:00:00+00:00')");
  auto item = s.store.append_item(bot_a, user("one more"));
  ASSERT_FALSE(item.ok());
  // Still one row with the same largest number: the refused append neither added an item nor
  // replaced the last one.
  EXPECT_EQ(rows(s.store, "SELECT count(*), max(seq) FROM transcript_items"), "1|9223372036854775807\n");
  // The last number itself stays readable; the limit concerns new items alone.
  auto last = s.store.item(bot_a, max_seq);
  ASSERT_TRUE(last.ok()) << last.error().to_string();
  EXPECT_EQ(text_of(*last), "last");
}

TEST(TranscriptRead, PagesAndSingleItems) {
  Opened s;
  const std::string bot_a = make_bot(s.store);
  const std::string bot_b = make_bot(s.store);
  // bot_a gets numbers 1 to 5. bot_b's single item, number 1, must not appear in any of bot_a's
  // pages.
  for (int i = 1; i <= 5; ++i) append_ok(s.store, bot_a, user("item " + std::to_string(i)));
  append_ok(s.store, bot_b, user("other bot"));

  struct Page {
    std::string name;
    // Exclusive bound: the page holds numbers below it. Without a value the page starts from the
    // newest item.
    std::optional<std::int64_t> before;
    std::uint32_t limit;
    // A page takes the newest items below the bound but lists them oldest first. Before 4 with
    // limit 2 leaves 1, 2 and 3, keeps the newest two, and gives {2, 3} rather than {1, 2}.
    std::vector<std::int64_t> want;
  };
  const Page pages[] = {
      {"newest two, oldest first", std::nullopt, 2, {4, 5}},
      {"two before 4", 4, 2, {2, 3}},
      {"before 2", 2, 10, {1}},
      {"before 1", 1, 10, {}},
      {"limit 0", std::nullopt, 0, {}},
      {"all", std::nullopt, 100, {1, 2, 3, 4, 5}},
      {"before the largest number", max_seq, 3, {3, 4, 5}},
      {"before a negative number", -3, 10, {}},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(seqs(s.store.items(bot_a, p.before, p.limit)), p.want);
  }
  // A well-formed id that no bot has reads as an empty thread, not as an error.
  EXPECT_EQ(seqs(s.store.items("0190a5c2-7b1e-7c3d-8e4f-000000000999", std::nullopt, 10)), std::vector<std::int64_t>{});

  auto third = s.store.item(bot_a, 3);
  ASSERT_TRUE(third.ok()) << third.error().to_string();
  EXPECT_EQ(third->seq, 3);
  EXPECT_EQ(text_of(*third), "item 3");

  // The numbers just outside 1 to 5, a negative one, and both ends of the 64-bit range, where
  // arithmetic on the number could overflow.
  for (const std::int64_t missing : {std::int64_t{0}, std::int64_t{6}, std::int64_t{-1}, max_seq,
                                     std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(missing);
    auto item = s.store.item(bot_a, missing);
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(item.error().to_string(), "no item " + std::to_string(missing));
  }
  // Number 2 exists in bot_a's thread but not in bot_b's, so a lookup by number alone would
  // wrongly find it.
  auto elsewhere = s.store.item(bot_b, 2);
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().to_string(), "no item 2");
}

TEST(TranscriptRead, ItemsUntilIncludesTheGivenTime) {
  Opened s;
  const std::string bot_a = make_bot(s.store);
  // Whole seconds, a half second, and a time one microsecond after item 3, so a bound has to
  // separate neighbours that agree to the second.
  const char* const times[] = {"2025-03-01T08:00:00Z", "2025-03-01T08:00:00.5Z", "2025-03-01T08:00:01Z",
                               "2025-03-01T08:00:01.000001Z", "2025-03-01T08:00:02Z"};
  for (const char* t : times) {
    s.clock.set(at(t));
    append_ok(s.store, bot_a, user(t));
  }
  struct Case {
    const char* until;
    std::uint32_t limit;
    std::vector<std::int64_t> want;
  };
  // The bound is an instant, so 09:00:01+01:00 equals 08:00:01Z and gives the same items. A bound
  // one nanosecond before item 3 must leave it out; rounding that bound up to microseconds would
  // let it in. The limit keeps the newest of the items that qualify, so {1, 2, 3} with limit 2
  // becomes {2, 3}.
  const Case cases[] = {
      {"2025-03-01T08:00:01Z", 10, {1, 2, 3}},
      {"2025-03-01T09:00:01+01:00", 10, {1, 2, 3}},
      {"2025-03-01T08:00:01Z", 2, {2, 3}},
      {"2025-03-01T08:00:00.999999999Z", 10, {1, 2}},
      {"2025-03-01T08:00:00Z", 10, {1}},
      {"2025-03-01T07:59:59.999Z", 10, {}},
      {"2025-03-01T08:00:01.000001Z", 10, {1, 2, 3, 4}},
      {"2030-01-01T00:00:00Z", 3, {3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.until) + " limit " + std::to_string(c.limit));
    EXPECT_EQ(seqs(s.store.items_until(bot_a, at(c.until), c.limit)), c.want);
  }
}

// Replacing changes an item's content in place: its id, number and time stay. The search index
// keeps the text first appended, and the bot's line and activity time stay as the latest append
// left them.
TEST(TranscriptReplace, ChangesTheItemButNotTheIndexTheLineOrTheRest) {
  Opened s;
  const std::string bot_a = make_bot(s.store);
  append_ok(s.store, bot_a, user("first"));
  s.tick();
  const TranscriptItem before = append_ok(s.store, bot_a, user("original blueberry text"));
  s.tick();
  append_ok(s.store, bot_a, answer("reply"));
  const std::string bots_before = rows(s.store, "SELECT last_line, last_activity_at FROM bots");

  // The clock moves on first, so a replacement that took a new time would differ from `before`.
  s.tick();
  auto replaced = s.store.replace_item(bot_a, 2, user("edited raspberry text"));
  ASSERT_TRUE(replaced.ok()) << replaced.error().to_string();
  EXPECT_EQ(replaced->id, before.id);
  EXPECT_EQ(replaced->seq, 2);
  EXPECT_EQ(replaced->created_at, before.created_at);
  EXPECT_EQ(text_of(*replaced), "edited raspberry text");

  auto items = s.store.items(bot_a, std::nullopt, 10);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ(items->at(1), *replaced);
  EXPECT_EQ(rows(s.store, "SELECT last_line, last_activity_at FROM bots"), bots_before);

  // The index still leads to the item by its old word, although the item no longer contains it;
  // the new word finds nothing.
  auto old_text = s.store.search("blueberry", 10);
  ASSERT_TRUE(old_text.ok()) << old_text.error().to_string();
  ASSERT_EQ(old_text->size(), 1u);
  EXPECT_EQ(old_text->at(0).item, before.id.to_string());
  auto new_text = s.store.search("raspberry", 10);
  ASSERT_TRUE(new_text.ok());
  EXPECT_TRUE(new_text->empty());

  // Failures write nothing.
  const std::string all_before = rows(s.store, "SELECT * FROM transcript_items ORDER BY seq");
  struct Case {
    std::string name;
    std::string bot;
    std::int64_t seq;
    ItemContent content;
    std::string error;
  };
  // The newly made bot has an empty thread, so number 2 is missing there though bot_a has one. The
  // last case names an item that does exist, so its failure comes from the content.
  const Case cases[] = {
      {"past the end", bot_a, 4, user("x"), "no item 4"},
      {"number 0", bot_a, 0, user("x"), "no item 0"},
      {"the largest number", bot_a, max_seq, user("x"), "no item 9223372036854775807"},
      {"another bot's thread", make_bot(s.store), 2, user("x"), "no item 2"},
      {"content that cannot be written", bot_a, 2,
       User{.text = "x", .attachments = {{.name = "a", .path = "/tmp/\xc3"}}}, "path contains invalid UTF-8 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = s.store.replace_item(c.bot, c.seq, c.content);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(rows(s.store, "SELECT * FROM transcript_items ORDER BY seq"), all_before);
  }
}

TEST(TranscriptRead, LastReplyAndLastUserText) {
  Opened s;
  const std::string bot_a = make_bot(s.store);
  const std::string bot_b = make_bot(s.store);
  // Both helpers return the word "error" for a failed read, so a failure cannot pass for "no text
  // yet", which is an empty optional.
  auto reply = [&] {
    auto text = s.store.last_reply(bot_a);
    EXPECT_TRUE(text.ok()) << text.error().to_string();
    return text.ok() ? *text : std::optional<std::string>("error");
  };
  auto user_text = [&] {
    auto text = s.store.last_user_text(bot_a);
    EXPECT_TRUE(text.ok()) << text.error().to_string();
    return text.ok() ? *text : std::optional<std::string>("error");
  };
  using Text = std::optional<std::string>;

  EXPECT_EQ(reply(), Text());
  EXPECT_EQ(user_text(), Text());

  // The steps build on each other in one thread, so each expected pair is the state after that
  // step and all those before it.
  struct Step {
    std::string name;
    ItemContent content;
    Text reply;
    Text user_text;
  };
  // The two reads treat blank text differently. The newest user item decides alone: if it is blank
  // the result is none, with no search for an earlier text. The newest answer counts even when
  // empty, so its result is "" rather than none.
  const Step steps[] = {
      {"a user text, kept untrimmed", user("  hello there \n"), Text(), "  hello there \n"},
      {"an answer", answer("first answer"), "first answer", "  hello there \n"},
      {"a sub-agent's answer counts", Assistant{.text = "from the sub-agent", .parent_tool_use_id = "t1"},
       "from the sub-agent", "  hello there \n"},
      {"other kinds change neither", Notice{.text = "note", .is_error = true}, "from the sub-agent",
       "  hello there \n"},
      {"a user text of spaces only hides the earlier one", user(" \t\u3000 "), "from the sub-agent", Text()},
      {"an empty user text", user(""), "from the sub-agent", Text()},
      {"an empty answer is an answer", answer(""), "", Text()},
      {"a user text again", user("again"), "", "again"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    append_ok(s.store, bot_a, step.content);
    // After every step the newest answer in the whole store is bot_b's, so a read that did not
    // keep to the thread would return this text.
    append_ok(s.store, bot_b, answer("bot b's answer"));
    EXPECT_EQ(reply(), step.reply);
    EXPECT_EQ(user_text(), step.user_text);
  }
}

// The user's texts among a thread's newest items are those the items themselves give, newest
// first, for any limit: the read that looks only at the user's items answers as the whole read.
TEST(TranscriptRead, UserTextsAreThoseOfTheNewestItems) {
  Opened s;
  const std::string bot = make_bot(s.store);
  const std::string other = make_bot(s.store);
  // Quotes, a line break, a tab and letters outside ASCII must survive storage as JSON. The
  // notice's text looks like the start of a user item, so a search for that text inside the stored
  // content would take it for one.
  const ItemContent thread[] = {user("Pay 1234.56.78901"), answer("Done."), user("Write to \"Kari\" <kari@firma.no>"),
                                Notice{.text = "{\"kind\":\"user\"}", .is_error = false}, user(""),
                                Assistant{.text = "from the sub-agent", .parent_tool_use_id = "t1"},
                                user("blåbær og Åse\n\tnext line"), answer("Last.")};
  for (const auto& content : thread) {
    append_ok(s.store, bot, content);
    append_ok(s.store, other, user("not this bot"));
  }
  // The limit counts items of every kind, not the user's texts. With 1 the newest item is an
  // answer and the list is empty; with 5, items 4 to 8 hold two user texts, one of them empty, and
  // both are returned. The thread has 8 items, so 500 goes past its start.
  for (const std::uint32_t limit : {1u, 2u, 3u, 5u, 8u, 500u}) {
    SCOPED_TRACE(limit);
    const auto items = MUST(s.store.items(bot, std::nullopt, limit));
    std::vector<std::string> want;
    // `items` gives the oldest first and `user_texts` the newest first, so the page is walked
    // backwards.
    for (auto item = items.rbegin(); item != items.rend(); ++item)
      if (const auto* u = std::get_if<User>(&item->content)) want.push_back(u->text);
    EXPECT_EQ(MUST(s.store.user_texts(bot, limit)), want);
  }
}

// The items of a span among the newest up to a time are those of the newest up to that time that
// fall in the span: a read that leaves the older ones unread answers as the whole read, filtered.
TEST(TranscriptRead, ItemsInASpanAreThoseOfTheNewestUntilItsEnd) {
  Opened s;
  const std::string bot = make_bot(s.store);
  std::vector<base::Instant> times;
  for (int i = 0; i < 12; ++i) {
    // Taken before the append and the tick, so `times[i]` is exactly the time of the item numbered
    // i + 1.
    times.push_back(s.clock.now());
    append_ok(s.store, bot, i % 3 == 0 ? user("ask " + std::to_string(i)) : answer("answer " + std::to_string(i)));
    s.tick();
  }
  struct Case {
    int from, until;  // indexes into `times`
    std::uint32_t limit;
  };
  // Both ends belong to the span: {5, 5} gives item 6 alone, and {9, 2}, which ends before it
  // starts, gives nothing. The limit is applied to the items up to the end of the span: for {3, 8,
  // 4} the newest four up to item 9 are 6 to 9.
  const Case cases[] = {{0, 11, 100}, {3, 8, 100}, {3, 8, 4}, {3, 8, 2}, {5, 5, 100}, {9, 2, 100}, {0, 11, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.until) + " of " + std::to_string(c.limit));
    std::vector<std::int64_t> want;
    for (const auto& item : MUST(s.store.items_until(bot, times[c.until], c.limit)))
      if (!(item.created_at < times[c.from])) want.push_back(item.seq);
    EXPECT_EQ(seqs(s.store.items_in(bot, times[c.from], times[c.until], c.limit)), want);
    // Of those, the user's alone.
    std::vector<std::int64_t> users;
    for (const std::int64_t seq : want)
      if (seq % 3 == 1) users.push_back(seq);
    // The kind filter comes after the limit. For {3, 8, 4} the result is item 7 alone; if the
    // limit counted the user's items instead, item 4 would come back too. The user's items are
    // those whose number leaves 1 when divided by 3, since every third append from the first is an
    // "ask".
    constexpr std::string_view user_kind[] = {"user"};
    EXPECT_EQ(seqs(s.store.items_in(bot, times[c.from], times[c.until], c.limit, user_kind)), users);
  }
}

// Rows changed behind the store's back by the sqlite3 program: one unreadable row fails the
// whole read, never a shorter list.
TEST(TranscriptRead, AnUnreadableRowFailsTheWholeRead) {
  REQUIRE_PROGRAM(sqlite3_program);
  Opened s;
  const std::string bot_a = make_bot(s.store);
  for (int i = 1; i <= 3; ++i) append_ok(s.store, bot_a, user("item " + std::to_string(i)));
  // One line of the form id|content|created_at with a line break at the end, kept so that each
  // case can put the row back.
  const std::string good_row =
      rows(s.store, "SELECT id, content, created_at FROM transcript_items WHERE seq = 2");

  struct Case {
    std::string name;
    std::string set;  // the UPDATE's SET clause for item 2
    std::string error;
  };
  // The index in each message is the column that failed to read: 0 for the id, 3 for the content,
  // 4 for the time. The JSON positions count from 1: in the first case column 15 is the closing
  // quote of "shout", and in the third column 28 is the brace that opens the second value.
  const Case cases[] = {
      {"unknown kind", R"(content = '{"kind":"shout","text":"x"}')",
       "Conversion error from type Text at index: 3, unknown variant `shout`, expected one of `user`, `assistant`, "
       "`thinking`, `tool_use`, `tool_result`, `approval`, `question`, `turn_summary`, `notice`, `error_fixed`, "
       "`rewrote`, `page_snapshot`, `automation_proposal`, `rule_proposal`, `pr_update`, `undo`, `bisect`, "
       "`journey`, `stuck`, `invariants`, `invariant_proposal`, `mutation_gate`, `cross_examination`, `check` at "
       "line 1 column 15"},
      {"content that is not JSON", "content = 'hello'",
       "Conversion error from type Text at index: 3, expected value at line 1 column 1"},
      {"a second value after the content", R"(content = '{"kind":"user","text":"x"} {}')",
       "Conversion error from type Text at index: 3, trailing characters at line 1 column 28"},
      {"a time that is not RFC 3339", "created_at = '2025-13-01T00:00:00+00:00'",
       "Conversion error from type Text at index: 4, invalid RFC 3339 time: month 13 out of range"},
      {"an id that is not a UUID", "id = 'item-2'",
       "Conversion error from type Text at index: 0, invalid UUID: expected 36 characters (8-4-4-4-12 with hyphens) or "
       "32 hexadecimal digits, found 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store stays open meanwhile, so its next read has to see a change made through another
    // connection.
    sqlite_cli_ok(s.file(), "UPDATE transcript_items SET " + c.set + " WHERE seq = 2;");
    auto all = s.store.items(bot_a, std::nullopt, 10);
    auto until = s.store.items_until(bot_a, at("2030-01-01T00:00:00Z"), 10);
    ASSERT_FALSE(all.ok());
    ASSERT_FALSE(until.ok());
    // Compared by its beginning, so a message may go on after the expected part. The other reads
    // are then held to the full message of this one.
    EXPECT_TRUE(all.error().to_string().starts_with(c.error)) << all.error().to_string();
    EXPECT_EQ(until.error().to_string(), all.error().to_string());
    auto one = s.store.item(bot_a, 2);
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error().to_string(), all.error().to_string());
    // The other items still read one by one.
    EXPECT_TRUE(s.store.item(bot_a, 3).ok());
    // Puts the row back for the next case. The id is the first 36 characters of the saved line;
    // the time runs from after the last '|' to before the final line break, which is why 2 is
    // taken off the length: one for the bar and one for the break.
    sqlite_cli_ok(s.file(), "UPDATE transcript_items SET id = '" + good_row.substr(0, 36) +
                                "', content = '{\"kind\":\"user\",\"text\":\"item 2\"}', created_at = '" +
                                good_row.substr(good_row.rfind('|') + 1, good_row.size() - good_row.rfind('|') - 2) +
                                "' WHERE seq = 2;");
    // All three items read again, so the failure came from the spoiled row and the next case
    // starts from a sound table.
    EXPECT_EQ(seqs(s.store.items(bot_a, std::nullopt, 10)), (std::vector<std::int64_t>{1, 2, 3}));
  }
}

}  // namespace
}  // namespace store_tests
