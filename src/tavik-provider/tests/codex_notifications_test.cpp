// Codex's notifications turned into events: items, streamed text, plans, usage, errors and the
// ends of turns; and the two text helpers, split_diff and mcp_result_text.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/json_nlohmann.hpp"
#include "codex_fixtures.hpp"
#include "codex_support.hpp"

namespace {

using namespace codex_test;
namespace codex = tavik_provider::codex;

// One table row: the messages go in order through one state, and events holds the full expected
// list as describe prints it. An empty events list is a check in itself: those messages must
// produce nothing.
struct Case {
  std::string_view name;
  std::vector<std::string> messages;
  std::vector<std::string> events;
};

// Compares whole lists, so a surplus, lost or reordered event fails the row. The checks are
// EXPECTs, so one bad row does not hide the rows after it.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each row, because started tools, streamed text, the last plan and the
    // context window all live in it. "usage without a window ever" would otherwise print the
    // 258400 left by the row before it.
    auto state = held(ready_state());
    const auto handled = feed(state, c.messages);
    EXPECT_EQ(describe(handled.events), c.events);
    EXPECT_TRUE(handled.frames.empty()) << "notifications never write";
  }
}

// A tool's start must be held in the state for its output and completion to count: with no start,
// both are ignored. ToolOutputDelta carries the whole output so far, so the second delta repeats
// "cc -c a.c\n" before its own line. At completion the aggregated output wins, and the streamed
// text is used only when there is none.
TEST(CodexNotifications, Tools) {
  // For a file change only the first entry picks the tool (an add becomes Write, an edit Edit) and
  // the path; the others merely show up in the description, as "3 files". For an MCP call an error
  // object beats the result: with code 3 and a content text "x", the result is "Error", not "x".
  run({
      {"a command: start, streamed output, exit code 2 with its aggregated output",
       {fixture("command_started"), fixture("command_output_1"), fixture("command_output_2"),
        fixture("command_completed_exit_2")},
       {R"(ToolUse cmd-1 Bash {"command":"/bin/bash -lc 'make -j2'","cwd":"/work/bot"})",
        R"(ToolOutputDelta cmd-1 "cc -c a.c\n")", R"(ToolOutputDelta cmd-1 "cc -c a.c\na.c:1: error\n")",
        R"(ToolResult cmd-1 "make: *** [a.o] Error 1\n" error)"}},
      {"a command without aggregated output reports what streamed",
       {fixture("command_started"), fixture("command_output_1"), fixture("command_completed_streamed")},
       {R"(ToolUse cmd-1 Bash {"command":"/bin/bash -lc 'make -j2'","cwd":"/work/bot"})",
        R"(ToolOutputDelta cmd-1 "cc -c a.c\n")", R"(ToolResult cmd-1 "cc -c a.c\n")"}},
      {"a declined command", {fixture("command_started"), fixture("command_completed_declined")},
       {R"(ToolUse cmd-1 Bash {"command":"/bin/bash -lc 'make -j2'","cwd":"/work/bot"})", R"(ToolResult cmd-1 "" error)"}},
      {"output and completion of an item never started are ignored",
       {fixture("command_output_unknown_item"), fixture("command_completed_exit_2")}, {}},
      {"three file changes, the first an add",
       {fixture("file_change_started_three"), fixture("file_change_completed")},
       {R"(ToolUse fc-1 Write {"file_path":"/work/bot/notes.txt","description":"3 files","content":"first line\nsecond line"})",
        R"(ToolResult fc-1 "Updated /work/bot/notes.txt")"}},
      {"an edit; the diff's backslash line is dropped", {fixture("file_change_started_edit")},
       {R"(ToolUse fc-2 Edit {"file_path":"/work/bot/a.txt","old_string":"a\nb","new_string":"a\nc"})"}},
      {"a file change without changes is no tool", {fixture("file_change_started_empty")}, {}},
      {"a declined file change", {fixture("file_change_started_three"), fixture("file_change_completed_declined")},
       {R"(ToolUse fc-1 Write {"file_path":"/work/bot/notes.txt","description":"3 files","content":"first line\nsecond line"})",
        R"(ToolResult fc-1 "Declined" error)"}},
      {"a failed file change", {fixture("file_change_started_three"), fixture("file_change_completed_failed")},
       {R"(ToolUse fc-1 Write {"file_path":"/work/bot/notes.txt","description":"3 files","content":"first line\nsecond line"})",
        R"(ToolResult fc-1 "Failed to apply the change" error)"}},
      {"an MCP call and its result's texts", {fixture("mcp_started"), fixture("mcp_completed_result")},
       {R"(ToolUse mcp-1 mcp__orbrand__send_mail {"to":"ada@example.org","subject":"Hi"})",
        R"(ToolResult mcp-1 "Proposed.\nid a1b2c3")"}},
      {"an MCP call's error object", {fixture("mcp_started"), fixture("mcp_completed_error")},
       {R"(ToolUse mcp-1 mcp__orbrand__send_mail {"to":"ada@example.org","subject":"Hi"})",
        R"(ToolResult mcp-1 "quota exceeded" error)"}},
      {"an MCP error object without a message",
       {fixture("mcp_started"),
        R"({"method":"item/completed","params":{"item":{"type":"mcpToolCall","id":"mcp-1","error":{"code":3},"result":{"content":[{"type":"text","text":"x"}]}}}})"},
       {R"(ToolUse mcp-1 mcp__orbrand__send_mail {"to":"ada@example.org","subject":"Hi"})", R"(ToolResult mcp-1 "Error" error)"}},
      {"a dynamic tool that did not succeed", {fixture("dynamic_started"), fixture("dynamic_completed_unsuccessful")},
       {R"(ToolUse dyn-1 lookup {"q":1})", R"(ToolResult dyn-1 "" error)"}},
      {"a web search", {fixture("web_search_started"), fixture("web_search_completed")},
       {R"(ToolUse ws-1 WebSearch {"query":"weather in Oslo"})", R"(ToolResult ws-1 "")"}},
      {"a sub-agent, with and without a prompt", {fixture("collab_started"), fixture("collab_started_no_prompt")},
       {R"(ToolUse co-1 Task {"description":"check the tests"})", R"(ToolUse co-2 Task {"description":"Subagent"})"}},
  });
}

