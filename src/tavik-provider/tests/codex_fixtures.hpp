/*
 * Keeps a compile-time table of named JSON messages and a lookup that hands one out by name. A
 * test asks for a row, gets its text as a string of its own and can feed it to the code under
 * test. Rows that belong together share thread, turn and item ids, so a test can play several in a
 * row as one conversation: a start, its deltas, then one of several endings. A wrong name ends the
 * program at once, so a misspelt fixture cannot pass as an empty message.
 */
#pragma once
// Messages as Codex sends them, for the table tests. Each one satisfies the JSON Schema the
// pinned Codex generates for its own protocol (ServerRequest.json or ServerNotification.json,
// with open objects treated as closed); codex_schema_test checks that. Malformed variants live
// in the tests that need them and are never checked against the schema.

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace codex_test {

// One row of the table. All three members are views of string literals, which live as long as the
// program, so a row can be copied freely and the whole table can be constexpr. A view of a
// temporary string would dangle, so new rows should use literals or the constants below.
struct Fixture {
  // The key for the lookup. It must be unique: the search stops at the first match, so a second
  // row with the same name could never be fetched through it, and nothing here reports the clash.
  // Endings of one item differ by suffix, as in command_completed_exit_2,
  // command_completed_streamed and command_completed_declined, which all finish cmd-1.
  std::string_view name;
  // Also tells the two kinds of message apart. Rows under the request schema carry an "id" of
  // their own, which a reply has to repeat; notifications have none at the top level. The ids come
  // as numbers and as strings, such as 0, 8, "req-7" and "x-13", so code that assumes one type, or
  // takes 0 for no id, shows up.
  std::string_view schema;  // "ServerRequest.json" or "ServerNotification.json"
  // One JSON object on one line. The literals are raw, so \n and \r\n in them stay as backslash
  // escapes and become line breaks only when the JSON is parsed. In an ordinary literal they would
  // be real line breaks inside a JSON string, which is invalid. Keep null and absent members as
  // they are: turn_completed has "error":null while turn_completed_interrupted has no "error" at
  // all, and the two take different paths in code that looks a member up.
  std::string_view text;
};

// For messages that Codex sends and waits on: approvals, questions to the user and dynamic tool
// calls. The rows use this constant and not the bare text, so a misspelt schema fails to compile
// and does not name a file that is not there.
inline constexpr std::string_view request_schema = "ServerRequest.json";
// For messages that Codex only reports and that get no reply. This covers each row after the first
// group.
inline constexpr std::string_view notification_schema = "ServerNotification.json";

// Ids tie the rows together, so change them with care. approval_command_announced names cmd-1,
// which command_started opens, while call_6 and fc-9 in the plain approvals are started by no row.
// cmd-404 is likewise unknown on purpose of its row's name. The request with id 0 is the one
// server_request_resolved refers to. The deltas "Hel" and "lo" join to "Hello", but
// message_completed says "Hello there.", so a test can tell streamed text from final text.
// turn_started opens tu-2, whereas the other rows with a turn use tu-1.
inline constexpr Fixture fixtures[] = {
    // ---- Codex's own requests ----
    {"approval_command", request_schema,
     R"({"id":0,"method":"item/commandExecution/requestApproval","params":{"threadId":"th-1","turnId":"tu-1","itemId":"call_6","startedAtMs":1797154417556,"command":"/bin/bash -lc 'touch approved.txt'","cwd":"/work/bot","reason":"wants to write"}})"},
    {"approval_command_announced", request_schema,
     R"({"id":"req-7","method":"item/commandExecution/requestApproval","params":{"threadId":"th-1","turnId":"tu-1","itemId":"cmd-1","startedAtMs":1,"command":"/bin/bash -lc 'make -j2'"}})"},
    {"approval_file_change", request_schema,
     R"({"id":8,"method":"item/fileChange/requestApproval","params":{"threadId":"th-1","turnId":"tu-1","itemId":"fc-9","startedAtMs":1}})"},
    {"approval_file_change_announced", request_schema,
     R"({"id":9,"method":"item/fileChange/requestApproval","params":{"threadId":"th-1","turnId":"tu-1","itemId":"fc-1","startedAtMs":1,"reason":"outside the workspace"}})"},
    {"user_input_choice", request_schema,
     R"({"id":11,"method":"item/tool/requestUserInput","params":{"threadId":"th-1","turnId":"tu-1","itemId":"ui-1","isBlocking":true,"questions":[{"id":"q-name","header":"Name","question":"What name?"},{"id":"q-colour","header":"Colour","question":"Which colour?","options":[{"label":"Red","description":"warm"},{"label":"Blue","description":"cool"}]}]}})"},
    {"user_input_text", request_schema,
     R"({"id":12,"method":"item/tool/requestUserInput","params":{"threadId":"th-1","turnId":"tu-1","itemId":"ui-2","isBlocking":true,"questions":[{"id":"q-why","header":"Why","question":"Why so?","options":null},{"id":"q-when","header":"When","question":"When?","options":[]}]}})"},
    {"dynamic_tool_call_request", request_schema,
     R"({"id":"x-13","method":"item/tool/call","params":{"threadId":"th-1","turnId":"tu-1","callId":"c-1","tool":"lookup","arguments":{"q":"x"}}})"},

    // ---- Turns ----
    {"turn_started", notification_schema,
     R"({"method":"turn/started","params":{"threadId":"th-1","turn":{"id":"tu-2","items":[],"status":"inProgress","durationMs":null}}})"},
    {"turn_completed", notification_schema,
     R"({"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"tu-1","items":[],"status":"completed","durationMs":673,"error":null}}})"},
    {"turn_completed_failed", notification_schema,
     R"({"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"tu-1","items":[],"status":"failed","durationMs":12,"error":{"message":"unexpected status 401 Unauthorized","codexErrorInfo":"unauthorized"}}}})"},
    {"turn_completed_interrupted", notification_schema,
     R"({"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"tu-1","items":[],"status":"interrupted"}}})"},

    // ---- Commands ----
    {"command_started", notification_schema,
     R"({"method":"item/started","params":{"threadId":"th-1","turnId":"tu-1","startedAtMs":1,"item":{"type":"commandExecution","id":"cmd-1","command":"/bin/bash -lc 'make -j2'","cwd":"/work/bot","status":"inProgress","commandActions":[{"type":"unknown","command":"make -j2"}],"aggregatedOutput":null,"exitCode":null}}})"},
    {"command_output_1", notification_schema,
     R"({"method":"item/commandExecution/outputDelta","params":{"threadId":"th-1","turnId":"tu-1","itemId":"cmd-1","delta":"cc -c a.c\n"}})"},
    {"command_output_2", notification_schema,
     R"({"method":"item/commandExecution/outputDelta","params":{"threadId":"th-1","turnId":"tu-1","itemId":"cmd-1","delta":"a.c:1: error\n"}})"},
    {"command_output_unknown_item", notification_schema,
     R"({"method":"item/commandExecution/outputDelta","params":{"threadId":"th-1","turnId":"tu-1","itemId":"cmd-404","delta":"lost\n"}})"},
    {"command_completed_exit_2", notification_schema,
     R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","completedAtMs":2,"item":{"type":"commandExecution","id":"cmd-1","command":"/bin/bash -lc 'make -j2'","cwd":"/work/bot","status":"completed","commandActions":[{"type":"unknown","command":"make -j2"}],"aggregatedOutput":"make: *** [a.o] Error 1\n","exitCode":2,"durationMs":40}}})"},
    {"command_completed_streamed", notification_schema,
     R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","completedAtMs":2,"item":{"type":"commandExecution","id":"cmd-1","command":"/bin/bash -lc 'make -j2'","cwd":"/work/bot","status":"completed","commandActions":[],"aggregatedOutput":null,"exitCode":0}}})"},
    {"command_completed_declined", notification_schema,
     R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","completedAtMs":2,"item":{"type":"commandExecution","id":"cmd-1","command":"/bin/bash -lc 'make -j2'","cwd":"/work/bot","status":"declined","commandActions":[],"aggregatedOutput":null,"exitCode":null}}})"},

    // ---- File changes ----
    {"file_change_started_three", notification_schema,
     R"({"method":"item/started","params":{"threadId":"th-1","turnId":"tu-1","startedAtMs":1,"item":{"type":"fileChange","id":"fc-1","status":"inProgress","changes":[{"path":"/work/bot/notes.txt","kind":{"type":"add"},"diff":"--- /dev/null\n+++ b/notes.txt\n@@ -0,0 +1,2 @@\n+first line\n+second line\n"},{"path":"/work/bot/b.txt","kind":{"type":"update","move_path":null},"diff":"@@ -1 +1 @@\n-x\n+y\n"},{"path":"/work/bot/c.txt","kind":{"type":"delete"},"diff":"@@ -1 +0,0 @@\n-gone\n"}]}}})"},
    {"file_change_started_edit", notification_schema,
     R"({"method":"item/started","params":{"threadId":"th-1","turnId":"tu-1","startedAtMs":1,"item":{"type":"fileChange","id":"fc-2","status":"inProgress","changes":[{"path":"/work/bot/a.txt","kind":{"type":"update","move_path":null},"diff":"--- a/a.txt\r\n+++ b/a.txt\r\n@@ -1,2 +1,2 @@\r\n a\r\n-b\r\n+c\r\n\\ No newline at end of file\r\n"}]}}})"},
    {"file_change_started_empty", notification_schema,
     R"({"method":"item/started","params":{"threadId":"th-1","turnId":"tu-1","startedAtMs":1,"item":{"type":"fileChange","id":"fc-3","status":"inProgress","changes":[]}}})"},
    {"file_change_completed", notification_schema,
     R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","completedAtMs":2,"item":{"type":"fileChange","id":"fc-1","status":"completed","changes":[]}}})"},
    {"file_change_completed_declined", notification_schema,
     R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","completedAtMs":2,"item":{"type":"fileChange","id":"fc-1","status":"declined","changes":[]}}})"},
    {"file_change_completed_failed", notification_schema,
     R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","completedAtMs":2,"item":{"type":"fileChange","id":"fc-1","status":"failed","changes":[]}}})"},

    // ---- MCP, dynamic, web search and sub-agent tools ----
    {"mcp_started", notification_schema,
     R"({"method":"item/started","params":{"threadId":"th-1","turnId":"tu-1","startedAtMs":1,"item":{"type":"mcpToolCall","id":"mcp-1","server":"orbrand","tool":"send_mail","status":"inProgress","arguments":{"to":"ada@example.org","subject":"Hi"},"result":null,"error":null}}})"},
    {"mcp_completed_result", notification_schema,
     R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","completedAtMs":2,"item":{"type":"mcpToolCall","id":"mcp-1","server":"orbrand","tool":"send_mail","status":"completed","arguments":{"to":"ada@example.org","subject":"Hi"},"error":null,"result":{"content":[{"type":"text","text":"Proposed."},{"type":"image","data":"aGk=","mimeType":"image/png"},{"type":"text","text":"id a1b2c3"}]}}}})"},
    {"mcp_completed_error", notification_schema,
     R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","completedAtMs":2,"item":{"type":"mcpToolCall","id":"mcp-1","server":"orbrand","tool":"send_mail","status":"failed","arguments":{},"error":{"message":"quota exceeded"},"result":null}}})"},
    {"dynamic_started", notification_schema,
     R"({"method":"item/started","params":{"threadId":"th-1","turnId":"tu-1","startedAtMs":1,"item":{"type":"dynamicToolCall","id":"dyn-1","tool":"lookup","arguments":{"q":1},"status":"inProgress"}}})"},
    {"dynamic_completed_unsuccessful", notification_schema,
     R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","completedAtMs":2,"item":{"type":"dynamicToolCall","id":"dyn-1","tool":"lookup","arguments":{"q":1},"status":"completed","success":false}}})"},
    {"web_search_started", notification_schema,
     R"({"method":"item/started","params":{"threadId":"th-1","turnId":"tu-1","startedAtMs":1,"item":{"type":"webSearch","id":"ws-1","query":"weather in Oslo"}}})"},
    {"web_search_completed", notification_schema,
     R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","completedAtMs":2,"item":{"type":"webSearch","id":"ws-1","query":"weather in Oslo"}}})"},
    {"collab_started", notification_schema,
     R"({"method":"item/started","params":{"threadId":"th-1","turnId":"tu-1","startedAtMs":1,"item":{"type":"collabAgentToolCall","id":"co-1","tool":"spawnAgent","status":"inProgress","senderThreadId":"th-1","receiverThreadIds":[],"agentsStates":{},"prompt":"check the tests"}}})"},
    {"collab_started_no_prompt", notification_schema,
     R"({"method":"item/started","params":{"threadId":"th-1","turnId":"tu-1","startedAtMs":1,"item":{"type":"collabAgentToolCall","id":"co-2","tool":"wait","status":"inProgress","senderThreadId":"th-1","receiverThreadIds":["th-9"],"agentsStates":{},"prompt":null}}})"},

    // ---- Messages, reasoning, plans and compaction ----
    {"message_started", notification_schema,
     R"({"method":"item/started","params":{"threadId":"th-1","turnId":"tu-1","startedAtMs":1,"item":{"type":"agentMessage","id":"msg-1","text":""}}})"},
    {"message_delta_1", notification_schema,
     R"({"method":"item/agentMessage/delta","params":{"threadId":"th-1","turnId":"tu-1","itemId":"msg-1","delta":"Hel"}})"},
    {"message_delta_2", notification_schema,
     R"({"method":"item/agentMessage/delta","params":{"threadId":"th-1","turnId":"tu-1","itemId":"msg-1","delta":"lo"}})"},
    {"message_completed", notification_schema,
     R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","completedAtMs":2,"item":{"type":"agentMessage","id":"msg-1","text":"Hello there."}}})"},
    {"message_completed_blank", notification_schema,
     R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","completedAtMs":2,"item":{"type":"agentMessage","id":"msg-1","text":" \n\t"}}})"},
    {"reasoning_delta", notification_schema,
     R"({"method":"item/reasoning/textDelta","params":{"threadId":"th-1","turnId":"tu-1","itemId":"rs-1","delta":"Looking at ","contentIndex":0}})"},
    {"reasoning_summary_delta", notification_schema,
     R"({"method":"item/reasoning/summaryTextDelta","params":{"threadId":"th-1","turnId":"tu-1","itemId":"rs-1","delta":"the code.","summaryIndex":0}})"},
    {"reasoning_completed_summary", notification_schema,
     R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","completedAtMs":2,"item":{"type":"reasoning","id":"rs-1","summary":["First part.","Second part."],"content":[]}}})"},
    {"reasoning_completed_empty", notification_schema,
     R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","completedAtMs":2,"item":{"type":"reasoning","id":"rs-1","summary":[" "],"content":[]}}})"},
    {"plan_item_completed", notification_schema,
     R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","completedAtMs":2,"item":{"type":"plan","id":"pl-1","text":"1. Look\n2. Fix"}}})"},
    {"plan_updated", notification_schema,
     R"({"method":"turn/plan/updated","params":{"threadId":"th-1","turnId":"tu-1","explanation":null,"plan":[{"step":"Read the code","status":"completed"},{"step":"Fix the bug","status":"inProgress"},{"step":"Run the tests","status":"pending"}]}})"},
    {"plan_updated_changed", notification_schema,
     R"({"method":"turn/plan/updated","params":{"threadId":"th-1","turnId":"tu-1","explanation":"done fixing","plan":[{"step":"Read the code","status":"completed"},{"step":"Fix the bug","status":"completed"},{"step":"Run the tests","status":"inProgress"}]}})"},
    {"compaction_started", notification_schema,
     R"({"method":"item/started","params":{"threadId":"th-1","turnId":"tu-1","startedAtMs":1,"item":{"type":"contextCompaction","id":"cc-1"}}})"},
    {"compaction_completed", notification_schema,
     R"({"method":"item/completed","params":{"threadId":"th-1","turnId":"tu-1","completedAtMs":2,"item":{"type":"contextCompaction","id":"cc-1"}}})"},
    {"thread_compacted", notification_schema, R"({"method":"thread/compacted","params":{"threadId":"th-1","turnId":"tu-1"}})"},

    // ---- Usage, errors and warnings ----
    {"token_usage", notification_schema,
     R"({"method":"thread/tokenUsage/updated","params":{"threadId":"th-1","turnId":"tu-1","tokenUsage":{"total":{"totalTokens":34,"inputTokens":24,"cachedInputTokens":4,"cacheWriteInputTokens":2,"outputTokens":10,"reasoningOutputTokens":0},"last":{"totalTokens":17,"inputTokens":12,"cachedInputTokens":2,"cacheWriteInputTokens":1,"outputTokens":5,"reasoningOutputTokens":0},"modelContextWindow":258400}}})"},
    {"token_usage_no_window", notification_schema,
     R"({"method":"thread/tokenUsage/updated","params":{"threadId":"th-1","turnId":"tu-1","tokenUsage":{"total":{"totalTokens":40,"inputTokens":30,"cachedInputTokens":0,"outputTokens":10,"reasoningOutputTokens":3},"last":{"totalTokens":6,"inputTokens":6,"cachedInputTokens":0,"outputTokens":0,"reasoningOutputTokens":0},"modelContextWindow":null}}})"},
    {"error_retrying", notification_schema,
     R"({"method":"error","params":{"threadId":"th-1","turnId":"tu-1","willRetry":true,"error":{"message":"Reconnecting... 2/5","codexErrorInfo":null,"additionalDetails":"stream disconnected before completion"}}})"},
    {"error_final", notification_schema,
     R"({"method":"error","params":{"threadId":"th-1","turnId":"tu-1","willRetry":false,"error":{"message":"unexpected status 500 Internal Server Error"}}})"},
    {"warning", notification_schema,
     R"({"method":"warning","params":{"threadId":"th-1","message":"Model metadata for `fake-model` not found."}})"},
    {"config_warning", notification_schema,
     R"({"method":"configWarning","params":{"summary":"Unknown setting `colour`","details":null,"path":"/home/u/.codex/config.toml"}})"},
    {"deprecation_notice", notification_schema,
     R"({"method":"deprecationNotice","params":{"summary":"`thread/compacted` is deprecated","details":"Use the contextCompaction item."}})"},
    {"server_request_resolved", notification_schema,
     R"({"method":"serverRequest/resolved","params":{"threadId":"th-1","requestId":0}})"},
};

// Returns a copy, so a caller may edit the text, for example to make a malformed variant, without
// touching the table. The name must match exactly, including case. The function is inline because
// several test sources may include this header.
inline std::string fixture(std::string_view name) {
  // A plain scan in table order is enough for a table this small. It ends at the first equal name.
  for (const auto& f : fixtures)
    if (f.name == name) return std::string(f.text);
  // Reached only when no row matched. The name is printed first because abort() by itself would
  // not say which fixture was asked for.
  std::cerr << "no fixture " << name << "\n";
  // Ends the whole test program and not just the current test. An empty string in its place would
  // surface later as a parse error, far from the misspelt name. abort() does not return, so the
  // function needs no return value on this path.
  std::abort();
}

}  // namespace codex_test
