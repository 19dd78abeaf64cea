// A bot's recorded tool calls read from its thread in a real store: calls paired with their
// results, sub-agents' calls and stray results left out, the time window and the read limit.

#include <gtest/gtest.h>

#include "explain_world.hpp"
#include "orbrand_engine/replay.hpp"
#include "orbrand_store/store.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/must.hpp"

namespace explain_test {
namespace {

using orbrand_engine::replay::Call;
using tavik_core::model::ToolResult;
using tavik_core::model::ToolUse;

std::vector<Call> read(World& w, const std::string& bot, std::string_view from, std::string_view until) {
  auto locked = w.store->lock();
  return MUST(orbrand_engine::replay::calls_in(*locked, bot, at(from), at(until)));
}

TEST(CallsIn, PairsTheAgentsOwnCallsWithTheirResults) {
  World w;
  const auto bot = w.bot();
  const auto other = w.bot("Other");
  // Before the window: skipped, and so is its result inside the window.
  w.item(bot, "2026-03-02T08:59:59Z", ToolUse{"early", "mcp__orbrand__testpost_list", js("{}"), std::nullopt});
  w.item(bot, "2026-03-02T09:00:00Z", ToolResult{"early", "too late to pair", false});
  // In order: a read with its answer, a call whose result never came, a failed call.
  w.call(bot, "2026-03-02T09:00:01Z", "t1", "mcp__orbrand__testpost_read_message", R"({"id":"m1"})", "Hello Ada");
  w.item(bot, "2026-03-02T09:00:02Z", ToolUse{"t2", "testpost_send", js(R"({"to":"kari@example.no"})"),
                                              std::nullopt});
  w.call(bot, "2026-03-02T09:00:03Z", "t3", "mcp__a__b__mail_archive", "[1,2]", "no such mail", true);
  // A task the agent gave a sub-agent, whose own call and result are not the bot's.
  w.item(bot, "2026-03-02T09:00:04Z", ToolUse{"t4", "Task", js(R"({"prompt":"look"})"), std::nullopt});
  w.item(bot, "2026-03-02T09:00:04Z", ToolUse{"t5", "mcp__orbrand__testpost_search", js("{}"), std::string("t4")});
  w.item(bot, "2026-03-02T09:00:04Z", ToolResult{"t4", "task done", false});
  w.item(bot, "2026-03-02T09:00:04Z", ToolResult{"t5", "inner result", false});
  // A result without its call, and another bot's call.
  w.item(bot, "2026-03-02T09:00:05Z", ToolResult{"nobody", "stray", false});
  w.call(other, "2026-03-02T09:00:05Z", "o1", "testpost_read_message", "{}", "not Ada's");
  // After the window.
  w.call(bot, "2026-03-02T09:00:07Z", "t6", "testpost_read_message", "{}", "later");

  const auto calls = read(w, bot, "2026-03-02T09:00:00Z", "2026-03-02T09:00:06Z");
  const std::vector<Call> expected = {
      {at("2026-03-02T09:00:01Z"), "testpost_read_message", js(R"({"id":"m1"})"), "Hello Ada", false},
      {at("2026-03-02T09:00:02Z"), "testpost_send", js(R"({"to":"kari@example.no"})"), "", true},
      {at("2026-03-02T09:00:03Z"), "mail_archive", js("[1,2]"), "no such mail", true},
      {at("2026-03-02T09:00:04Z"), "Task", js(R"({"prompt":"look"})"), "task done", false},
  };
  EXPECT_EQ(calls, expected);

  // A result after `until` is not read: its call is still without one.
  const auto cut = read(w, bot, "2026-03-02T09:00:00Z", "2026-03-02T09:00:01Z");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].answer, "Hello Ada");
}

TEST(CallsIn, ReadsOnlyTheNewest5000ItemsUpToItsEnd) {
  World w;
  const auto bot = w.bot();
  {
    auto locked = w.store->lock();
    w.set_clock("2026-03-02T09:00:00Z");
    for (int i = 0; i < 5001; ++i) {
      const std::string id = "t" + std::to_string(i);
      MUST(locked->append_item(bot, ToolUse{id, "mcp__orbrand__testpost_read", js("{}"), std::nullopt}));
      if (i == 0) MUST(locked->append_item(bot, ToolResult{id, "first", false}));
    }
  }
  const auto calls = read(w, bot, "2026-03-01T00:00:00Z", "2026-03-02T10:00:00Z");
  // 5002 items: the oldest call and its result fall outside the newest 5000.
  ASSERT_EQ(calls.size(), 5000u);
  for (const auto& call : calls) EXPECT_EQ(call.answer, "");
}

TEST(CallsIn, SpansShareOneReadAndKeepTheirOwnWindows) {
  World w;
  const auto bot = w.bot();
  w.call(bot, "2026-03-02T09:00:00Z", "a", "testpost_read", "{}", "one");
  w.call(bot, "2026-03-02T10:00:00Z", "b", "testpost_read", "{}", "two");
  const std::vector<orbrand_engine::replay::Span> spans = {
      {at("2026-03-02T09:30:00Z"), at("2026-03-02T10:00:00Z")},
      {at("2026-03-02T08:00:00Z"), at("2026-03-02T09:00:00Z")},
      {at("2026-03-02T11:00:00Z"), at("2026-03-02T12:00:00Z")}};
  auto locked = w.store->lock();
  const auto lists = MUST(orbrand_engine::replay::calls_in_spans(*locked, bot, spans));
  ASSERT_EQ(lists.size(), 3u);
  ASSERT_EQ(lists[0].size(), 1u);
  EXPECT_EQ(lists[0][0].answer, "two");
  ASSERT_EQ(lists[1].size(), 1u);
  EXPECT_EQ(lists[1][0].answer, "one");
  EXPECT_TRUE(lists[2].empty());
}

TEST(CallsIn, AnUnreadableItemIsTheStoresError) {
  World w;
  const auto bot = w.bot();
  w.call(bot, "2026-03-02T09:00:00Z", "a", "testpost_read", "{}", "one");
  w.sql("UPDATE transcript_items SET content = '{\"kind\":\"tool_use\"' WHERE seq = 1;");
  auto locked = w.store->lock();
  EXPECT_FALSE(orbrand_engine::replay::calls_in(*locked, bot, at("2026-03-02T08:00:00Z"),
                                                at("2026-03-02T10:00:00Z"))
                   .ok());
}

}  // namespace
}  // namespace explain_test
