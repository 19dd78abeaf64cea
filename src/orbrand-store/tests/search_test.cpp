// Full-text search: what is found and what is not, snippets, hostile input, an independent query
// in Python's sqlite3 module, and the index's own integrity check after appends and deletions.

#include <algorithm>
#include <set>

#include "orbrand_ipc/search_hit.hpp"
#include "transcript_fixtures.hpp"
#include "testing/must.hpp"

namespace store_tests {
namespace {

namespace fs = std::filesystem;
using orbrand_ipc::SearchHit;
using orbrand_store::Store;
using namespace tavik_core::model;

// The order of the members matters: they are built from top to bottom, and the store needs the
// directory and the clock, the bots need the store, and the names need the bots. They are
// destroyed in reverse, so the store closes before its directory goes.
struct Fixture {
  testing_support::TempHome home;
  TestClock clock{at("2025-03-01T08:00:00Z")};
  // The store takes its time from the test clock, so the times of the items are known exactly. The
  // lambda reads home and clock, which are already built at this point.
  Store store = [this] { return MUST(orbrand_store::Store::open(home.path() / "orbrand.db", {.clock = clock.clock()})); }();
  // Has to stay the same path as the one opened above, since the sqlite3 program and the Python
  // script reach the database through it.
  fs::path file() const { return home.path() / "orbrand.db"; }
  const std::string bot_a = make_bot(store);
  const std::string bot_b = make_bot(store);
  const std::string bot_archived = make_bot(store, true);
  // Short names for the bots in expectations.
  const std::map<std::string, std::string> names = {{bot_a, "a"}, {bot_b, "b"}, {bot_archived, "c"}};

