// The Agent Client Protocol reader on its own: lines in, events and frames out, no child.

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include "acp_helpers.hpp"
#include "held_state.hpp"
#include "process_helpers.hpp"
#include "tavik_provider/acp.hpp"
#include "testing/log_capture.hpp"

namespace {

using namespace acp_test;
using tavik_provider::PermissionMode;
namespace acp = tavik_provider::acp;
using Lines = std::vector<std::string>;

// Holds one state across calls, so buffered text, known tool calls and open requests carry over
// from line to line as they do in a session. Requests and replies end up in Output, where a test
// can look at them, since there is no process to write to.
struct Reader {
  provider_test::Held<acp::State> state = provider_test::held(acp::State{});

  // Starts with an empty Output, so what comes back was caused by this line alone, though it may
  // depend on the lines before it.
  acp::Output feed(std::string_view line) {
    acp::Output out;
    acp::read_message(json(line), state, out);
    return out;
  }
  // Every line in turn; the events of all of them.
  Lines events(const Lines& lines) {
    // Frames are dropped here; a test that cares about them has to call feed.
    Lines all;
    for (const auto& line : lines)
      for (auto& e : describe(feed(line).events)) all.push_back(std::move(e));
    return all;
  }
};

// Wraps the body as a session/update without an id, which makes it a notification. The body is
// pasted in as text, so it has to be a complete JSON object.
std::string update(std::string_view body) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)" + std::string(body) + "}}";
}

// A null id counts as no id, and of the messages without an id only session/update is acted on. A
// message with an id but no method is an answer; it has no effect unless its id is a number found
// in pending. None of these lines gets a reply, not even the malformed ones.
TEST(AcpReader, Dispatch) {
  struct Case {
    std::string_view name;
    std::string line;
    Lines want;
  };
  const Case cases[] = {
      {"a notification", update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}})"),
       {"TextDelta a"}},
      {"a null id with session/update is a notification",
       R"({"jsonrpc":"2.0","id":null,"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"b"}}}})",
       {"TextDelta b"}},
      {"a null id with another method is ignored", R"({"jsonrpc":"2.0","id":null,"method":"fs/read_text_file","params":{}})",
       {}},
      {"another notification is ignored", R"({"jsonrpc":"2.0","method":"session/other","params":{}})", {}},
      {"not an object", R"([1,2])", {}},
      {"an answer nobody waits for", R"({"jsonrpc":"2.0","id":99,"result":{}})", {}},
      {"an answer with a string id", R"({"jsonrpc":"2.0","id":"1","result":{}})", {}},
      {"an update without a kind", update(R"({"content":{"type":"text","text":"c"}})"), {}},
      {"an update of an unknown kind", update(R"({"sessionUpdate":"current_mode_update","currentModeId":"x"})"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader for each case, so that text or calls left by one can't show up in the next.
    Reader reader;
    auto out = reader.feed(c.line);
    EXPECT_EQ(describe(out.events), c.want);
    EXPECT_TRUE(out.frames.empty());
  }
}

// A chunk is passed on at once as a delta and also added to a buffer; the whole text comes out as
// one event when something else, such as a tool call or a plan, arrives.
TEST(AcpReader, TextIsBufferedIntoWholeMessages) {
  Reader reader;
  const Lines events = reader.events({
      update(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"  "}})"),
      update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello, "}})"),
      update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}})"),
      update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"resource_link","uri":"file:///a"}})"),
      update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"x"}})"),
      update(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"ls","kind":"execute","status":"pending"})"),
  });
  // The blank reasoning is dropped (and emptied); the message comes whole before the tool call.
  EXPECT_EQ(events, (Lines{"ThinkingDelta   ", "TextDelta Hello, ", "TextDelta ", "TextDelta file:///a",
                           "Message Hello, file:///a"}));
  EXPECT_EQ(reader.state->thought_text, "");

  Reader thinking;
  // A thought after message text doesn't end the message; both buffers wait for the plan. They are
  // then emptied with the reasoning first, although "Answer" came before "Why". An embedded
  // resource counts as its text.
  const Lines both = thinking.events({
      update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Answer"}})"),
      update(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"resource","resource":{"text":"Why"}}})"),
      update(R"({"sessionUpdate":"plan","entries":[]})"),
  });
  // Two deltas, the two whole texts and the plan's ToolUse. The plan's id is new on each run, so
  // the list isn't compared as a whole.
  ASSERT_EQ(both.size(), 5u);
  EXPECT_EQ(both[2], "Thinking Why");
  EXPECT_EQ(both[3], "Message Answer");
}