// TextDelta and ThinkingDelta carry just the new piece, unlike ToolOutputDelta. The finished
// message takes the item's own text, so "Hel" and "lo" end as "Hello there." and not as "Hello".
// Reasoning prefers its summary, parts joined by a blank line, and falls back to what streamed:
// "Looking at " plus "the code.".
TEST(CodexNotifications, TextReasoningAndCompaction) {
  // Blank endings differ by kind: a blank message gives no Message event, while reasoning with
  // nothing left still gives an empty Thinking. "Compacting off" can come twice for one
  // compaction, once from the item and once from the older notification, so a reader of these
  // events has to accept a repeated off.
  run({
      {"message deltas, then the item's own text", {fixture("message_started"), fixture("message_delta_1"),
                                                    fixture("message_delta_2"), fixture("message_completed")},
       {R"(TextDelta "Hel")", R"(TextDelta "lo")", R"(Message "Hello there.")"}},
      {"a blank message is no message", {fixture("message_delta_1"), fixture("message_completed_blank")},
       {R"(TextDelta "Hel")"}},
      {"reasoning with a summary", {fixture("reasoning_delta"), fixture("reasoning_completed_summary")},
       {R"(ThinkingDelta "Looking at ")", R"(Thinking "First part.\n\nSecond part.")"}},
      {"reasoning with a blank summary reports what streamed",
       {fixture("reasoning_delta"), fixture("reasoning_summary_delta"), fixture("reasoning_completed_empty")},
       {R"(ThinkingDelta "Looking at ")", R"(ThinkingDelta "the code.")", R"(Thinking "Looking at the code.")"}},
      {"the end of a turn drops the streamed reasoning",
       {fixture("reasoning_delta"), fixture("turn_completed"), fixture("reasoning_completed_empty")},
       {R"(ThinkingDelta "Looking at ")", "TurnEnded duration=673", R"(Thinking "")"}},
      {"a plan item's text", {fixture("plan_item_completed")}, {R"(Message "1. Look\n2. Fix")"}},
      {"compaction as an item and as the older notification",
       {fixture("compaction_started"), fixture("compaction_completed"), fixture("thread_compacted")},
       {"Compacting on", "Compacting off", "Compacting off"}},
  });
}