  // Moves the clock 250 ms before each item, so no two items share a time and the first one lands
  // at 08:00:00.250. The ASSERT ends only this helper on failure, not the test that called it.
  void append(const std::string& bot, const ItemContent& content) {
    clock.set(*clock.now().plus(std::chrono::milliseconds(250)));
    auto item = store.append_item(bot, content);
    ASSERT_TRUE(item.ok()) << item.error().to_string();
  }
};

// "bot#seq" for each hit, sorted: which items were found, whatever their rank.
std::vector<std::string> found(const base::Result<std::vector<SearchHit>>& hits,
                               const std::map<std::string, std::string>& names) {
  // An EXPECT, because ASSERT returns without a value and so cannot be used in a function that
  // returns one. The check below then keeps a failed result from being read.
  EXPECT_TRUE(hits.ok()) << hits.error().to_string();
  std::vector<std::string> out;
  if (!hits.ok()) return out;
  // at() throws for a bot that is not in the map, so a hit from an unknown bot cannot go
  // unnoticed.
  for (const auto& hit : *hits) out.push_back(names.at(hit.bot) + "#" + std::to_string(hit.seq));
  // Sorts as text, which would put "b#10" before "b#2"; expected lists must be written in that
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

// The conversations every search case looks at.
void fill(Fixture& f) {
  // Items are numbered per bot, starting from 1 in order of appending, which is why b#4 can follow
  // c#1. Expectations use these numbers, so a new item belongs at the end of its bot's list.
  const std::string& bot_a = f.bot_a;
  const std::string& bot_b = f.bot_b;
  const std::string& bot_archived = f.bot_archived;
  f.append(bot_a, user("Jeg går hjem nå"));                                  // a#1
  f.append(bot_a, answer("Vi møtes på café Bønsnes i morgen"));              // a#2
  // This item and the next two contain 'går' just as a#1 does. A search for 'går' that gives only
  // a#1 thus shows that these kinds are left out of the index.
  f.append(bot_a, ToolResult{.tool_use_id = "t", .content = "går tool", .is_error = false});  // a#3
  f.append(bot_a, Notice{.text = "går notice", .is_error = true});          // a#4
  f.append(bot_a, Thinking{.text = "går thinking"});                         // a#5
  f.append(bot_b, user("The well-known invoice isn't paid"));               // b#1
  f.append(bot_b, answer("I will pay the invoice tomorrow"));                // b#2
  // An answer from a sub-agent is still an assistant item, so it is expected among the hits for
  // 'invoice'.
  f.append(bot_b, Assistant{.text = "invoice checked by the sub-agent", .parent_tool_use_id = "t"});  // b#3
  f.append(bot_archived, user("An old invoice from the archive"));           // c#1
  f.append(bot_b, user("Number 42 and 4711, v2 of the plan"));              // b#4
}

TEST(Search, WhatIsFound) {
  Fixture f;
  fill(f);
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // Words may stand in any order, but each must be in the item, and the last one may be just the
  // start of a word. So 'invoice pa' finds b#1 through 'paid' and b#2 through 'pay', while 'pa
  // invoice' finds nothing because no item has the whole word 'pa'. In the same way '47' finds
  // 4711.
  const Case cases[] = {
      {"går", {"a#1"}},
      {"GÅR", {"a#1"}},
      {"gar", {"a#1"}},
      {"cafe", {"a#2"}},
      {"CAFÉ", {"a#2"}},
      {"bønsnes", {"a#2"}},
      // ø is a letter of its own, not o with a mark.
      {"bonsnes", {}},
      {"invoice", {"b#1", "b#2", "b#3", "c#1"}},
      {"invoice pay", {"b#2"}},
      {"invoice pa", {"b#1", "b#2"}},
      // Only the last word is a prefix.
      {"pa invoice", {}},
      {"paid invoice", {"b#1"}},
      {"inv", {"b#1", "b#2", "b#3", "c#1"}},
      {"invoice zebra", {}},
      // A hyphen or an apostrophe inside a word makes two words.
      {"well-known", {"b#1"}},
      {"well known", {"b#1"}},
      {"isn't", {"b#1"}},
      {"isn", {"b#1"}},
      {"wellknown", {}},
      {"42", {"b#4"}},
      {"47", {"b#4"}},
      {"v2", {"b#4"}},
      {"  ...invoice!!  ", {"b#1", "b#2", "b#3", "c#1"}},
      {"archive", {"c#1"}},
      // Only user and assistant items are indexed.
      {"tool", {}},
      {"notice", {}},
      {"thinking", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The limit of 40 is well above the ten items there are, so it cuts nothing off and the lists
    // are complete.
    EXPECT_EQ(found(f.store.search(c.query, 40), f.names), c.want);
  }
}

TEST(Search, HitsAndSnippets) {
  Fixture f;
  f.append(f.bot_a, user("Jeg går hjem nå"));
  std::string long_text;
  // Places the one word searched for at position 20 of 40, far enough from both ends that the
  // snippet has to be cut on both sides.
  for (int i = 1; i <= 40; ++i) long_text += (i == 20 ? "blueberry" : "word" + std::to_string(i)) + " ";
  f.append(f.bot_b, answer(long_text));

  auto short_hit = f.store.search("GAR", 40);
  ASSERT_TRUE(short_hit.ok()) << short_hit.error().to_string();
  // Stops the test on any other number of hits, before the first one is read.
  ASSERT_EQ(short_hit->size(), 1u);
  const SearchHit& hit = short_hit->at(0);
  EXPECT_EQ(hit.bot, f.bot_a);
  EXPECT_EQ(hit.seq, 1);
  // The fixture starts at 08:00:00 and moves 250 ms before the first append.
  EXPECT_EQ(hit.at, at("2025-03-01T08:00:00.250Z"));
  // Fetches the id straight from the table. A place is unique within a thread, so this is exactly
  // one row.
  EXPECT_EQ(rows(f.store, "SELECT id FROM transcript_items WHERE seq = 1 AND thread_id = '" + f.bot_a + "'"),
            hit.item + "\n");
  // Bytes 2 and 3 enclose the match, and the snippet shows the text as it was written, 'går', not
  // the 'GAR' of the query.
  EXPECT_EQ(hit.snippet, "Jeg \x02går\x03 hjem nå");

  // The query is only the start of the word, yet the markers must enclose the whole of
  // 'blueberry'.
  auto long_hit = f.store.search("blue", 40);
  ASSERT_TRUE(long_hit.ok()) << long_hit.error().to_string();
  ASSERT_EQ(long_hit->size(), 1u);
  const std::string& snippet = long_hit->at(0).snippet;
  EXPECT_TRUE(snippet.starts_with("…")) << snippet;
  EXPECT_TRUE(snippet.ends_with("…")) << snippet;
  // The literal is split after \x02 because 'b' is a hexadecimal digit: joined together, the
  // escape would swallow it and stand for another character.
  EXPECT_NE(snippet.find("\x02" "blueberry\x03"), std::string::npos) << snippet;
  // At most 14 tokens.
  std::size_t words = 0;
  // The words are parted by single spaces, so the spaces plus one give the number of words: 13
  // spaces make 14.
  for (std::size_t i = 0; i < snippet.size(); ++i) words += snippet[i] == ' ' ? 1 : 0;
  EXPECT_LE(words + 1, 14u) << snippet;
}

TEST(Search, BestFirstAndTheLimitHolds) {
  Fixture f;
  // Ten items with 'plum' once each, made different by 0 to 9 letters x in the middle.
  for (int i = 0; i < 10; ++i) f.append(f.bot_a, user("plum " + std::string(static_cast<std::size_t>(i), 'x') + " tree"));
  f.append(f.bot_b, user("plum plum plum"));
  auto all = f.store.search("plum", 40);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 11u);
  EXPECT_EQ(all->at(0).bot, f.bot_b) << "the item with the word three times ranks first";
  // Each limit is below the 11 matches, so exactly that many hits must come back. Zero is a valid
  // limit that gives an empty list, not an error and not all hits.
  for (std::uint32_t limit : {0u, 1u, 3u}) {
    auto some = f.store.search("plum", limit);
    ASSERT_TRUE(some.ok());
    EXPECT_EQ(some->size(), limit);
  }
}

// Text without a letter or digit gives no hits without asking SQLite anything.
TEST(Search, NoWordsNoQuery) {
  Fixture f;
  fill(f);
  // Besides punctuation in ASCII and beyond, the list has control characters and two bytes that
  // are not valid UTF-8; those must count as having no words, not as an error.
  const std::string texts[] = {"", "   ", "?!-'", R"("*()^:)", "\x01\x02\t\n", "\xff\xfe", "… — « »", "-- ;"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // A new log for each text, so that a statement caused by one is not counted against the next.
    StatementLog log(f.store);
    auto hits = f.store.search(text, 40);
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    EXPECT_TRUE(hits->empty());
    EXPECT_TRUE(log.statements().empty());
  }
  StatementLog log(f.store);
  // No item has a word starting with 'x', but a single letter is enough for the search to reach
  // SQLite.
  ASSERT_TRUE(f.store.search("x", 40).ok());
  EXPECT_FALSE(log.statements().empty()) << "the log sees a search that runs";
}

TEST(Search, HostileTextNeverBreaksTheQuery) {
  Fixture f;
  fill(f);
  // Grows by whole repeats past 100,000 bytes, which makes one query of thousands of words mixed
  // with operators, a column filter and a control character.
  std::string big;
  while (big.size() < 100'000) big += "invoice\" OR NEAR(a* b, 2) text:^x -y {bot_id}: \x01 ";
  // Most of these hold something that has a meaning in SQLite's full-text query language: quotes,
  // stars, NEAR, OR, column names, a caret or brackets. Passed on as it stands, an unclosed quote
  // or bracket would be a syntax error. The length 8 is given because the string has a zero byte
  // in the middle, where it would otherwise end.
  const std::string texts[] = {
      "\"invoice",
      "invoice\"",
      "\"\"",
      "invoice*",
      "*",
      "NEAR(invoice paid)",
      "invoice OR pay",
      "invoice AND NOT paid",
      "text:invoice",
      "bot_id:invoice",
      "^invoice",
      "(invoice",
      "invoice)",
      "{text item_id}: invoice",
      "invoice\x01\x1f\x7f",
      std::string("inv\0oice", 8),
      "Ⓐ invoice",
      "invoice Ⓐ",
      "ⓐⓑ",
      "x\xffy",
      big,
  };
  for (const std::string& text : texts) {
    // Cut to 60 bytes because the last text is over 100,000 bytes long.
    SCOPED_TRACE(text.substr(0, 60));
    auto hits = f.store.search(text, 40);
    EXPECT_TRUE(hits.ok()) << hits.error().to_string();
  }
  // Operators are words like any other.
  EXPECT_EQ(found(f.store.search("invoice OR pay", 40), f.names), std::vector<std::string>{});
  // 'NEAR' is searched for as the word 'near', which no item contains, so there are no hits even
  // though b#1 has both 'invoice' and 'paid'. Read as an operator it could have matched.
  EXPECT_EQ(found(f.store.search("NEAR(invoice paid)", 40), f.names), std::vector<std::string>{});
  EXPECT_EQ(found(f.store.search("text:invoice", 40), f.names), std::vector<std::string>{});
  // The stray quote is dropped and the plain word is left, so the hits are those of 'invoice'.
  EXPECT_EQ(found(f.store.search("\"invoice", 40), f.names), (std::vector<std::string>{"b#1", "b#2", "b#3", "c#1"}));
}

TEST(Search, AnUnreadableHitFailsTheWholeSearch) {
  REQUIRE_PROGRAM(sqlite3_program);
  Fixture f;
  fill(f);
  // Changes the file from outside the store, giving b#2 a time that cannot be parsed. That item
  // matches 'invoice' but not 'går'.
  sqlite_cli_ok(f.file(), "UPDATE transcript_items SET created_at = 'soon' WHERE seq = 2 AND thread_id = '" + f.bot_b +
                              "';");
  // b#1, b#3 and c#1 also match and are readable, yet the call must return an error instead of a
  // shorter list.
  auto hits = f.store.search("invoice", 40);
  ASSERT_FALSE(hits.ok());
  EXPECT_TRUE(hits.error().to_string().starts_with("Conversion error from type Text at index: 3, "))
      << hits.error().to_string();
  EXPECT_TRUE(f.store.search("går", 40).ok()) << "searches that do not meet the row still work";
}

// One hit as the Python script prints it: an array of the five values.
struct OracleHit {
  std::string bot;
  std::string item;
  std::int64_t seq = 0;
  // Kept as the stored text, so the comparison sees exactly what is in the database.
  std::string at;
  std::string snippet;
};

}  // namespace
}  // namespace store_tests

// Stands outside store_tests because a template of base::json can only be specialised in a
// namespace that encloses it. The script prints bare arrays without field names, so the fields
// here must keep the order of the columns in its SELECT.
template <>
inline constexpr auto base::json::describe<store_tests::OracleHit> = base::json::record(
    "OracleHit", base::json::field("bot", &store_tests::OracleHit::bot),
    base::json::field("item", &store_tests::OracleHit::item), base::json::field("seq", &store_tests::OracleHit::seq),
    base::json::field("at", &store_tests::OracleHit::at),
    base::json::field("snippet", &store_tests::OracleHit::snippet));

namespace store_tests {
namespace {

// Python's sqlite3 module, on a read-only connection, splits the words with its own Unicode
// tables, builds the query and runs the same SELECT; its hits must be ours.
TEST(Search, AgreesWithAnIndependentQueryInPython) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  Fixture f;
  fill(f);
  // Adds Norwegian letters, accents, the German ß, Greek and Cyrillic. The test does not say what
  // each query should find, only that both sides agree.
  f.append(f.bot_a, answer("Blåbærsyltetøy og kaffe, takk! Æbler og øl på Ålesund-turen."));
  f.append(f.bot_b, user("déjà vu: naïve coöperation, façade and the résumé"));
  f.append(f.bot_archived, answer("Straße, STRASSE og strasse; ΑΘΗΝΑ και αθηνα; Москва"));
  const std::vector<std::string> inputs = {
      "invoice", "Invoice pa",   "går",        "GAR",       "café", "bonsnes", "bønsnes", "well-known",
      "isn't",   "42 v",         "ålesund tu", "aebler",    "æbler", "resume",  "naive co", "ΑΘΗΝΑ",
      "москва",  "strasse",      "??",         "x\"y*z",    "a",    "deja",    "the",
  };

