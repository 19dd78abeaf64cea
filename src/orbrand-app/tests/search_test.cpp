// The sidebar's search over every thread and the jump to a hit, on a main view without a window:
// the pause before the request, which replies count, the snippet's marks, and the jump's pages,
// reveal and highlight.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "orbrand_app/search.hpp"
#include "orbrand_app/view.hpp"
#include "support/view_fixture.hpp"

namespace {

using app_testing::bot_json;
using app_testing::item_json;
using app_testing::list;
using app_testing::reply_line;
using app_testing::Window;
namespace search = orbrand::view::search;

std::string item_id(std::int64_t seq) { return fmt::format("0190a5c5-0000-7000-8000-{:012}", seq); }

std::string hit_json(std::string_view bot, std::int64_t seq, std::string_view snippet = "x") {
  return fmt::format(R"({{"bot":"{}","item":"{}","seq":{},"at":"2025-03-01T09:00:00Z","snippet":"{}"}})", bot,
                     item_id(seq), seq, snippet);
}

orbrand_ipc::SearchHit hit(std::string bot, std::int64_t seq) {
  return {std::move(bot), item_id(seq), seq, *base::Instant::from_unix(1740819600), "x"};
}

// A thread page of the items with these seqs, oldest first.
std::string page(std::int64_t first, std::int64_t last) {
  std::vector<std::string> items;
  for (std::int64_t seq = first; seq <= last; ++seq) items.push_back(item_json(seq, "user", "hi"));
  return list(items);
}

void with_bots(Window& w, std::vector<std::string> ids) {
  std::vector<std::string> bots;
  for (const auto& id : ids) bots.push_back(bot_json(id));
  w.take(reply_line(901, "bots", list(bots)));
  w.sent();
}

std::string search_line(std::uint64_t id, std::string_view query) {
  return fmt::format(R"({{"id":{},"method":"search","params":{{"query":"{}"}}}})", id, query);
}

std::string items_line(std::uint64_t id, std::string_view bot, std::uint32_t limit) {
  return fmt::format(R"({{"id":{},"method":"items","params":{{"bot":"{}","before":null,"limit":{}}}}})", id, bot,
                     limit);
}

TEST(Search, TypingSendsOneSearchAfterThePause) {
  Window w;
  for (const std::string_view text : {"i", "in", "inv", "invo", "invoi"}) w.view.search_changed(text);
  // Each change started a pause of its own; nothing has gone out yet.
  ASSERT_EQ(w.platform.timers.size(), 5u);
  EXPECT_EQ(w.platform.timers.front().delay, search::debounce);
  EXPECT_TRUE(w.sent().empty());
  w.platform.fire();
  EXPECT_EQ(w.sent(), std::vector<std::string>{search_line(14, "invoi")});
  EXPECT_EQ(w.view.state().search_request, 14u);
  EXPECT_EQ(w.view.state().search_seq, 5u);
}

TEST(Search, WhatTheFieldSends) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<std::string> sent;
  };
  const std::string long_query(10000, 'a');
  const Case cases[] = {
      {"outer spaces go, inner ones stay", "  due  invoices \t", {search_line(14, "due  invoices")}},
      {"only spaces send nothing", "   ", {}},
      {"FTS syntax goes as typed", R"(NEAR( "a)", {R"({"id":14,"method":"search","params":{"query":"NEAR( \"a"}})"}},
      {"a long query goes whole", long_query, {search_line(14, long_query)}},
      {"control characters go as typed", "a\x01" "b", {R"({"id":14,"method":"search","params":{"query":"a\u0001b"}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    w.view.state().search_hits.push_back(hit("a", 1));
    w.view.search_changed(c.text);
    w.platform.fire();
    EXPECT_EQ(w.sent(), c.sent);
    // A blank field drops the hits at once; a search leaves them until its reply.
    EXPECT_EQ(w.view.state().search_hits.empty(), c.sent.empty());
  }
}

TEST(Search, OnlyTheLatestSearchsReplyCounts) {
  Window w;
  w.view.search_changed("one");
  w.platform.fire();
  w.view.search_changed("two");
  w.platform.fire();
  ASSERT_EQ(w.sent().size(), 2u);  // ids 14 and 15
  // The later search answers first; the older answer that follows is dropped.
  w.take(reply_line(15, "search_hits", list({hit_json("a", 2)})));
  w.take(reply_line(14, "search_hits", list({hit_json("a", 1), hit_json("a", 3)})));
  ASSERT_EQ(w.view.state().search_hits.size(), 1u);
  EXPECT_EQ(w.view.state().search_hits[0].seq, 2);

  // Old hits stay while a newer search runs, and an error leaves them too.
  w.view.search_changed("three");
  w.platform.fire();
  EXPECT_EQ(w.view.state().search_hits.size(), 1u);
  w.take(app_testing::error_line(16, "fts5: syntax error near NEAR("));
  EXPECT_EQ(w.view.state().search_hits.size(), 1u);

  // Clearing the field while a search runs: its late reply shows nothing.
  w.view.search_changed("four");
  w.platform.fire();
  w.view.search_changed("");
  w.take(reply_line(17, "search_hits", list({hit_json("a", 4)})));
  EXPECT_TRUE(w.view.state().search_hits.empty());
  EXPECT_FALSE(w.view.state().search_request);
}

TEST(Search, NotConnectedSendsNothingAndKeepsTheLastRequest) {
  Window w(false);
  w.view.state().search_request = 9;
  w.view.search_changed("x");
  w.platform.fire();
  EXPECT_TRUE(w.sender->lines().empty());
  EXPECT_EQ(w.view.state().search_request, 9u);
}

TEST(Search, SnippetMarks) {
  using Marks = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    std::string_view name;
    std::string_view marked;
    std::string_view text;
    Marks marks;
  };
  const Case cases[] = {
      {"two stretches", "pay \x02invoice\x03 and \x02KID\x03 now", "pay invoice and KID now", {{4, 11}, {16, 19}}},
      {"line breaks are spaces", "a\nb\r\nc", "a b  c", {}},
      {"an end without a start marks nothing", "a\x03 b", "a b", {}},
      {"a start without an end marks nothing", "a \x02" "b", "a b", {}},
      {"a second start moves the start", "\x02" "ab\x02" "cd\x03", "abcd", {{2, 4}}},
      {"an empty stretch", "a\x02\x03" "b", "ab", {{1, 1}}},
      {"letters beyond ASCII stay whole", "\x02" "økonomi\x03…", "økonomi…", {{0, 8}}},
      {"bytes that are not UTF-8 pass as they are", "\xff\x02\xfe\x03", "\xff\xfe", {{1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shown = search::snippet(c.marked);
    EXPECT_EQ(shown.text, c.text);
    EXPECT_EQ(shown.marks, c.marks);
  }
}

TEST(Search, ItemsLimit) {
  struct Case {
    std::string_view name;
    std::int64_t first, last;  // the thread's seqs; last < first: no items
    std::int64_t hit;
    std::uint32_t limit;
  };
  const Case cases[] = {
      {"a near hit asks the first page's size", 1, 300, 250, 200},
      {"an old hit asks 50 beyond it", 1, 900, 100, 850},
      {"exactly at the edge", 1, 400, 250, 200},
      {"one past it", 1, 401, 250, 201},
      {"a hit newer than the thread", 1, 10, 40, 200},
      {"no items: the hit's seq", 1, 0, 700, 750},
      {"no items and a small seq", 1, 0, 3, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orbrand::view::Thread thread;
    for (std::int64_t seq = c.first; seq <= c.last; ++seq) thread.items.emplace_back().seq = seq;
    EXPECT_EQ(search::items_limit(thread, c.hit), c.limit);
  }
}

TEST(Jump, ALoadedItemIsRevealedAndLitForItsTime) {
  Window w;
  with_bots(w, {"a", "b"});
  w.take(reply_line(14, "items", page(1, 5)));  // a's first page, asked by selecting it at start
  w.view.select("b");
  w.sent();
  search::jump(w.view, hit("a", 3));
  // a's thread holds the item: no page is asked for.
  EXPECT_TRUE(w.sent().empty());
  EXPECT_EQ(w.view.state().selected, "a");
  ASSERT_EQ(search::reveal_jump(w.view), 2u);
  EXPECT_EQ(w.view.state().highlight, item_id(3));
  EXPECT_FALSE(w.view.state().jump);
  EXPECT_EQ(search::reveal_jump(w.view), std::nullopt);  // once

  // A second jump before the first's time is up keeps its own full time.
  search::jump(w.view, hit("a", 5));
  ASSERT_EQ(search::reveal_jump(w.view), 4u);
  ASSERT_EQ(w.platform.timers.size(), 2u);
  EXPECT_EQ(w.platform.timers[0].delay, search::highlight_time);
  w.platform.timers[0].task();
  EXPECT_EQ(w.view.state().highlight, item_id(5));
  w.platform.timers[1].task();
  EXPECT_FALSE(w.view.state().highlight);
}

TEST(Jump, TheSameItemTwiceKeepsTheLaterFullTime) {
  Window w;
  with_bots(w, {"a"});
  w.take(reply_line(14, "items", page(1, 3)));
  search::jump(w.view, hit("a", 2));
  search::reveal_jump(w.view);
  search::jump(w.view, hit("a", 2));
  search::reveal_jump(w.view);
  ASSERT_EQ(w.platform.timers.size(), 2u);
  w.platform.timers[0].task();
  EXPECT_EQ(w.view.state().highlight, item_id(2));
  w.platform.timers[1].task();
  EXPECT_FALSE(w.view.state().highlight);
}

TEST(Jump, AnOlderHitAsksForEnoughItems) {
  Window w;
  with_bots(w, {"a"});
  w.take(reply_line(14, "items", page(801, 1000)));
  search::jump(w.view, hit("a", 100));
  EXPECT_EQ(w.sent(), std::vector<std::string>{items_line(15, "a", 950)});
  EXPECT_EQ(w.view.state().items_requests.at(15), "a");
  EXPECT_EQ(search::reveal_jump(w.view), std::nullopt);  // waits for the page
  ASSERT_TRUE(w.view.state().jump);
  w.take(reply_line(15, "items", page(51, 1000)));
  EXPECT_EQ(search::reveal_jump(w.view), 49u);
  EXPECT_EQ(w.view.state().highlight, item_id(100));
}

TEST(Jump, AThreadNeverOpened) {
  Window w;
  with_bots(w, {"a", "b"});
  w.take(reply_line(14, "items", page(1, 2)));
  // b's latest 200 items come by selecting it; the hit is among them.
  search::jump(w.view, hit("b", 150));
  EXPECT_EQ(w.sent(), std::vector<std::string>{items_line(15, "b", 200)});
  w.take(reply_line(15, "items", page(101, 300)));
  EXPECT_EQ(search::reveal_jump(w.view), 49u);

  // A hit older than the first page stays pending; a second click asks for enough.
  search::jump(w.view, hit("b", 20));
  EXPECT_EQ(w.sent(), std::vector<std::string>{items_line(16, "b", 330)});
}

TEST(Jump, AnotherBotDropsTheTargetAndNoConnectionAsksNothing) {
  Window w;
  with_bots(w, {"a", "b"});
  w.take(reply_line(14, "items", page(901, 1000)));
  search::jump(w.view, hit("a", 10));
  w.sent();
  w.view.select("b");
  EXPECT_EQ(search::reveal_jump(w.view), std::nullopt);
  EXPECT_FALSE(w.view.state().jump);

  // A hit of a bot the window does not know still selects that id and waits.
  search::jump(w.view, hit("gone", 1));
  EXPECT_EQ(w.view.state().selected, "gone");
  EXPECT_EQ(search::reveal_jump(w.view), std::nullopt);
  EXPECT_TRUE(w.view.state().jump);

  Window off(false);
  off.view.state().threads["a"].loaded = true;
  search::jump(off.view, hit("a", 10));
  EXPECT_TRUE(off.sender->lines().empty());
  EXPECT_TRUE(off.view.state().jump);
}

TEST(Jump, ByPlaceInTheHits) {
  Window w;
  with_bots(w, {"a"});
  w.view.search_changed("x");
  w.platform.fire();
  w.sent();
  w.take(reply_line(15, "search_hits", list({hit_json("a", 7)})));
  search::jump_to(w.view, 1);  // out of range: nothing
  EXPECT_FALSE(w.view.state().jump);
  search::jump_to(w.view, 0);
  ASSERT_TRUE(w.view.state().jump);
  EXPECT_EQ(w.view.state().jump->second, item_id(7));
}

}  // namespace