// Follows a call from its announcement to its result. A title alone isn't enough to announce it:
// "Wait" is held back and appears as "Wait longer" once it runs. A location, a diff, a raw input
// or a running status is enough. A call is announced once, and after its result further updates to
// it are ignored, as are updates for an id that no tool_call introduced.
TEST(AcpReader, ToolCalls) {
  struct Case {
    std::string_view name;
    // One or more lines fed to the same reader, since later updates lean on what the earlier ones
    // stored.
    Lines updates;
    // The input in a ToolUse starts with the raw input's members, followed by the title as
    // description and then what the kind needs. A usable value of the agent's own is kept, so "ls
    // -la" stays the command; a url of 3 is replaced by the title, in its old position.
    Lines want;
  };
  // The kind chooses the tool name: read gives Read, edit and delete give Edit, search Grep,
  // execute Bash and fetch WebFetch; for other kinds the title is the name. A diff without oldText
  // means a new file, so the name becomes Write and the input also gets content.
  const Case cases[] = {
      {"read: ready with a location, the path becomes file_path",
       {update(R"({"sessionUpdate":"tool_call","toolCallId":"r","title":"Read a.txt","kind":"read","locations":[{"path":"/w/a.txt"}]})"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"r","status":"completed","content":[{"type":"content","content":{"type":"text","text":"one\ntwo"}}]})")},
       {R"(ToolUse r Read {"description":"Read a.txt","file_path":"/w/a.txt"})", "ToolOutputDelta r one\ntwo",
        "ToolResult r one\ntwo"}},
      {"edit: only a title waits; the diff announces Edit",
       {update(R"({"sessionUpdate":"tool_call","toolCallId":"e","title":"Edit a.txt","kind":"edit","status":"pending"})"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"e","content":[{"type":"diff","path":"/w/a.txt","oldText":"x","newText":"y"}]})"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"e","status":"completed"})")},
       {R"(ToolUse e Edit {"description":"Edit a.txt","file_path":"/w/a.txt","old_string":"x","new_string":"y"})",
        "ToolOutputDelta e Edited /w/a.txt", "ToolResult e Edited /w/a.txt"}},
      {"edit: a diff without oldText is a Write",
       {update(R"({"sessionUpdate":"tool_call","toolCallId":"w","title":"Create b.txt","kind":"edit","content":[{"type":"diff","path":"/w/b.txt","newText":"new"}]})")},
       {R"(ToolUse w Write {"description":"Create b.txt","file_path":"/w/b.txt","old_string":null,"new_string":"new","content":"new"})",
        "ToolOutputDelta w Edited /w/b.txt"}},
      {"delete: ready when it runs, path from the input",
       {update(R"({"sessionUpdate":"tool_call","toolCallId":"d","title":"Remove","kind":"delete","rawInput":{"path":"/w/c"}})"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"d","status":"in_progress"})")},
       {R"(ToolUse d Edit {"path":"/w/c","description":"Remove","file_path":"/w/c"})"}},
      {"search: the title is the pattern",
       {update(R"({"sessionUpdate":"tool_call","toolCallId":"g","title":"TODO","kind":"search","status":"in_progress"})")},
       {R"(ToolUse g Grep {"description":"TODO","pattern":"TODO"})"}},
      {"execute keeps its own command",
       {update(R"({"sessionUpdate":"tool_call","toolCallId":"b","title":"List","kind":"execute","rawInput":{"command":"ls -la"}})")},
       {R"(ToolUse b Bash {"command":"ls -la","description":"List"})"}},
      {"execute without input takes the title",
       {update(R"({"sessionUpdate":"tool_call","toolCallId":"b","title":"ls","kind":"execute","status":"in_progress"})")},
       {R"(ToolUse b Bash {"description":"ls","command":"ls"})"}},
      {"fetch: a url that is not a string is replaced",
       {update(R"({"sessionUpdate":"tool_call","toolCallId":"f","title":"https://x.test","kind":"fetch","rawInput":{"url":3}})")},
       {R"(ToolUse f WebFetch {"url":"https://x.test","description":"https://x.test"})"}},
      {"another kind: the title is the name",
       {update(R"({"sessionUpdate":"tool_call","toolCallId":"o","title":"Thinking step","kind":"think","status":"in_progress"})")},
       {R"(ToolUse o Thinking step {"description":"Thinking step"})"}},
      {"a call not yet ready is announced by the update that runs it",
       {update(R"({"sessionUpdate":"tool_call","toolCallId":"p","title":"Wait","kind":"other"})"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"p","title":"Wait longer","status":"in_progress"})")},
       {R"(ToolUse p Wait longer {"description":"Wait longer"})"}},
      {"output twice gives two deltas; unknown content gives none",
       {update(R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"ls","kind":"execute","status":"in_progress"})"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","content":[{"type":"content","content":{"type":"text","text":"a"}}]})"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","content":[{"type":"content","content":{"type":"text","text":"a"}}]})"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","content":[{"type":"terminal","terminalId":"x"}]})"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"completed","rawOutput":{"exit":0}})")},
       {R"(ToolUse t Bash {"description":"ls","command":"ls"})", "ToolOutputDelta t a", "ToolOutputDelta t a",
        "ToolResult t a"}},
      {"without output the raw output is the result",
       {update(R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"ls","kind":"execute","status":"in_progress"})"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"completed","rawOutput":{"exit":0,"out":"x"}})")},
       {R"(ToolUse t Bash {"description":"ls","command":"ls"})", R"(ToolResult t {"exit":0,"out":"x"})"}},
      {"a string raw output as it is; failed sets the error; later updates are ignored",
       {update(R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"ls","kind":"execute","status":"in_progress"})"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"failed","rawOutput":"no such file"})"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"completed","content":[{"type":"content","content":{"type":"text","text":"late"}}]})")},
       {R"(ToolUse t Bash {"description":"ls","command":"ls"})", "ToolResult t no such file error"}},
      {"in_progress gives no result",
       {update(R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"ls","kind":"execute","status":"in_progress"})"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"in_progress"})")},
       {R"(ToolUse t Bash {"description":"ls","command":"ls"})"}},
      {"an update of a call never seen gives nothing",
       {update(R"({"sessionUpdate":"tool_call_update","toolCallId":"ghost","title":"x","kind":"read","status":"completed"})")},
       {}},
      {"a second tool_call of a known id is an update",
       {update(R"({"sessionUpdate":"tool_call","toolCallId":"t","title":"ls","kind":"execute","status":"in_progress"})"),
        update(R"({"sessionUpdate":"tool_call","toolCallId":"t","status":"completed","rawOutput":"done"})")},
       {R"(ToolUse t Bash {"description":"ls","command":"ls"})", "ToolResult t done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader;
    // A result takes the latest output text, not the sum: two updates with "a" give two deltas but
    // the result "a". The terminal content that follows doesn't erase it. Raw output is used only
    // when there was no such text, a string as it is and other values as JSON.
    EXPECT_EQ(reader.events(c.updates), c.want);
  }
}