  // Puts each word in double quotes, so that OR or NEAR is an ordinary word, and a star after the
  // last quote for the prefix: 'Invoice pa' becomes "Invoice" "pa"*. The words hold only letters
  // and numbers, so none can contain a quote. The marker characters, the 14 tokens and the limit
  // must match those of the store's search.
  const std::string script = R"(
import json, sqlite3, sys, unicodedata
path, inputs = sys.argv[1], json.load(sys.stdin)
db = sqlite3.connect('file:' + path + '?mode=ro', uri=True)

def words(text):
    out, word = [], ''
    for ch in text:
        if unicodedata.category(ch)[0] in 'LN':
            word += ch
        elif word:
            out.append(word)
            word = ''
    if word:
        out.append(word)
    return out

results = []
for text in inputs:
    ws = words(text)
    if not ws:
        results.append([])
        continue
    query = ' '.join('"%s"' % w for w in ws) + '*'
    rows = db.execute(
        "SELECT s.bot_id, s.item_id, t.seq, t.created_at, "
        "snippet(transcript_search, 0, char(2), char(3), '…', 14) "
        "FROM transcript_search s JOIN transcript_items t ON t.id = s.item_id "
        "WHERE transcript_search MATCH ?1 ORDER BY rank LIMIT ?2", (query, 40)).fetchall()
    results.append([list(r) for r in rows])
print(json.dumps(results, ensure_ascii=False))
)";
  const auto out = testing_support::python(script, {f.file().string()}, base::json::write(inputs));
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto oracle = base::json::read<std::vector<std::vector<OracleHit>>>(out.out);
  ASSERT_TRUE(oracle.ok()) << oracle.error().to_string() << "\n" << out.out;
  // The script adds an empty list for a text without words, so position i belongs to the same
  // input on both sides.
  ASSERT_EQ(oracle->size(), inputs.size());

