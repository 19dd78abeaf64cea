// RpcParser over lines recorded from the real pi (fixtures/pi, made by fixtures/pi/record.py)
// and over small hand-made lines for the cases pi does not readily produce.

#include <thread>

#include <gtest/gtest.h>

#include "base/json_nlohmann.hpp"
#include "rpc_helpers.hpp"
#include "tavik_provider/tavik.hpp"

namespace {

using namespace rpc_test;
using tavik_provider::tavik::RpcParser;

// Feeds the lines in order to one parser, so what an earlier line leaves behind, such as the
// context window or the running cost, shapes the events of later ones. The caller owns the parser
// and can go on using it.
std::vector<ProviderEvent> parse_lines(RpcParser& parser, const std::vector<std::string>& lines) {
  std::vector<ProviderEvent> out;
  for (const auto& line : lines) {
    // Each line must be a complete JSON value of its own, because the parser takes parsed values
    // and not text.
    auto value = base::json::Value::parse(line);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a vector cannot do. The streamed line shows which input was bad.
    EXPECT_TRUE(value.ok()) << line;
    // The result holds no value to dereference after a failed parse, so the line is passed over
    // and the rest are still read.
    if (!value.ok()) continue;
    // One line may give no event, one or several (a failed compaction_end gives two), so the
    // events are appended flat and in order, and the link between a line and its events is lost.
    for (auto& event : parser.parse(*value)) out.push_back(std::move(event));
  }
  return out;
}

// Makes a new parser for each call, so no window, cost or open turn passes from one case to the
// next, while the lines within a call share it. The events come back as text, which lets whole
// sequences be compared with a readable difference on failure.
std::vector<std::string> parse_all(const std::vector<std::string>& lines) {
  RpcParser parser;
  return describe(parse_lines(parser, lines));
}

// The three opening responses: the session file names the recording's temporary home, so only
// its shape is checked.
const std::vector<std::string> opening_tail = {"Commands", R"(Models "":"Default" "fake/m":"m")"};

// Replays each recorded scenario from its first line and compares every described event, so an
// extra, missing or reordered event fails the test. Turn lengths and the session path vary between
// recordings, so durations appear only as "timed" or "untimed" and the path is checked by its two
// ends.
TEST(RpcParser, RecordedPiLines) {
  struct Case {
    // Passed to recorded_lines to pick the recording, and also used as the trace label.
    std::string scenario;
    // The events wanted after SessionStarted, Commands and Models, which open every scenario.
    std::vector<std::string> after_opening;
    // The wanted Commands event. By default it lists no commands; the "extension" scenario
    // overrides it, since the loaded extension adds one.
    std::vector<std::string> commands = {"Commands"};
  };
  // The refusal shows up twice in the "failures" scenario, first as an error notice from the
  // message and then as the error of the ended turn, so both expectations are built from this one
  // text. The quotes are escaped because described texts are printed in quoted form.
  const std::string refused =
      R"("400 {\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"the fake refuses this request\"}}")";
  // A Usage event that comes from a message has no cost and leaves output out of the context: 26
  // in and 7 out give context=26. The cost appears on TurnEnded, summed over the turn. A Usage
  // event from get_session_stats is the reverse, with a cost and a context but zeros for the token
  // counts. In "abort" the refused second prompt gives an untimed TurnEnded, while the turn that
  // was really running ends later with its own duration and cost.
  const Case cases[] = {
      {"turn",
       {
           R"(ThinkingDelta "Let me think.")",
           R"(TextDelta "Hello ")",
           R"(TextDelta "from ")",
           R"(TextDelta "the ")",
           R"(TextDelta "fake ")",
           R"(TextDelta "model.")",
           R"(Thinking "Let me think.")",
           R"(Message "Hello from the fake model.")",
           "Usage cost=- context=26 window=200000 in=26 out=7 cache_read=0 cache_write=0",
           "TurnEnded timed cost=0.000183 error=-",
           // get_session_stats; set_model and set_thinking_level answer with nothing to tell.
           "Usage cost=0.000183 context=33 window=200000 in=0 out=0 cache_read=0 cache_write=0",
           "Compacting on",
           "Compacting off",
           R"(Notice "Compacted the conversation (33 tokens before).")",
       }},
      {"tools",
       {
           R"(ToolUse toolu_fake000002 bash {"command":"printf 'one\\ntwo\\n'"})",
           "Usage cost=- context=26 window=200000 in=26 out=7 cache_read=0 cache_write=0",
           // The first update has no text yet and gives nothing.
           R"(ToolOutputDelta toolu_fake000002 "one\ntwo\n")",
           R"(ToolResult toolu_fake000002 "one\ntwo\n")",
           R"(TextDelta "Hello ")",
           R"(TextDelta "from ")",
           R"(TextDelta "the ")",
           R"(TextDelta "fake ")",
           R"(TextDelta "model.")",
           R"(Message "Hello from the fake model.")",
           "Usage cost=- context=97 window=200000 in=97 out=7 cache_read=0 cache_write=0",
           // Both model calls' costs: 0.000183 + 0.000396.
           "TurnEnded timed cost=0.0005790000000000001 error=-",
       }},
      {"abort",
       {
           R"(TextDelta "Hello ")",
           // A second prompt while the first runs is refused; the first goes on.
           R"(TurnEnded untimed cost=- error="Agent is already processing. Specify streamingBehavior ('steer' or 'followUp') to queue the message." failed)",
           R"(Message "Hello ")",
           "Usage cost=- context=27 window=200000 in=27 out=1 cache_read=0 cache_write=0",
           R"(TurnEnded timed cost=9.6e-5 error="This operation was aborted" failed)",
       }},
      {"extension",
       {
           R"(Question choice b7717de2-6347-4499-8fd0-b63906ac8729 "Pick a colour" ["Pick a colour" header="" options="Blue":"","Red":"" prefill=""])",
           R"(Question confirm 6e4dabac-8694-4584-801e-d3d2bec45b5d "Are you sure?" ["Are you sure?" header="This cannot be undone." options= prefill=""])",
           R"(Question text 70ec7b20-23d5-4f15-88fd-416cf599dbe8 "Your name" ["Your name" header="" options= prefill="Ada"])",
           R"(Question text aaa12e84-e74c-4109-9173-9e831f3c2ad3 "Your notes" ["Your notes" header="" options= prefill="first line\nsecond line" multiline])",
           R"(Notice "{\"colour\":\"Blue\",\"sure\":true,\"notes\":\"edited\\ntext\"}")",
       },
       {R"(Commands orbrand-ask:"Asks one question of every kind")"}},
      {"failures",
       {
           "Usage cost=- context=0 window=200000 in=0 out=0 cache_read=0 cache_write=0",
           "Notice " + refused + " error",
           "TurnEnded timed cost=- error=" + refused + " failed",
           R"(Warning "set_model: Model not found: nope/x")",
           R"(Warning "bogus: Unknown command: bogus")",
       }},
  };
  for (const auto& c : cases) {
    // Adds the scenario name to any failure below, as the assertions are the same for each
    // scenario.
    SCOPED_TRACE(c.scenario);
    const auto got = parse_all(recorded_lines(c.scenario));
    // Guards got[0] and the got.begin() + 1 below, which would be out of bounds on an empty list.
    // Being fatal, it also leaves the remaining scenarios unrun.
    ASSERT_GE(got.size(), 3u);
    // The part of the path between this prefix and the suffix checked next differs with each
    // recording, so it is not compared.
    EXPECT_TRUE(got[0].starts_with(R"(SessionStarted "/tmp/pi-record-)")) << got[0];
    EXPECT_TRUE(got[0].ends_with(R"(.jsonl" model="fake/m")")) << got[0];
    // The expected list is put together in the order of the opening answers: the scenario's own
    // Commands, the shared Models line, then the rest.
    std::vector<std::string> want = c.commands;
    want.push_back(opening_tail[1]);
    want.insert(want.end(), c.after_opening.begin(), c.after_opening.end());
    // Skips got[0], the SessionStarted event already checked by its ends, and requires the
    // remainder to match exactly in length and order.
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), want);
  }
}

// The request is kept twice in a question: whole, in its input, and reduced to what can be shown.
// The 7 among the options and the timeout must survive in the first although the second has no
// place for them.
TEST(RpcParser, QuestionCarriesTheWholeRequest) {
  const std::string line =
      R"({"type":"extension_ui_request","id":"q1","method":"select","title":"Pick","options":["A",7,"B"],"timeout":5000})";
  RpcParser parser;
  const auto events = parser.parse(*base::json::Value::parse(line));
  // Fatal, since events[0] is read next.
  ASSERT_EQ(events.size(), 1u);
  // Refers into events, which therefore has to outlive it. std::get throws if the event is of
  // another kind.
  const auto& question = std::get<ProviderEvent::Question>(events[0].variant()).request;
  // Compares text, so the members must keep their order and the literal above must stay free of
  // spaces, as dump() writes none.
  EXPECT_EQ(question.input.dump(), line);
  ASSERT_EQ(question.questions.size(), 1u);
  EXPECT_FALSE(question.questions[0].multi_select);
  // Only the string options remain: "A", 7 and "B" become A and B.
  EXPECT_EQ(describe(events[0]), R"(Question choice q1 "Pick" ["Pick" header="" options="A":"","B":"" prefill=""])");
}

// Hand-made lines for missing members, wrong types and odd orders. The general rule they pin down
// is that a member of the wrong type counts as missing, and what follows then depends on the
// member: a default, as with an empty text delta, or no event at all, as with a compact response
// without a usable tokensBefore. To add a case, give it lines that make sense from a fresh parser.
TEST(RpcParser, EdgeCases) {
  struct Case {
    std::string_view name;
    // Read in order by a single parser, so a case can set something up with one line and observe
    // it with the next.
    std::vector<std::string> lines;
    // All events of all the lines together. A line that gives nothing has no entry here, so this
    // list can be shorter than the lines: of the four compact responses only the one with 7.0
    // gives a notice. An empty list means complete silence.
    std::vector<std::string> want;
  };
  // A probe for the window the parser remembers, which no event shows by itself. With no content
  // and one input token it gives exactly one Usage event, with context=1 and whatever window was
  // last stored.
  const std::string usage_line =
      R"({"type":"message_end","message":{"role":"assistant","content":[],"usage":{"input":1}}})";
  // Only a real boolean false marks a failure: "success":"false" on a response is still a success,
  // and "success":0 on auto_retry_end gives no notice. Context is input plus both cache counts, so
  // 10 + 5 + 1 gives 16 and the 3 output tokens stay out. Costs add up until the next agent_start,
  // so 0.25 and 0.5 end the turn with 0.75. Retry counts default to 1: maxAttempts of -1 gives 1,
  // while an attempt of 4294967298, which is 2^32 + 2, gives 2.
  const Case cases[] = {
      // Responses.
      {"a response without success is a success",
       {R"({"type":"response","command":"compact","data":{"tokensBefore":5}})"},
       {R"(Notice "Compacted the conversation (5 tokens before).")"}},
      {"success of the wrong type counts as missing",
       {R"({"type":"response","command":"compact","success":"false","data":{"tokensBefore":5}})"},
       {R"(Notice "Compacted the conversation (5 tokens before).")"}},
      {"a failed response without command", {R"({"type":"response","success":false,"error":"boom"})"},
       {R"(Warning ": boom")"}},
      {"a failed response without an error text",
       {R"({"type":"response","command":"set_model","success":false,"error":{"code":1}})"},
       {R"(Warning "set_model: command failed")"}},
      {"a failed prompt ends the turn", {R"({"type":"response","command":"prompt","success":false,"error":"busy"})"},
       {R"(TurnEnded untimed cost=- error="busy" failed)"}},
      {"compact: tokensBefore missing, negative, fractional or whole in a float",
       {R"({"type":"response","command":"compact","success":true})",
        R"({"type":"response","command":"compact","data":{"tokensBefore":-3}})",
        R"({"type":"response","command":"compact","data":{"tokensBefore":2.5}})",
        R"({"type":"response","command":"compact","data":{"tokensBefore":7.0}})"},
       {R"(Notice "Compacted the conversation (7 tokens before).")"}},
      {"get_state without a window clears it",
       {R"({"type":"response","command":"get_state","data":{"sessionFile":"/s","model":{"provider":"p","id":"m","contextWindow":1000}}})",
        R"({"type":"response","command":"get_state","data":{"sessionFile":"/s","model":{"provider":"p","contextWindow":"1000"}}})",
        usage_line},
       {R"(SessionStarted "/s" model="p/m")", R"(SessionStarted "/s" model=-)",
        "Usage cost=- context=1 window=- in=1 out=0 cache_read=0 cache_write=0"}},
      {"get_state without a session file still takes the window",
       {R"({"type":"response","command":"get_state","data":{"sessionFile":7,"model":{"contextWindow":1000}}})",
        usage_line},
       {"Usage cost=- context=1 window=1000 in=1 out=0 cache_read=0 cache_write=0"}},
      {"set_model without a window keeps it; with one replaces it",
       {R"({"type":"response","command":"get_state","data":{"model":{"contextWindow":1000}}})",
        R"({"type":"response","command":"set_model","data":{"id":"m"}})", usage_line,
        R"({"type":"response","command":"set_model","data":{"contextWindow":5}})", usage_line},
       {"Usage cost=- context=1 window=1000 in=1 out=0 cache_read=0 cache_write=0",
        "Usage cost=- context=1 window=5 in=1 out=0 cache_read=0 cache_write=0"}},
      {"get_commands skips what has no string name",
       {R"({"type":"response","command":"get_commands","data":{"commands":[{"name":"a","description":"A"},{"name":"b","description":5},{"description":"no name"},"c",{"name":5}]}})",
        R"({"type":"response","command":"get_commands","data":{"commands":{"name":"a"}}})"},
       {R"(Commands a:"A" b:"")", "Commands"}},
      {"get_available_models: Default first, then provider/id named by name or id",
       {R"({"type":"response","command":"get_available_models","data":{"models":[{"provider":"p","id":"i","name":"N"},{"provider":"p","id":"j"},{"provider":"p"},{"id":"x"},{"provider":"p","id":"k","name":7},"m"]}})",
        R"({"type":"response","command":"get_available_models"})"},
       {R"(Models "":"Default" "p/i":"N" "p/j":"j" "p/k":"k")", R"(Models "":"Default")"}},
      {"get_session_stats: its own window, else the parser's",
       {R"({"type":"response","command":"get_session_stats","data":{"cost":0.5,"contextUsage":{"tokens":10,"contextWindow":100}}})",
        R"({"type":"response","command":"get_state","data":{"model":{"contextWindow":1000}}})",
        R"({"type":"response","command":"get_session_stats","data":{"cost":"1","contextUsage":{"tokens":null}}})",
        R"({"type":"response","command":"get_session_stats","data":{"cost":2}})"},
       {"Usage cost=0.5 context=10 window=100 in=0 out=0 cache_read=0 cache_write=0",
        "Usage cost=- context=- window=1000 in=0 out=0 cache_read=0 cache_write=0",
        "Usage cost=2.0 context=- window=1000 in=0 out=0 cache_read=0 cache_write=0"}},
      {"other commands' success gives nothing",
       {R"({"type":"response","command":"prompt","success":true})", R"({"type":"response","command":"abort"})",
        R"({"type":"response","command":"set_thinking_level","success":true})"},
       {}},

      // Turns.
      {"agent_end without agent_start has no duration", {R"({"type":"agent_end","messages":[]})"},
       {"TurnEnded untimed cost=- error=-"}},
      {"stop reasons",
       {R"({"type":"agent_end","messages":[{"stopReason":"aborted"}]})",
        R"({"type":"agent_end","messages":[{"stopReason":"error"}]})",
        R"({"type":"agent_end","messages":[{"stopReason":"error","errorMessage":"overloaded"}]})",
        R"({"type":"agent_end","messages":[{"stopReason":"aborted","errorMessage":5}]})",
        R"({"type":"agent_end","messages":[{"stopReason":"error"},{"stopReason":"length"}]})",
        R"({"type":"agent_end","messages":["not an object"]})", R"({"type":"agent_end","messages":{}})"},
       {R"(TurnEnded untimed cost=- error="Interrupted" failed)",
        R"(TurnEnded untimed cost=- error="The agent stopped with an error" failed)",
        R"(TurnEnded untimed cost=- error="overloaded" failed)", R"(TurnEnded untimed cost=- error="Interrupted" failed)",
        "TurnEnded untimed cost=- error=-", "TurnEnded untimed cost=- error=-", "TurnEnded untimed cost=- error=-"}},
      {"two message costs add up; each usage is its own",
       {R"({"type":"agent_start"})",
        R"({"type":"message_end","message":{"role":"assistant","content":[],"usage":{"input":10,"output":3,"cacheRead":5,"cacheWrite":1,"cost":{"total":0.25}}}})",
        R"({"type":"message_end","message":{"role":"assistant","content":[],"usage":{"input":20,"cost":{"total":0.5}}}})",
        R"({"type":"agent_end","messages":[]})"},
       {"Usage cost=- context=16 window=- in=10 out=3 cache_read=5 cache_write=1",
        "Usage cost=- context=20 window=- in=20 out=0 cache_read=0 cache_write=0", "TurnEnded timed cost=0.75 error=-"}},
      {"agent_start starts the cost afresh; agent_end keeps it",
       {R"({"type":"agent_start"})",
        R"({"type":"message_end","message":{"role":"assistant","content":[],"usage":{"cost":{"total":1}}}})",
        R"({"type":"agent_end"})", R"({"type":"agent_end"})", R"({"type":"agent_start"})", R"({"type":"agent_end"})"},
       {"Usage cost=- context=0 window=- in=0 out=0 cache_read=0 cache_write=0", "TurnEnded timed cost=1.0 error=-",
        "TurnEnded untimed cost=1.0 error=-", "TurnEnded timed cost=- error=-"}},
      {"a user or tool message_end gives nothing, not even usage",
       {R"({"type":"message_end","message":{"role":"user","content":[{"type":"text","text":"hi"}],"usage":{"input":1}}})",
        R"({"type":"message_end","message":{"role":"toolResult","content":[{"type":"text","text":"x"}],"usage":{"input":1}}})",
        R"({"type":"message_end","message":"assistant"})"},
       {}},
      {"message_end blocks",
       {R"({"type":"message_end","message":{"role":"assistant","content":[{"type":"thinking"},{"type":"toolCall"},{"type":"toolCall","id":"t1","name":"read","arguments":{"path":"a"}},{"type":"text","text":""},{"type":"text","text":5},{"type":"text","text":"done"},{"type":"image"},"text"]}})"},
       {R"(Thinking "")", "ToolUse  tool null", R"(ToolUse t1 read {"path":"a"})", R"(Message "done")"}},
      {"a message that stopped with an error gives a notice after its usage",
       {R"({"type":"message_end","message":{"role":"assistant","content":[],"usage":{},"stopReason":"error","errorMessage":"quota"}})",
        R"({"type":"message_end","message":{"role":"assistant","content":[],"stopReason":"error"}})"},
       {"Usage cost=- context=0 window=- in=0 out=0 cache_read=0 cache_write=0", R"(Notice "quota" error)"}},
      {"message_update",
       {R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"a"}})",
        R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta"}})",
        R"({"type":"message_update","assistantMessageEvent":{"type":"thinking_delta","delta":"b"}})",
        R"({"type":"message_update","assistantMessageEvent":{"type":"text_start"}})",
        R"({"type":"message_update","assistantMessageEvent":"text_delta"})"},
       {R"(TextDelta "a")", R"(TextDelta "")", R"(ThinkingDelta "b")"}},

      // Tools, queue, compaction, retries, extensions.
      {"tool output so far",
       {R"({"type":"tool_execution_update","toolCallId":"t","partialResult":{"content":[]}})",
        R"({"type":"tool_execution_update","toolCallId":"t","partialResult":{"content":[{"type":"text","text":"a"},{"type":"image"}]}})",
        R"({"type":"tool_execution_update","partialResult":{"content":"plain"}})",
        R"({"type":"tool_execution_update","toolCallId":"t","partialResult":"text"})"},
       {R"(ToolOutputDelta t "a\n[image]")", R"(ToolOutputDelta  "plain")"}},
      {"tool results",
       {R"({"type":"tool_execution_end","toolCallId":"t","result":{"content":[{"type":"text","text":"ok"}]},"isError":true})",
        R"({"type":"tool_execution_end","toolCallId":"t","result":"ok","isError":"true"})",
        R"({"type":"tool_execution_end","result":{"content":null}})"},
       {R"(ToolResult t "ok" error)", R"(ToolResult t "")", R"(ToolResult  "")"}},
      {"queue_update: steering, then follow-ups, strings only",
       {R"({"type":"queue_update","steering":["a",1,"b"],"followUp":["c"]})", R"({"type":"queue_update"})"},
       {R"(Queue "a" "b" "c")", "Queue"}},
      {"compaction",
       {R"({"type":"compaction_start","reason":"manual"})", R"({"type":"compaction_end","errorMessage":"quota"})",
        R"({"type":"compaction_end","aborted":true})"},
       {"Compacting on", "Compacting off", R"(Notice "Compaction failed: quota" error)", "Compacting off"}},
      {"auto_retry_start",
       {R"({"type":"auto_retry_start","attempt":2,"maxAttempts":3,"errorMessage":"529 overloaded"})",
        R"({"type":"auto_retry_start"})", R"({"type":"auto_retry_start","attempt":4294967298,"maxAttempts":-1})"},
       {R"(Retrying "529 overloaded" 2/3)", R"(Retrying "" 1/1)", R"(Retrying "" 2/1)"}},
      {"auto_retry_end only when it failed",
       {R"({"type":"auto_retry_end","success":false,"finalError":"gave up"})",
        R"({"type":"auto_retry_end","success":false})", R"({"type":"auto_retry_end","success":true})",
        R"({"type":"auto_retry_end"})", R"({"type":"auto_retry_end","success":0})"},
       {R"(Notice "gave up" error)", R"(Notice "Retry failed" error)"}},
      {"extension_error", {R"({"type":"extension_error","error":"bad"})", R"({"type":"extension_error"})"},
       {R"(Warning "Extension error: bad")", R"(Warning "Extension error: unknown")"}},
      {"extension UI requests",
       {R"({"type":"extension_ui_request","id":"a","method":"select","title":"Pick"})",
        R"({"type":"extension_ui_request","method":"confirm"})",
        R"({"type":"extension_ui_request","id":"c","method":"input","title":"Name","placeholder":"Ada"})",
        R"({"type":"extension_ui_request","id":"d","method":"editor","title":"Notes"})",
        R"({"type":"extension_ui_request","id":"e","method":"notify","message":"oops","notifyType":"error"})",
        R"({"type":"extension_ui_request","id":"f","method":"notify"})",
        R"({"type":"extension_ui_request","id":"g","method":"setStatus","statusKey":"k"})",
        R"({"type":"extension_ui_request","id":"h"})"},
       {R"(Question choice a "Pick" ["Pick" header="" options= prefill=""])",
        R"(Question confirm  "" ["" header="" options= prefill=""])",
        R"(Question text c "Name" ["Name" header="" options= prefill="Ada"])",
        R"(Question text d "Notes" ["Notes" header="" options= prefill="" multiline])", R"(Notice "oops" error)",
        R"(Notice "")"}},

      // What is not ours to read.
      {"lines that are not objects or have no string type",
       {"[1,2]", R"("response")", "5", "null", R"({})", R"({"type":5,"command":"compact"})",
        R"({"type":null})", R"({"Type":"agent_end"})"},
       {}},
      {"unlisted types",
       {R"({"type":"turn_start"})", R"({"type":"message_start","message":{"role":"assistant"}})",
        R"({"type":"tool_execution_start","toolCallId":"t"})", R"({"type":"thinking_level_changed","level":"low"})",
        R"({"type":"RESPONSE","command":"compact","data":{"tokensBefore":5}})"},
       {}},
  };
  for (const auto& c : cases) {
    // The name is the only clue to which entry failed, because all cases share the one assertion
    // below.
    SCOPED_TRACE(c.name);
    // A non-fatal check, so one failing case does not hide the others.
    EXPECT_EQ(parse_all(c.lines), c.want);
  }
}