TEST(AcpReader, PlanTwiceThenChanged) {
  Reader reader;
  const std::string plan = update(R"({"sessionUpdate":"plan","entries":[{"content":"Write","status":"in_progress","priority":"high"}]})");
  auto first = reader.feed(plan).events;
  // The same plan again gives no event, so an agent that repeats its plan doesn't fill the thread
  // with copies.
  auto again = reader.feed(plan).events;
  auto changed = reader.feed(update(R"({"sessionUpdate":"plan","entries":[{"content":"Write","status":"completed"}]})")).events;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(again.empty());
  ASSERT_EQ(changed.size(), 1u);
  // Both references point into first and changed, which therefore have to stay in named variables.
  const auto& a = std::get<ProviderEvent::ToolUse>(first[0].variant());
  const auto& b = std::get<ProviderEvent::ToolUse>(changed[0].variant());
  EXPECT_EQ(a.name, "TodoWrite");
  EXPECT_EQ(dump(a.input), R"({"todos":[{"content":"Write","activeForm":"Write","status":"in_progress"}]})");
  EXPECT_EQ(dump(b.input), R"({"todos":[{"content":"Write","activeForm":"Write","status":"completed"}]})");
  for (const auto* id : {&a.id, &b.id}) {
    // "plan-" is 5 characters, followed by the 32 hexadecimal digits of a UUID written without
    // dashes.
    ASSERT_EQ(id->size(), 5u + 32u) << *id;
    EXPECT_EQ(id->substr(0, 5), "plan-");
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 5), std::string::npos) << *id;
    // A UUID's version is its 13th digit, after groups of 8 and 4, so it stands at offset 12
    // behind the prefix. Version 7 begins with a time stamp.
    EXPECT_EQ((*id)[5 + 12], '7') << "a time-ordered UUID";
  }
  // A changed plan is a new tool use with its own id, not an update of the first.
  EXPECT_NE(a.id, b.id);
}