// The context window is remembered between usage reports: the second report has none of its own
// and still prints 258400. Until one has been seen, the window is left out rather than shown as 0.
// An error becomes Retrying or an error Notice depending on whether Codex says it will retry.
TEST(CodexNotifications, TurnsUsageErrorsAndWarnings) {
  run({
      {"a turn's end with its duration", {fixture("turn_completed")}, {"TurnEnded duration=673"}},
      {"a failed turn", {fixture("turn_completed_failed")},
       {R"(TurnEnded duration=12 error="unexpected status 401 Unauthorized" failed)"}},
      {"usage keeps the latest context window",
       {fixture("token_usage"), fixture("token_usage_no_window")},
       {"Usage in=12 out=5 cache_read=2 cache_write=1 total=17 window=258400",
        "Usage in=6 out=0 cache_read=0 cache_write=0 total=6 window=258400"}},
      {"usage without a window ever", {fixture("token_usage_no_window")},
       {"Usage in=6 out=0 cache_read=0 cache_write=0 total=6"}},
      {"an error Codex retries", {fixture("error_retrying")}, {R"(Retrying "Reconnecting... 2/5" 2/5)"}},
      {"an error it does not", {fixture("error_final")}, {R"(Notice "unexpected status 500 Internal Server Error" error)"}},
      {"warnings of three kinds",
       {fixture("warning"), fixture("config_warning"), fixture("deprecation_notice")},
       {R"(Warning "Model metadata for `fake-model` not found.")", R"(Warning "Unknown setting `colour`")",
        R"(Warning "`thread/compacted` is deprecated")"}},
  });
}