  std::size_t with_hits = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    auto hits = f.store.search(inputs[i], 40);
    ASSERT_TRUE(hits.ok()) << hits.error().to_string();
    const auto& want = oracle->at(i);
    // Must hold before the loop below, which reads both lists by the same position.
    ASSERT_EQ(hits->size(), want.size());
    with_hits += want.empty() ? 0 : 1;
    // Compares hit by hit in the order returned, so the ranking has to agree and not just the set
    // of items.
    for (std::size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(hits->at(k).bot, want[k].bot);
      EXPECT_EQ(hits->at(k).item, want[k].item);
      EXPECT_EQ(hits->at(k).seq, want[k].seq);
      // Turns the parsed time back into text, which also shows that reading and writing a time
      // gives the stored text again.
      EXPECT_EQ(orbrand_store::time_text(hits->at(k).at), want[k].at);
      EXPECT_EQ(hits->at(k).snippet, want[k].snippet);
    }
  }
  EXPECT_GE(with_hits, 15u) << "most inputs should find something, or the comparison proves little";
}

// Many appends and deletions of whole bots (the items and their index rows go by cascade and
// trigger), then the index's own integrity check through the sqlite3 program on a copy. A
// copy whose index lost a row fails the same check, so the check does look.
TEST(Search, TheIndexStaysWholeAfterAppendsAndDeletions) {
  REQUIRE_PROGRAM(sqlite3_program);
  testing_support::TempHome home;
  const fs::path file = home.path() / "orbrand.db";
  {
    Store store = MUST(orbrand_store::Store::open(file, {}));
    std::vector<std::string> bots;
    for (int b = 0; b < 12; ++b) bots.push_back(make_bot(store));
    const char* const words[] = {"invoice", "går", "café", "Bønsnes", "meeting", "roof", "tomorrow"};
    std::set<std::string> deleted;
    for (int i = 0; i < 600; ++i) {
      // 7 and 12 share no factor, so each run of 12 items reaches all 12 bots once, in the order
      // 0, 7, 2, 9 and so on.
      const std::string& bot = bots[static_cast<std::size_t>(i * 7 % 12)];
      const std::string text = std::string(words[i % 7]) + " " + words[i / 7 % 7] + " number " + std::to_string(i);
      // The kind follows the bot, since i * 7 % 12 and i leave the same remainder by 3: bot 0 gets
      // answers, bot 1 user texts, bot 2 thinking. The deletions below thus take bots with index
      // rows and one without.
      const ItemContent content = i % 3 == 0 ? answer(text) : i % 3 == 1 ? user(text) : Thinking{.text = text};
      auto item = store.append_item(bot, content);
      // A deleted bot's thread is gone with it.
      EXPECT_EQ(item.ok(), !deleted.contains(bot)) << (item.ok() ? bot : item.error().to_string());
      // True at i = 149, 299, 449 and 599, which deletes bots 0, 1, 2 and 3 in turn. Later appends
      // to the first three must then fail.
      if (i % 150 == 149) {
        const std::string& gone = bots[static_cast<std::size_t>(i / 150)];
        exec(store, "DELETE FROM bots WHERE id = '" + gone + "'");
        deleted.insert(gone);
      }
    }
    // Twelve bots less the four deleted.
    EXPECT_EQ(rows(store, "SELECT count(*) FROM threads"), "8\n");
    // SQLite gives 1 for a true comparison. Both counts are taken in one statement, so no exact
    // number of items has to be written here.
    EXPECT_EQ(rows(store,
                   "SELECT (SELECT count(*) FROM transcript_search) = (SELECT count(*) FROM transcript_items "
                   "WHERE json_extract(content, '$.kind') IN ('user', 'assistant'))"),
              "1\n");
    // Equal counts could hide a leftover row that makes up for a missing one, so this looks for
    // index rows of deleted bots. It works because a thread has the same id as its bot.
    EXPECT_EQ(rows(store, "SELECT count(*) FROM transcript_search WHERE bot_id NOT IN (SELECT id FROM threads)"),
              "0\n");
  }
  // The handle is closed, so the whole database is in the main file.
  const fs::path whole = home.path() / "whole.db";
  const fs::path broken = home.path() / "broken.db";
  fs::copy_file(file, whole);
  fs::copy_file(file, broken);
  // An insert into the column named after the table is a command to the full-text index: it adds
  // no row but checks the index against the stored text, silent when they agree and an error when
  // they do not.
  const std::string check = "INSERT INTO transcript_search(transcript_search) VALUES('integrity-check');";
  EXPECT_EQ(sqlite_cli_ok(whole, check), "");

  // Removes one row from the table where the full-text index keeps its text, behind the index's
  // back, so its entries for that row no longer have a text.
  sqlite_cli_ok(broken, "DELETE FROM transcript_search_content WHERE id = (SELECT min(id) FROM transcript_search_content);");
  // Uses the variant that returns the exit code and error text, because here the failure is the
  // expected result.
  const auto out = sqlite_cli(broken, check);
  EXPECT_NE(out.exit_code, 0);
  EXPECT_NE(out.err.find("malformed"), std::string::npos) << out.err;
}

}  // namespace
}  // namespace store_tests