// An event needs at least one valid count, used or size; a cost alone gives none. A string or a
// negative number isn't a count, so the last case has neither and stays silent. The four token
// counts stay 0 here, as they come with the answer to a prompt instead.
TEST(AcpReader, UsageUpdates) {
  struct Case {
    std::string_view name;
    std::string body;
    Lines want;
  };
  const Case cases[] = {
      {"all", R"({"sessionUpdate":"usage_update","used":1200,"size":200000,"cost":{"amount":0.25,"currency":"USD"}})",
       {"Usage cost=0.25 used=1200 size=200000 0/0/0/0"}},
      {"size only", R"({"sessionUpdate":"usage_update","size":100})", {"Usage size=100 0/0/0/0"}},
      {"an integer cost", R"({"sessionUpdate":"usage_update","used":1,"cost":{"amount":2}})",
       {"Usage cost=2.0 used=1 0/0/0/0"}},
      {"neither count", R"({"sessionUpdate":"usage_update","cost":{"amount":1}})", {}},
      {"mistyped counts", R"({"sessionUpdate":"usage_update","used":"5","size":-1})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader;
    EXPECT_EQ(reader.events({update(c.body)}), c.want);
  }
}

// A reader whose session is open, with a prompt under way as request 7.
Reader in_turn() {
  Reader reader;
  reader.state->session_id = "s";
  // The stored time is the start of the turn, from which the duration in TurnEnded is worked out.
  // Answers in the tests must carry id 7 to find this entry.
  reader.state->pending.emplace(7, acp::Pending::Turn{std::chrono::steady_clock::now()});
  return reader;
}

// The ordinary endings, cancelled among them, carry no text, and a stop reason that isn't a string
// is read as one of these. Reaching a limit gives a text without the error mark; a refusal or an
// error answer gives both. Usage from the answer comes before TurnEnded. It needs an input count
// in either spelling, and cache counts that are missing read as 0.
TEST(AcpReader, TurnAnswers) {
  struct Case {
    std::string_view name;
    std::string answer;
    Lines want;
  };
  const Case cases[] = {
      {"end_turn", R"({"jsonrpc":"2.0","id":7,"result":{"stopReason":"end_turn"}})", {"TurnEnded -"}},
      {"no stop reason reads as end_turn", R"({"jsonrpc":"2.0","id":7,"result":{"stopReason":3}})", {"TurnEnded -"}},
      {"cancelled", R"({"jsonrpc":"2.0","id":7,"result":{"stopReason":"cancelled"}})", {"TurnEnded -"}},
      {"max_tokens: a text, not an error", R"({"jsonrpc":"2.0","id":7,"result":{"stopReason":"max_tokens"}})",
       {"TurnEnded Stopped: the output token limit was reached."}},
      {"max_turn_requests", R"({"jsonrpc":"2.0","id":7,"result":{"stopReason":"max_turn_requests"}})",
       {"TurnEnded Stopped: too many requests in one turn."}},
      {"refusal is an error", R"({"jsonrpc":"2.0","id":7,"result":{"stopReason":"refusal"}})",
       {"TurnEnded The agent refused to continue. error"}},
      {"an error answer", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"quota exceeded"}})",
       {"TurnEnded quota exceeded error"}},
      {"usage in camel case",
       R"({"jsonrpc":"2.0","id":7,"result":{"stopReason":"end_turn","usage":{"inputTokens":10,"outputTokens":4,"cachedReadTokens":3,"cachedWriteTokens":2,"totalTokens":19}}})",
       {"Usage 10/4/3/2", "TurnEnded -"}},
      {"usage in snake case",
       R"({"jsonrpc":"2.0","id":7,"result":{"stopReason":"end_turn","usage":{"input_tokens":10,"output_tokens":4}}})",
       {"Usage 10/4/0/0", "TurnEnded -"}},
      {"usage without input tokens gives none",
       R"({"jsonrpc":"2.0","id":7,"result":{"stopReason":"end_turn","usage":{"outputTokens":4}}})", {"TurnEnded -"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader = in_turn();
    EXPECT_EQ(reader.events({c.answer}), c.want);
    // The answer uses up its entry, whether it reports success or an error.
    EXPECT_TRUE(reader.state->pending.empty());
  }

  Reader flushed = in_turn();
  // No tool call or plan follows the text, so the end of the turn has to empty the buffer. The
  // message must come before TurnEnded to belong to this turn.
  const Lines events = flushed.events({
      update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Done."}})"),
      R"({"jsonrpc":"2.0","id":7,"result":{"stopReason":"end_turn"}})",
  });
  EXPECT_EQ(events, (Lines{"TextDelta Done.", "Message Done.", "TurnEnded -"}));

  Reader timed = in_turn();
  // Moves the start back 1.5 seconds instead of sleeping. The steady clock doesn't run backwards,
  // so at least 1500 ms must be reported; the generous upper bound leaves room for a slow machine
  // but would catch a wrong unit, such as 1,500,000 microseconds.
  timed.state->pending.at(7) = acp::Pending::Turn{std::chrono::steady_clock::now() - std::chrono::milliseconds(1500)};
  auto out = timed.feed(R"({"jsonrpc":"2.0","id":7,"result":{"stopReason":"end_turn"}})");
  const auto& ended = std::get<ProviderEvent::TurnEnded>(out.events.at(0).variant());
  // Has to hold before the optional is dereferenced below.
  ASSERT_TRUE(ended.duration_ms);
  EXPECT_GE(*ended.duration_ms, 1500u);
  EXPECT_LT(*ended.duration_ms, 60000u);
}