TEST(CodexNotifications, MistypedMembersFallBack) {
  // List entries of the wrong type keep their place. In changes [7,{"path":"b"}] the 7 is still
  // the first change, so the path is empty and "b" is not used, yet the count says 2 files. A plan
  // step "x" becomes an empty pending step, as does one with the unknown status "done". An item
  // that is not an object yields no event at all.
  run({
      {"error without a message", {R"({"method":"error","params":{"error":{"message":5},"willRetry":"yes"}})"},
       {R"(Notice "Codex error" error)"}},
      {"error without params", {R"({"method":"error"})"}, {R"(Notice "Codex error" error)"}},
      {"warning without text", {R"({"method":"warning","params":{"message":1,"summary":null}})"}, {}},
      {"warning with a summary only", {R"({"method":"deprecationNotice","params":{"message":1,"summary":"s"}})"},
       {R"(Warning "s")"}},
      {"a delta that is not text", {R"({"method":"item/agentMessage/delta","params":{"itemId":"m","delta":3}})"},
       {R"(TextDelta "")"}},
      {"output delta that is not text still reports the output",
       {fixture("command_started"), R"({"method":"item/commandExecution/outputDelta","params":{"itemId":"cmd-1","delta":{}}})"},
       {R"(ToolUse cmd-1 Bash {"command":"/bin/bash -lc 'make -j2'","cwd":"/work/bot"})", R"(ToolOutputDelta cmd-1 "")"}},
      {"an item that is not an object", {R"({"method":"item/started","params":{"item":[1]}})",
                                         R"({"method":"item/completed","params":{"item":"x"}})"}, {}},
      {"a command item with members missing",
       {R"({"method":"item/started","params":{"item":{"type":"commandExecution"}}})"},
       {R"(ToolUse  Bash {"command":null,"cwd":null})"}},
      {"a file change whose first change is not an object",
       {R"({"method":"item/started","params":{"item":{"type":"fileChange","id":"f","changes":[7,{"path":"b"}]}}})"},
       {R"(ToolUse f Edit {"file_path":"","description":"2 files","old_string":"","new_string":""})"}},
      {"an MCP call without server and tool names",
       {R"({"method":"item/started","params":{"item":{"type":"mcpToolCall","id":"m","server":1}}})"},
       {"ToolUse m mcp__mcp__tool null"}},
      {"a dynamic call without a tool name", {R"({"method":"item/started","params":{"item":{"type":"dynamicToolCall","id":"d"}}})"},
       {"ToolUse d tool null"}},
      {"a file change completed whose input lost its path",
       {R"({"method":"item/started","params":{"item":{"type":"fileChange","id":"f","changes":[{"path":5}]}}})",
        R"({"method":"item/completed","params":{"item":{"type":"fileChange","id":"f","status":7}}})"},
       {R"(ToolUse f Edit {"file_path":"","old_string":"","new_string":""})", R"(ToolResult f "Updated ")"}},
      {"usage with negative and mistyped counts",
       {R"({"method":"thread/tokenUsage/updated","params":{"tokenUsage":{"last":{"inputTokens":-5,"outputTokens":"7","cachedInputTokens":1.5,"totalTokens":"x"},"modelContextWindow":-1}}})"},
       {"Usage in=0 out=0 cache_read=0 cache_write=0"}},
      {"a command with exit code 2 and no status",
       {fixture("command_started"),
        R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"cmd-1","exitCode":2,"aggregatedOutput":"boom"}}})"},
       {R"(ToolUse cmd-1 Bash {"command":"/bin/bash -lc 'make -j2'","cwd":"/work/bot"})", R"(ToolResult cmd-1 "boom" error)"}},
      {"a turn that is not an object", {R"({"method":"turn/completed","params":{"turn":"done"}})"}, {"TurnEnded"}},
      {"a negative duration", {R"({"method":"turn/completed","params":{"turn":{"durationMs":-3,"error":{"message":2}}}})"},
       {"TurnEnded"}},
      {"a plan that is not a list", {R"({"method":"turn/plan/updated","params":{"plan":{"step":"x"}}})"},
       {R"(ToolUse plan-<uuid> TodoWrite {"todos":[]})"}},
      {"a plan step with mistyped members",
       {R"({"method":"turn/plan/updated","params":{"plan":[{"step":1,"status":"done"},"x"]}})"},
       {R"(ToolUse plan-<uuid> TodoWrite {"todos":[{"content":"","activeForm":"","status":"pending"},{"content":"","activeForm":"","status":"pending"}]})"}},
      {"reasoning whose summary holds no strings",
       {R"({"method":"item/completed","params":{"item":{"type":"reasoning","id":"r","summary":[1,null]}}})"},
       {R"(Thinking "")"}},
      {"a plan item whose text is not a string", {R"({"method":"item/completed","params":{"item":{"type":"plan","text":[]}}})"}, {}},
  });
}

// Reads the state directly, since what a turn's end clears or keeps does not show in the events of
// that feed. The same state is passed to all three feeds.
TEST(CodexNotifications, TurnIdFollowsTheTurn) {
  auto state = held(ready_state());
  feed(state, {fixture("turn_started")});
  EXPECT_EQ(state->turn_id, "tu-2");
  // Sent before the turn ends, so that the checks below show which of these the end drops and
  // which it keeps.
  feed(state, {fixture("message_delta_1"), fixture("reasoning_delta"), fixture("command_started")});
  feed(state, {fixture("turn_completed")});
  EXPECT_FALSE(state->turn_id.has_value());
  EXPECT_TRUE(state->messages.empty());
  EXPECT_TRUE(state->reasoning.empty());
  // A completion whose start is not held is ignored, so dropping tools here would lose the result
  // of a command that finishes after its turn.
  EXPECT_EQ(state->tools.count("cmd-1"), 1u) << "tool states outlive the turn";
}