// The lines carry no times, so the duration can only come from the parser's own clock, running
// from the moment it reads agent_start to the moment it reads agent_end.
TEST(RpcParser, TurnDuration) {
  RpcParser parser;
  // Gives no event, but opens the turn and starts its clock.
  parser.parse(*base::json::Value::parse(R"({"type":"agent_start"})"));
  EXPECT_TRUE(parser.in_turn());
  // sleep_for waits at least this long, which is what makes the lower bound below dependable. On a
  // busy machine it may take longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto events = parser.parse(*base::json::Value::parse(R"({"type":"agent_end","messages":[]})"));
  ASSERT_EQ(events.size(), 1u);
  // Refers into events, so events must stay alive for the checks that follow.
  const auto& ended = std::get<ProviderEvent::TurnEnded>(events[0].variant());
  // Fatal, because the optional is dereferenced next. An agent_end without a preceding agent_start
  // would leave it empty.
  ASSERT_TRUE(ended.duration_ms);
  // Together the bounds also pin the unit. A value in seconds would be 0 here and fail, and one in
  // microseconds would be at least 30,000 and fail the next check.
  EXPECT_GE(*ended.duration_ms, 30u);
  // Wide enough that a slow machine does not fail the test.
  EXPECT_LT(*ended.duration_ms, 30'000u);
  // The same agent_end that gave the event must also close the turn.
  EXPECT_FALSE(parser.in_turn());
}

// Every member the parser could read, in every recorded line, replaced in turn by a value of each
// JSON type: the parser gives events or nothing, never an exception.
TEST(RpcParser, NothingTheAgentWritesFailsIt) {
  using Json = nlohmann::ordered_json;
  // One value of each JSON type, with the numbers picked for their edges: a negative, one just
  // past 32 bits (2^32 + 1) and a fraction. The array mixes types, and the object looks like a
  // text block without its text, so it gets past a check of the type member alone.
  const Json replacements[] = {nullptr,         true,          -1, 4294967297u, 0.5, "x", Json::array({1, "a"}),
                               Json::object({{"type", "text"}})};
  // Counts the mutations tried, so that the test cannot pass by having tried none.
  std::size_t parsed = 0;
  // Each mutation is applied at one path, up to four members deep.
  std::function<void(Json&, const Json&, int)> mutate = [&](Json& node, const Json& whole, int depth) {
    // The whole line is depth 0 and its direct members are replaced there. Scalars have no
    // members, so the descent ends at them; the depth limit keeps deeply nested lines from
    // multiplying the work.
    if (depth > 4 || !(node.is_object() || node.is_array())) return;
    // Yields references to the members, so an assignment to child changes the line itself. Members
    // are only overwritten, never added or removed, which keeps the iteration valid. For arrays
    // the elements take the place of members.
    for (auto& [key, child] : node.items()) {
      (void)key;
      // A copy and not a reference, because child is about to be overwritten.
      const Json kept = child;
      for (const auto& replacement : replacements) {
        child = replacement;
        // A fresh parser for each mutation, so a failure depends on that one line and not on what
        // was read before it.
        RpcParser parser;
        // whole is the same object that node lies in, so it already contains the replacement. The
        // events are ignored; only an exception fails the test.
        EXPECT_NO_THROW(parser.parse(base::json::from_raw(whole)));
        ++parsed;
      }
      // Has to come before the descent: otherwise the members below would be gone, and a line
      // would carry more than one mutation at a time.
      child = kept;
      mutate(child, whole, depth + 1);
    }
  };
  for (const std::string scenario : {"turn", "tools", "abort", "extension", "failures"}) {
    for (const auto& text : recorded_lines(scenario)) {
      // A separate, changeable copy of the line, which mutate alters in place and leaves as it
      // found it.
      Json line = base::json::raw(*base::json::Value::parse(text));
      // message_update lines repeat the whole message twice over; their own members are enough.
      if (line.value("type", "") == "message_update") {
        // Relies on the recorded line having assistantMessageEvent as an object, since erasing by
        // key from any other type throws.
        line["assistantMessageEvent"].erase("partial");
        line.erase("message");
      }
      // The line is passed both as the node to change and as the whole to parse. Passing a copy as
      // the second argument would leave every mutation unseen by the parser.
      mutate(line, line, 0);
    }
  }
  // Fails if the recordings are empty or the walk stops early, when the loops above would
  // otherwise succeed without testing much.
  EXPECT_GT(parsed, 1000u);
}

}  // namespace