// Walks through a whole opening in which each answer brings about the next request: initialize is
// 1, the refused session/load 2, session/new 3, then mode, model and the two waiting prompts as 4
// to 7.
TEST(AcpReader, Handshake) {
  Reader reader;
  reader.state->cwd = "/w";
  reader.state->resume = "old";
  reader.state->instructions = "Be brief.";
  reader.state->mode = PermissionMode::FullAccess;
  reader.state->model = "m-b";
  // Stands in for having sent initialize as request 1; next_id is set to match, so the reader's
  // own requests start at 2.
  reader.state->pending.emplace(1, acp::Pending::Initialize{});
  reader.state->next_id = 2;
  // Prompts given before a session exists wait here as finished blocks, still without the
  // instructions, and go out in this order once it opens.
  reader.state->queue.push_back(acp::prompt_blocks({"first", {}}));
  reader.state->queue.push_back(acp::prompt_blocks({"second", {}}));

  // session/load is chosen because there is a session to resume and the agent says it can load
  // one. The same answer sets http_mcp, which decides which MCP servers the request may list.
  auto init = reader.feed(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentCapabilities":{"loadSession":true,"mcpCapabilities":{"http":true}}}})");
  EXPECT_TRUE(init.events.empty());
  EXPECT_EQ(dump(init.frames),
            (Lines{R"({"jsonrpc":"2.0","id":2,"method":"session/load","params":{"sessionId":"old","cwd":"/w","mcpServers":[]}})"}));
  EXPECT_TRUE(reader.state->loading);
  EXPECT_TRUE(reader.state->http_mcp);

  // The replay of the loaded session is not news; its commands are.
  EXPECT_EQ(reader.events({
                update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"old answer"}})"),
                update(R"({"sessionUpdate":"tool_call","toolCallId":"old-1","title":"ls","kind":"execute","status":"completed"})"),
                update(R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"/review","description":"Review"}]})"),
            }),
            (Lines{"Commands review|Review|"}));
  // The replayed call wasn't stored either, so an old id can't be mistaken for a call of the new
  // session.
  EXPECT_TRUE(reader.state->tools.empty());

  // Refused: a new session instead, without a word.
  auto refused = reader.feed(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32002,"message":"no such session"}})");
  EXPECT_TRUE(refused.events.empty());
  EXPECT_EQ(dump(refused.frames),
            (Lines{R"({"jsonrpc":"2.0","id":3,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}})"}));
  // If loading stayed set, the updates of the new session would be swallowed like a replay.
  EXPECT_FALSE(reader.state->loading);
  // Cleared together with it, so the refused id isn't kept as the session to return to.
  EXPECT_FALSE(reader.state->resume);

  auto opened = reader.feed(
      R"({"jsonrpc":"2.0","id":3,"result":{"sessionId":"s-new",)"
      R"("modes":{"currentModeId":"default","availableModes":[{"id":"default","name":"Default"},{"id":"YOLO","name":"YOLO"}]},)"
      R"("models":{"currentModelId":"m-a","availableModels":[{"modelId":"m-a","name":"Model A"},{"modelId":"m-b"},{"name":"no id"}]}}})");
  // The model list starts with "Default", whose value is empty. "m-b" has no name and shows its id
  // instead; the entry without an id is left out. SessionStarted names the agent's current model,
  // m-a, because m-b is only being asked for.
  EXPECT_EQ(describe(opened.events), (Lines{"SessionStarted s-new model=m-a", "Models =Default m-a=Model A m-b=m-b"}));
  // Mode and model are asked for ahead of the prompts, so that they come first on the wire, but
  // nothing waits for their answers. The instructions go with "first" alone: adding them clears
  // the mark, and "second" is sent plain.
  EXPECT_EQ(dump(opened.frames),
            (Lines{R"({"jsonrpc":"2.0","id":4,"method":"session/set_mode","params":{"sessionId":"s-new","modeId":"YOLO"}})",
                   R"({"jsonrpc":"2.0","id":5,"method":"session/set_model","params":{"sessionId":"s-new","modelId":"m-b"}})",
                   R"({"jsonrpc":"2.0","id":6,"method":"session/prompt","params":{"sessionId":"s-new","prompt":[{"type":"text","text":"<system-instructions>\nBe brief.\n</system-instructions>"},{"type":"text","text":"first"}]}})",
                   R"({"jsonrpc":"2.0","id":7,"method":"session/prompt","params":{"sessionId":"s-new","prompt":[{"type":"text","text":"second"}]}})"}));
  EXPECT_TRUE(reader.state->queue.empty());
  EXPECT_EQ(reader.state->modes, (std::vector<std::string>{"default", "YOLO"}));

  // Request 5 is answered before 4, which works because answers are matched by id and not by
  // order. A refused setting gives a warning and the session goes on.
  auto warned = reader.feed(R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"unknown model"}})");
  EXPECT_EQ(describe(warned.events), (Lines{"Warning unknown model"}));
  EXPECT_TRUE(reader.feed(R"({"jsonrpc":"2.0","id":4,"result":{}})").events.empty());
}