// The notification's own duration is reported when there is one, as the 673 in other tests; here
// it has none, and the time is measured from turn_started if that is set.
TEST(CodexNotifications, DurationFallsBackToTheTimeSinceTheTurnStarted) {
  auto state = held(ready_state());
  auto handled = feed(state, {fixture("turn_completed_interrupted")});
  EXPECT_EQ(describe(handled.events), std::vector<std::string>{"TurnEnded"}) << "no turn of ours: no duration";

  // Moves the start into the past instead of sleeping. The clock is steady, so the measured time
  // cannot come out below 1500 ms.
  state->turn_started = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  handled = feed(state, {fixture("turn_completed_interrupted")});
  // An ASSERT, because the next line indexes the first event.
  ASSERT_EQ(handled.events.size(), 1u);
  // A reference into handled.events, so handled must not be assigned again while ended is in use.
  // std::get throws if the event is of another kind.
  const auto& ended = std::get<ProviderEvent::TurnEnded>(handled.events[0].variant());
  ASSERT_TRUE(ended.duration_ms.has_value());
  EXPECT_GE(*ended.duration_ms, 1500u);
  // Loose enough for a slow machine, yet tight enough to catch a wrong unit: 1500 ms counted in
  // microseconds would be 1,500,000.
  EXPECT_LT(*ended.duration_ms, 60'000u);
  EXPECT_FALSE(ended.is_error);
}

// The last plan is compared with the new one and outlives the turn. Of five messages three give
// events: the first plan, the turn's end and the changed plan. The repeat straight after the first
// plan is silent, and so is the one after the turn's end.
TEST(CodexNotifications, APlanIsReportedOnlyWhenItChanges) {
  auto state = held(ready_state());
  const auto handled = feed(state, {fixture("plan_updated"), fixture("plan_updated"), fixture("turn_completed"),
                                    fixture("plan_updated"), fixture("plan_updated_changed")});
  // The ids are random and printed as <uuid>, so this comparison cannot tell whether two plans
  // share one; the set below does that.
  const std::vector<std::string> want = {
      R"(ToolUse plan-<uuid> TodoWrite {"todos":[{"content":"Read the code","activeForm":"Read the code","status":"completed"},{"content":"Fix the bug","activeForm":"Fix the bug","status":"in_progress"},{"content":"Run the tests","activeForm":"Run the tests","status":"pending"}]})",
      "TurnEnded duration=673",
      R"(ToolUse plan-<uuid> TodoWrite {"todos":[{"content":"Read the code","activeForm":"Read the code","status":"completed"},{"content":"Fix the bug","activeForm":"Fix the bug","status":"completed"},{"content":"Run the tests","activeForm":"Run the tests","status":"in_progress"}]})",
  };
  EXPECT_EQ(describe(handled.events), want);
  std::set<std::string> ids;
  // get_if gives null for the TurnEnded event, which is thereby skipped.
  for (const auto& e : handled.events)
    if (const auto* use = std::get_if<ProviderEvent::ToolUse>(&e.variant())) ids.insert(use->id);
  EXPECT_EQ(ids.size(), 2u) << "a changed plan gets a new id";
}

// The count is read from the message's last word, split at spaces only, and that word must be
// wholly number/number. Anything else falls back to 1/1.
TEST(CodexNotifications, RetryAttempts) {
  struct Attempts {
    std::string message;
    std::uint32_t attempt, limit;
  };
  // "2/5)" has a character left over, a trailing space makes the last word empty, and a tab does
  // not split words. A plus sign is accepted, a minus is not. 4294967295 is the largest 32-bit
  // value; one more overflows and gives 1/1 instead of wrapping to 0.
  const Attempts cases[] = {
      {"Reconnecting... 2/5", 2, 5},
      {"3/4", 3, 4},
      {"retry +3/+7", 3, 7},
      {"Reconnecting... 2/5)", 1, 1},
      {"Reconnecting... 2/5 ", 1, 1},
      {"Reconnecting... 2/", 1, 1},
      {"Reconnecting... /5", 1, 1},
      {"Reconnecting... 4294967296/5", 1, 1},
      {"Reconnecting... 4294967295/5", 4294967295u, 5},
      {"Reconnecting... 1/2/3", 1, 1},
      {"Reconnecting... -1/5", 1, 1},
      {"Reconnecting...\t2/5", 1, 1},
      {"", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto state = held(ready_state());
    // dump() quotes and escapes the message; the tab in one row would not be valid inside a JSON
    // string as it stands.
    const auto handled = feed(state, {R"({"method":"error","params":{"willRetry":true,"error":{"message":)" +
                                      base::json::Value(c.message).dump() + "}}}"});
    ASSERT_EQ(handled.events.size(), 1u);
    const auto& retrying = std::get<ProviderEvent::Retrying>(handled.events[0].variant());
    // The text is passed on whole, with the count still in it.
    EXPECT_EQ(retrying.message, c.message);
    EXPECT_EQ(retrying.attempt, c.attempt);
    EXPECT_EQ(retrying.max_attempts, c.limit);
  }
}

// A line's first character decides: minus goes to the old text, plus to the new, a space to both,
// and the mark is removed. Lines are joined by line feeds with none at the end, so "@@ -1,2 +1,2
// @@\n a\n-b\n+c\n" gives "a\nb" and "a\nc".
TEST(CodexNotifications, SplitDiff) {
  struct Diff {
    std::string_view name;
    std::string diff;
    std::string old_text, new_text;
  };
  // Headers are known by their full marks, so "--" is a removed line "-" while "--- a/x" is
  // skipped. In "+a\n\n+\n-\n" the new lines are "a" and an empty one, giving "a\n"; the old text
  // has a single empty line, which looks the same as no lines.
  const Diff cases[] = {
      {"hunk, context, removed, added", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n", "a\nb", "a\nc"},
      {"file headers are skipped", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n", "old", "new"},
      {"carriage returns before line feeds go", "-a\r\n+b\r\n", "a", "b"},
      {"the backslash line and other marks are dropped", " a\n\\ No newline at end of file\n#x\n", "a", "a"},
      {"a last line without a line feed counts", "+only", "", "only"},
      {"empty lines are skipped, a lone sign is an empty line", "+a\n\n+\n-\n", "", "a\n"},
      {"short markers are content", "--\n++\n@\n", "-", "+"},
      {"nothing", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [old_text, new_text] = codex::split_diff(c.diff);
    EXPECT_EQ(old_text, c.old_text);
    EXPECT_EQ(new_text, c.new_text);
  }
}

// A part counts when it is an object whose text is a string; its type is not required, as
// {"text":"c"} shows. A result of an unexpected shape gives an empty text, not a failure.
TEST(CodexNotifications, McpResultText) {
  struct Result {
    std::string_view name;
    // JSON source, parsed before the call, so "null" is a JSON null and not a word.
    std::string result;
    std::string text;
  };
  const Result cases[] = {
      {"texts joined", R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", "a\nb"},
      {"non-text parts skipped", R"({"content":[{"type":"image","data":"x"},"s",{"text":1},{"text":"c"}]})", "c"},
      {"no content", R"({"structuredContent":{}})", ""},
      {"content not a list", R"({"content":"a"})", ""},
      {"null", "null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codex::mcp_result_text(json(c.result)), c.text);
  }
}

}  // namespace