// Gives a single answer to a reader that waits for request 1, and checks what follows for each
// kind of request.
TEST(AcpReader, SessionAnswers) {
  struct Case {
    std::string_view name;
    // What request 1 was. The answer's own text doesn't say, so the same shape can mean different
    // things: a loaded session takes its id from here, as its answer has none.
    acp::Pending kind;
    PermissionMode mode;
    std::optional<std::string> model;
    std::string answer;
    Lines events;
    Lines methods;  // of the frames sent
  };
  // An error to initialize or session/new, or a new session without a string id, ends in Exited.
  // Mode and model are requested only when they differ from the current ones; with no current
  // value reported they count as different. A mode the agent doesn't offer is not requested at
  // all. An empty model list gives no Models event.
  const Case cases[] = {
      {"initialize refused", acp::Pending::Initialize{}, PermissionMode::Ask, std::nullopt,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"unsupported version"}})",
       {"Exited The agent refused to start: unsupported version"}, {}},
      {"no loadSession: a new session even with a resume id", acp::Pending::Initialize{}, PermissionMode::Ask,
       std::nullopt, R"({"jsonrpc":"2.0","id":1,"result":{"agentCapabilities":{"loadSession":"yes"}}})", {},
       {"session/new"}},
      {"session/new without a session id", acp::Pending::NewSession{}, PermissionMode::Ask, std::nullopt,
       R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":5}})",
       {"Exited Could not start an agent session: no session id"}, {}},
      {"session/new refused", acp::Pending::NewSession{}, PermissionMode::Ask, std::nullopt,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Authentication required"}})",
       {"Exited Could not start an agent session: Authentication required"}, {}},
      {"a loaded session keeps the resumed id", acp::Pending::LoadSession{"old"}, PermissionMode::Ask, std::nullopt,
       R"({"jsonrpc":"2.0","id":1,"result":{}})", {"SessionStarted old model=-"}, {}},
      {"ask against current default: no set_mode", acp::Pending::NewSession{}, PermissionMode::Ask, std::nullopt,
       R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"s","modes":{"currentModeId":"default","availableModes":[{"id":"default"},{"id":"YOLO"}]}}})",
       {"SessionStarted s model=-"}, {}},
      {"accept edits without a match: no set_mode", acp::Pending::NewSession{}, PermissionMode::AcceptEdits,
       std::nullopt,
       R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"s","modes":{"currentModeId":"default","availableModes":[{"id":"default"},{"id":"YOLO"}]}}})",
       {"SessionStarted s model=-"}, {}},
      {"no current mode: set_mode", acp::Pending::NewSession{}, PermissionMode::Plan, std::nullopt,
       R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"s","modes":{"availableModes":[{"id":"plan"}]}}})",
       {"SessionStarted s model=-"}, {"session/set_mode"}},
      {"the model already current: no set_model", acp::Pending::NewSession{}, PermissionMode::Ask, "m-a",
       R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"s","models":{"currentModelId":"m-a","availableModels":[]}}})",
       {"SessionStarted s model=m-a"}, {}},
      {"no current model: set_model", acp::Pending::NewSession{}, PermissionMode::Ask, "m-a",
       R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"s"}})", {"SessionStarted s model=-"}, {"session/set_model"}},
      {"one model: Default and it", acp::Pending::NewSession{}, PermissionMode::Ask, std::nullopt,
       R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"s","models":{"availableModels":[{"modelId":"only","name":"Only"}]}}})",
       {"SessionStarted s model=-", "Models =Default only=Only"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader;
    // Set in every case, so the case with "loadSession":"yes" shows that the capability decides:
    // it has to be a true boolean, or a new session is opened despite this id.
    reader.state->resume = "old";
    reader.state->mode = c.mode;
    reader.state->model = c.model;
    reader.state->pending.emplace(1, c.kind);
    reader.state->next_id = 2;
    auto out = reader.feed(c.answer);
    EXPECT_EQ(describe(out.events), c.events);
    Lines methods;
    // Names are enough here, since the Handshake test compares the parameters in full. The frames
    // expected in this table are requests, so they have a method to read.
    for (const auto& f : out.frames) methods.push_back(f["method"].get<std::string>());
    EXPECT_EQ(methods, c.methods);
  }
}

// A request from the agent gets a reply even when it is turned down, as the agent waits for one.
// The id comes back unchanged, and 0 counts as an id like any other. -32601 is JSON-RPC's code for
// a method that isn't found, used both for unknown methods and for file methods that weren't
// offered.
TEST(AcpReader, AgentRequests) {
  struct Case {
    std::string_view name;
    bool file_access;
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {"terminal/create", true, R"({"jsonrpc":"2.0","id":0,"method":"terminal/create","params":{"command":"ls"}})",
       R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"method not supported: terminal/create"}})"},
      {"a string id is copied", true, R"({"jsonrpc":"2.0","id":"x-1","method":"_vendor/thing"})",
       R"({"jsonrpc":"2.0","id":"x-1","error":{"code":-32601,"message":"method not supported: _vendor/thing"}})"},
      {"reading not offered", false, R"({"jsonrpc":"2.0","id":3,"method":"fs/read_text_file","params":{"path":"a"}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"fs/read_text_file is not offered"}})"},
      {"writing not offered", false,
       R"({"jsonrpc":"2.0","id":4,"method":"fs/write_text_file","params":{"path":"a","content":"x"}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"fs/write_text_file is not offered"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader;
    // Off, the file methods are refused by name before their path is looked at.
    reader.state->file_access = c.file_access;
    auto out = reader.feed(c.request);
    EXPECT_TRUE(out.events.empty());
    EXPECT_EQ(dump(out.frames), (Lines{c.reply}));
  }
}

// allow_always stands second, so picking it under full access shows that the choice goes by kind
// and not by position.
constexpr std::string_view three_options =
    R"([{"optionId":"once","name":"Allow","kind":"allow_once"},{"optionId":"always","name":"Always","kind":"allow_always"},{"optionId":"no","name":"Reject","kind":"reject_once"}])";

// The three parts are pasted in as JSON text, so a string id has to bring its own quotes, as in
// R"("req-1")". That also lets a test pass options of the wrong type.
std::string permission(std::string_view id, std::string_view tool_call, std::string_view options) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"session/request_permission","params":{"sessionId":"s","toolCall":)" + std::string(tool_call) +
         R"(,"options":)" + std::string(options) + "}}";
}

// A request is either answered at once or turned into a Permission event. In the second case the
// user's choice comes later, so the request's id is kept in permissions under the name "acp-"
// followed by that id.
TEST(AcpReader, PermissionRequests) {
  {
    SCOPED_TRACE("full access takes allow_always at once");
    Reader reader;
    reader.state->mode = PermissionMode::FullAccess;
    auto out = reader.feed(permission("5", R"({"toolCallId":"t","title":"rm"})", three_options));
    EXPECT_TRUE(out.events.empty());
    EXPECT_EQ(dump(out.frames),
              (Lines{R"({"jsonrpc":"2.0","id":5,"result":{"outcome":{"outcome":"selected","optionId":"always"}}})"}));
    EXPECT_TRUE(reader.state->permissions.empty());
    // An answer given at once leaves no trace: no event, no waiting permission and no stored call.
    EXPECT_TRUE(reader.state->tools.empty());
  }
  {
    SCOPED_TRACE("full access with only reject options asks");
    Reader reader;
    reader.state->mode = PermissionMode::FullAccess;
    // Full access never chooses a rejecting option by itself; with nothing that allows the call,
    // the question goes to the user. The call has just a title and a kind, yet it is announced,
    // because the Permission event that follows refers to it.
    auto out = reader.feed(permission("6", R"({"toolCallId":"t","title":"rm","kind":"delete"})",
                                      R"([{"optionId":"no","name":"No","kind":"reject_once"}])"));
    EXPECT_TRUE(out.frames.empty());
    EXPECT_EQ(describe(out.events),
              (Lines{R"(ToolUse t Edit {"description":"rm"})",
                     R"(Permission acp-6 Edit t rm {"description":"rm"} [{"optionId":"no","name":"No","kind":"reject_once"}])"}));
  }
  {
    SCOPED_TRACE("a call not seen before is announced first, once; text flushed before it");
    Reader reader;
    // The buffered message comes first, then the announcement, then the question, so the user sees
    // what the question is about. The request has already announced c1, so the in_progress update
    // must not do it again and gives no event.
    const Lines events = reader.events({
        update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Let me write."}})"),
        permission(R"("req-1")", R"({"toolCallId":"c1","title":"Write notes","kind":"edit","rawInput":{"path":"/w/n.md"}})",
                   three_options),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress"})"),
        update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","rawOutput":"ok"})"),
    });
    EXPECT_EQ(events,
              (Lines{"TextDelta Let me write.", "Message Let me write.",
                     R"(ToolUse c1 Edit {"path":"/w/n.md","description":"Write notes","file_path":"/w/n.md"})",
                     R"(Permission acp-req-1 Edit c1 Write notes {"path":"/w/n.md","description":"Write notes","file_path":"/w/n.md"} )" +
                         std::string(three_options),
                     "ToolResult c1 ok"}));
    ASSERT_TRUE(reader.state->permissions.contains("acp-req-1"));
    // The original JSON id is kept because the name can't give it back: "acp-6" could stand for
    // the number 6 or the string "6", and the reply has to use the same type.
    EXPECT_EQ(reader.state->permissions.at("acp-req-1").id, json(R"("req-1")"));
  }
  {
    SCOPED_TRACE("without a tool call id: mapped on the spot, nothing tracked");
    Reader reader;
    // Without an id no later update could refer to the call, so it is mapped for this one event
    // and shown with "-" in place of the id. Options that aren't an array give an empty list.
    auto out = reader.feed(permission("9", R"({"title":"curl x","kind":"execute"})", "5"));
    EXPECT_EQ(describe(out.events), (Lines{R"(Permission acp-9 Bash - curl x {"description":"curl x","command":"curl x"} [])"}));
    EXPECT_TRUE(reader.state->tools.empty());
  }
  {
    SCOPED_TRACE("no tool call at all");
    Reader reader;
    // Here "Tool" stands in for the missing title, and so serves as tool name and description
    // alike.
    auto out = reader.feed(R"({"jsonrpc":"2.0","id":10,"method":"session/request_permission","params":{}})");
    EXPECT_EQ(describe(out.events), (Lines{R"(Permission acp-10 Tool - Tool {"description":"Tool"} [])"}));
  }
}

// Every member missing or of the wrong type falls back and nothing fails.
TEST(AcpReader, MalformedMembersFallBack) {
  struct Case {
    std::string_view name;
    Lines lines;
    Lines want;
  };
  // A fallback doesn't always mean silence. A bad chunk gives no event, but a call with no id is
  // announced with an empty one, hence the two spaces after ToolUse, and a diff without a path
  // still reports "Edited " with nothing after it. Plan entries or commands that aren't arrays
  // give an event with an empty list.
  const Case cases[] = {
      {"chunk content not an object", {update(R"({"sessionUpdate":"agent_message_chunk","content":"hi"})")}, {}},
      {"chunk text not a string", {update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":5}})")}, {}},
      {"tool call without id, title or kind",
       {update(R"({"sessionUpdate":"tool_call","status":"in_progress","title":7,"kind":["x"]})")},
       {R"(ToolUse  Tool {"description":"Tool"})"}},
      {"raw input not an object", {update(R"({"sessionUpdate":"tool_call","toolCallId":"t","kind":"read","rawInput":"x","locations":[{"path":1}],"status":"in_progress"})")},
       {R"(ToolUse t Read {"description":"Tool"})"}},
      {"diff without path", {update(R"({"sessionUpdate":"tool_call","toolCallId":"t","kind":"edit","content":[{"type":"diff","oldText":"a","newText":"b"}]})")},
       {R"(ToolUse t Edit {"description":"Tool","old_string":"a","new_string":"b"})", "ToolOutputDelta t Edited "}},
      {"content not an array", {update(R"({"sessionUpdate":"tool_call","toolCallId":"t","kind":"read","status":"in_progress","content":{"type":"content"}})")},
       {R"(ToolUse t Read {"description":"Tool"})"}},
      {"plan entries not an array", {update(R"({"sessionUpdate":"plan","entries":{"a":1}})")},
       {R"(ToolUse PLAN TodoWrite {"todos":[]})"}},
      {"commands not an array", {update(R"({"sessionUpdate":"available_commands_update","availableCommands":null})")},
       {"Commands"}},
      {"update not an object", {R"({"jsonrpc":"2.0","method":"session/update","params":{"update":[1]}})"}, {}},
      {"params missing", {R"({"jsonrpc":"2.0","method":"session/update"})"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader;
    Lines got = reader.events(c.lines);
    // A plan's id differs on each run, so it is replaced before comparing. "ToolUse " is 8
    // characters long, so the search from 8 finds the space behind the id, and the rest of the
    // line is kept from there.
    for (auto& line : got)
      if (line.starts_with("ToolUse plan-")) line = "ToolUse PLAN" + line.substr(line.find(' ', 8));
    EXPECT_EQ(got, c.want);
  }
}

// A reply that cannot be written is logged and dropped; the events still come.
TEST(AcpReader, UnwritableRepliesAreLogged) {
  // Earlier tests of this program may have made the library's own logger already.
  spdlog::drop("tavik_provider::process");
  testing_support::LogCapture log("tavik_provider::process", 16);

  // The child does nothing but sleep, so no message of its own gets in the way.
  auto spawned = tavik_provider::process::JsonlProcess::spawn(tavik_provider_test::python_child("import time; time.sleep(30)"));
  ASSERT_TRUE(spawned.ok()) << spawned.error().to_string();
  // Ends the process before the message is handled, so that writing the frame is bound to fail.
  spawned->process->shutdown();

  acp::SharedState shared;
  {
    // The block gives the lock back before handle_message is called, which receives the shared
    // state itself and not a held one.
    auto state = shared.lock();
    // Full access matches the offered "yolo" while the current mode is "default", so the answer
    // below leads to a set_mode request: the frame that can't be written.
    state->mode = PermissionMode::FullAccess;
    state->pending.emplace(1, acp::Pending::NewSession{});
  }
  acp::ProcessSlot slot;
  // A plain pointer; spawned keeps the process and has to outlive the call.
  slot.process = spawned->process.get();
  const auto events = acp::handle_message(
      json(R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"s","modes":{"currentModeId":"default","availableModes":[{"id":"yolo"}]}}})"),
      shared, slot);
  EXPECT_EQ(describe(events), (Lines{"SessionStarted s model=-"}));
  // One entry before and one after, but not the same: the answer removed request 1, and set_mode
  // was recorded when its frame was built, ahead of the attempt to write it.
  EXPECT_EQ(shared.lock()->pending.size(), 1u) << "the set_mode request was made, then its frame dropped";

  EXPECT_TRUE(log.logged("acp write: the session is closed")) << testing::PrintToString(log.lines());
  tavik_provider_test::all_events(spawned->events);
  // spdlog refuses a second logger under a registered name, so the name is freed for the tests
  // that follow.
  spdlog::drop("tavik_provider::process");
}

}  // namespace
