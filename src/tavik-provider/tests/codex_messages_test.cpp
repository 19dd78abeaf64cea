// What Codex sends besides notifications: answers to our requests (the handshake, the thread,
// turns, the model list) and its own requests (approvals, questions, everything else refused);
// and how the reader writes the frames that these ask for.

#include <gtest/gtest.h>

#include "base/json_nlohmann.hpp"
#include "codex_fixtures.hpp"
#include "codex_support.hpp"

namespace {

using namespace codex_test;
using tavik_provider::PermissionMode;
namespace codex = tavik_provider::codex;

// A state just started: "initialize" written with id 1.
codex::State started_state(std::optional<std::string> resume = std::nullopt, bool fork = false) {
  // The permission mode is left at its default, which the expected frames show as "untrusted" and
  // "read-only". The blanks around the instructions are deliberate: Handshake expects them to be
  // passed on unchanged.
  tavik_provider::SessionConfig config;
  config.cwd = "/work/bot";
  config.model = "gpt-5.4";
  config.instructions = "  Be brief.\n";
  config.resume = std::move(resume);
  config.fork = fork;
  auto state = held(codex::State::of(config));
  // Called for what it does to the state: it takes id 1 and notes that an Initialize answer is
  // awaited. The frame itself is not needed, since the tests play Codex's part.
  codex::initialize_frame(state);
  return std::move(*state);
}

// Unusable messages must leave no trace: no event, no frame, no log line and no change to what is
// pending.
TEST(CodexMessages, MessagesThatAreNotForTheSessionAreIgnoredSilently) {
  struct Case {
    std::string_view name;
    std::string message;
  };
  // Several rows come close to answering request 1 without doing so: the id "1" is a string and
  // 1.5 is not whole. Neither may be taken for the number 1.
  const Case cases[] = {
      {"an array", "[1,2]"},
      {"a string", R"("initialize")"},
      {"a number", "1"},
      {"null", "null"},
      {"an object without id or method", R"({"result":{}})"},
      {"a string id without method", R"({"id":"1","result":{"userAgent":"x"}})"},
      {"a negative id", R"({"id":-1,"result":{}})"},
      {"a fractional id", R"({"id":1.5,"result":{}})"},  // 1.0 would be id 1, as programs write it
      {"an id that is not pending", R"({"id":99,"result":{}})"},
      {"an object id", R"({"id":{"n":1},"result":{}})"},
      {"an unknown notification", fixture("server_request_resolved")},
      {"a notification without its params", R"({"method":"turn/started"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made before the state, so that lines logged while the state is set up would be caught as
    // well.
    LogWatch log;
    auto state = held(started_state());
    const auto handled = feed(state, {c.message});
    EXPECT_EQ(describe(handled.events), std::vector<std::string>{});
    EXPECT_EQ(dumps(handled.frames), std::vector<std::string>{});
    // Had any row been taken as the answer to "initialize", the entry would be gone and the real
    // answer would later be ignored.
    EXPECT_EQ(state->pending.size(), 1u) << "initialize still waits";
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
  }
}

TEST(CodexMessages, IdAndMethodDecideTheKind) {
  struct Case {
    std::string_view name;
    std::string message;
    std::vector<std::string> events;
    std::vector<std::string> frames;
  };
  // A string method with a usable id makes a request, a string method without one makes a
  // notification, and without a string method the message is an answer. An unknown request is
  // still answered, with JSON-RPC's "method not found" code -32601, so that Codex is not left
  // waiting; its id comes back in the type it had, 5 or "x-13".
  const Case cases[] = {
      {"id null with a method is a notification", R"({"id":null,"method":"warning","params":{"message":"careful"}})",
       {R"(Warning "careful")"}, {}},
      {"a method that is not a string makes it a response",
       R"({"id":1,"method":7,"error":{"code":1,"message":"no"}})", {R"(Exited "Codex refused to start: no")"}, {}},
      {"an unknown request is refused, with a numeric id", R"({"id":5,"method":"item/permissions/requestApproval","params":{}})",
       {}, {R"({"id":5,"error":{"code":-32601,"message":"not supported by Tavik Workspace: item/permissions/requestApproval"}})"}},
      {"an unknown request is refused, with its string id", fixture("dynamic_tool_call_request"),
       {}, {R"({"id":"x-13","error":{"code":-32601,"message":"not supported by Tavik Workspace: item/tool/call"}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Request 1 is pending here. This is why the row whose method is the number 7 is read as the
    // answer to "initialize" and ends the session.
    auto state = held(started_state());
    const auto handled = feed(state, {c.message});
    EXPECT_EQ(describe(handled.events), c.events);
    EXPECT_EQ(dumps(handled.frames), c.frames);
  }
}

// Follows the answer to "initialize" through to the three frames it sets off, for each way of
// opening a thread.
TEST(CodexMessages, Handshake) {
  struct Case {
    std::string_view name;
    std::optional<std::string> resume;
    bool fork;
    std::string thread_request;
  };
  // The resume id decides first: without one a new thread starts, with one the fork flag chooses
  // between thread/fork and thread/resume. Only an absent id counts as none, so an empty text is
  // sent on and left to Codex to refuse. "excludeTurns" belongs to the resume request alone.
  const Case cases[] = {
      {"new thread", std::nullopt, false,
       R"({"id":2,"method":"thread/start","params":{"cwd":"/work/bot","approvalPolicy":"untrusted","sandbox":"read-only","model":"gpt-5.4","developerInstructions":"  Be brief.\n"}})"},
      {"resume", "th-0", false,
       R"({"id":2,"method":"thread/resume","params":{"cwd":"/work/bot","approvalPolicy":"untrusted","sandbox":"read-only","model":"gpt-5.4","developerInstructions":"  Be brief.\n","threadId":"th-0","excludeTurns":true}})"},
      {"fork", "th-0", true,
       R"({"id":2,"method":"thread/fork","params":{"cwd":"/work/bot","approvalPolicy":"untrusted","sandbox":"read-only","model":"gpt-5.4","developerInstructions":"  Be brief.\n","threadId":"th-0"}})"},
      {"an empty resume id is still a resume", "", false,
       R"({"id":2,"method":"thread/resume","params":{"cwd":"/work/bot","approvalPolicy":"untrusted","sandbox":"read-only","model":"gpt-5.4","developerInstructions":"  Be brief.\n","threadId":"","excludeTurns":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = held(started_state(c.resume, c.fork));
    const auto handled = feed(state, {R"({"id":1,"result":{"userAgent":"codex/0.171.0"}})"});
    // No SessionStarted yet: that waits for the answer to the thread request, which brings the
    // thread id.
    EXPECT_EQ(describe(handled.events), std::vector<std::string>{});
    // The order is part of the protocol: "initialized" has to go out before any further request.
    // The model list does not wait for the thread, so it takes id 3 straight after the thread's 2.
    EXPECT_EQ(dumps(handled.frames),
              (std::vector<std::string>{R"({"method":"initialized"})", c.thread_request,
                                        R"({"id":3,"method":"model/list","params":{}})"}));
    // Request 1 has been removed, and each new id is stored with the kind of answer it expects. An
    // answer carries just the id, so this map is the one way to tell what it is for.
    EXPECT_EQ(state->pending, (std::map<std::uint64_t, codex::Pending>{{2, codex::Pending::Thread},
                                                                      {3, codex::Pending::ModelList}}));
  }
}

TEST(CodexMessages, SettingsLeftOutOfTheThreadRequest) {
  struct Case {
    std::string_view name;
    std::optional<std::string> model;
    std::optional<std::string> instructions;
    PermissionMode mode;
    std::string params;
  };
  // The rows also cover how a permission mode becomes two settings: AcceptEdits gives "on-request"
  // with "workspace-write", Plan gives "never" with "read-only", and FullAccess gives "never" with
  // "danger-full-access". Instructions made up of blanks are dropped whole, while blanks around
  // real text are kept.
  const Case cases[] = {
      {"no model, no instructions", std::nullopt, std::nullopt, PermissionMode::AcceptEdits,
       R"({"cwd":"/w","approvalPolicy":"on-request","sandbox":"workspace-write"})"},
      {"an empty model is none", "", "\n \t", PermissionMode::Plan,
       R"({"cwd":"/w","approvalPolicy":"never","sandbox":"read-only"})"},
      {"full access", "o4", "x", PermissionMode::FullAccess,
       R"({"cwd":"/w","approvalPolicy":"never","sandbox":"danger-full-access","model":"o4","developerInstructions":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavik_provider::SessionConfig config;
    config.cwd = "/w";
    config.model = c.model;
    config.instructions = c.instructions;
    config.permission_mode = c.mode;
    auto state = held(codex::State::of(config));
    codex::initialize_frame(state);
    const auto handled = feed(state, {R"({"id":1,"result":{}})"});
    // Stops here if a frame is missing, because the next line reads the one at index 1, the thread
    // request after "initialized".
    ASSERT_EQ(handled.frames.size(), 3u);
    // Comparing the whole text of the params proves that a setting is left out and not sent as
    // null or as an empty string.
    EXPECT_EQ(base::json::raw(handled.frames[1]).at("params").dump(), c.params);
  }
}

TEST(CodexMessages, RefusedInitializeEndsTheSessionAndWritesNothing) {
  struct Case {
    std::string_view name;
    std::string answer;
    std::string exited;
  };
  // The reason is the error's message when it has one, otherwise the whole error as JSON. So
  // {"code":-32600} appears as it is, and the plain text "boom" keeps its JSON quotes. The last
  // row holds a result too, and the error wins.
  const Case cases[] = {
      {"an error message", R"({"id":1,"error":{"code":-32600,"message":"unsupported client"}})",
       R"(Exited "Codex refused to start: unsupported client")"},
      {"an error without a message", R"({"id":1,"error":{"code":-32600}})",
       R"(Exited "Codex refused to start: {\"code\":-32600}")"},
      {"an error that is only a text", R"({"id":1,"error":"boom","result":{}})", R"(Exited "Codex refused to start: \"boom\"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = held(started_state());
    const auto handled = feed(state, {c.answer});
    EXPECT_EQ(describe(handled.events), std::vector<std::string>{c.exited});
    // After a refusal neither "initialized" nor a thread request may follow.
    EXPECT_EQ(dumps(handled.frames), std::vector<std::string>{});
    EXPECT_TRUE(state->pending.empty());
  }
}

TEST(CodexMessages, AResponseDeliveredTwiceIsHandledOnce) {
  auto state = held(started_state());
  const std::string answer = R"({"id":1,"result":{}})";
  EXPECT_EQ(feed(state, {answer}).frames.size(), 3u);
  // The first answer took id 1 out of the pending map, so the second is treated like any answer
  // with an unknown id.
  const auto again = feed(state, {answer});
  EXPECT_TRUE(again.frames.empty());
  EXPECT_TRUE(again.events.empty());
  // Ids 2 and 3 went to the thread and the model list. Handling the answer twice would have taken
  // two more and left 6 here.
  EXPECT_EQ(state->next_id, 4u);
}

TEST(CodexMessages, ThreadOpensAndQueuedInputsFollowInOrder) {
  auto state = held(started_state());
  feed(state, {R"({"id":1,"result":{}})"});
  // There is no thread id yet to address a turn to, so the input is queued and no frame comes
  // back. The caller gets no error for it.
  EXPECT_TRUE(codex::send_frames(state, {"first", {}}).empty());
  EXPECT_TRUE(codex::steer_frames(state, {"second", {}}).empty()) << "steer without a thread queues too";

  // The answer to the thread request releases the queue in the same step. The model list, request
  // 3, is still unanswered and does not hold it up.
  const auto handled = feed(state, {R"({"id":2,"result":{"thread":{"id":"th-9"},"model":"gpt-5.4"}})"});
  EXPECT_EQ(describe(handled.events), std::vector<std::string>{"SessionStarted th-9 model=gpt-5.4"});
  // Each queued input becomes a turn/start of its own, with ids 4 and 5 in the order they were
  // given. The steered one does too, since there was no turn to steer when it came. A turn names
  // its sandbox differently from a thread: "read-only" there is {"type":"readOnly"} here.
  EXPECT_EQ(dumps(handled.frames),
            (std::vector<std::string>{
                R"({"id":4,"method":"turn/start","params":{"threadId":"th-9","input":[{"type":"text","text":"first","text_elements":[]}],"approvalPolicy":"untrusted","sandboxPolicy":{"type":"readOnly","networkAccess":false},"model":"gpt-5.4"}})",
                R"({"id":5,"method":"turn/start","params":{"threadId":"th-9","input":[{"type":"text","text":"second","text_elements":[]}],"approvalPolicy":"untrusted","sandboxPolicy":{"type":"readOnly","networkAccess":false},"model":"gpt-5.4"}})"}));
  EXPECT_TRUE(state->queued.empty());
  EXPECT_EQ(state->thread_id, "th-9");
  // Releasing the queue also marks a turn as begun, before Codex has confirmed one.
  EXPECT_TRUE(state->turn_started.has_value());
}

TEST(CodexMessages, ThreadAnswers) {
  struct Case {
    std::string_view name;
    std::optional<std::string> resume;
    std::string answer;
    std::vector<std::string> events;
    std::vector<std::string> frames;
  };
  // What a failure means depends on the resume id. With none, the session ends with the reason;
  // with one, the user gets a warning and a new thread is asked for. An answer that brings no
  // usable thread id counts as a failure too, even though it is not an error. The new request has
  // id 4 because 3 went to the model list.
  const Case cases[] = {
      {"a model that is not a string is left out", std::nullopt, R"({"id":2,"result":{"thread":{"id":"th-1"},"model":5}})",
       {"SessionStarted th-1"}, {}},
      {"no thread id", std::nullopt, R"({"id":2,"result":{"thread":{"id":7}}})",
       {R"(Exited "Could not start a Codex thread: no thread id")"}, {}},
      {"an error", std::nullopt, R"({"id":2,"error":{"code":-32603,"message":"sandbox unavailable"}})",
       {R"(Exited "Could not start a Codex thread: sandbox unavailable")"}, {}},
      {"a failed resume starts a plain thread", "th-old", R"({"id":2,"error":{"code":-32600,"message":"no rollout found"}})",
       {R"(Warning "Could not resume the Codex session (no rollout found); started a new one.")"},
       {R"({"id":4,"method":"thread/start","params":{"cwd":"/work/bot","approvalPolicy":"untrusted","sandbox":"read-only"}})"}},
      {"a resume answered without a thread", "th-old", R"({"id":2,"result":null})",
       {R"(Warning "Could not resume the Codex session (no thread id); started a new one.")"},
       {R"({"id":4,"method":"thread/start","params":{"cwd":"/work/bot","approvalPolicy":"untrusted","sandbox":"read-only"}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fork flag is set in every row. In those without a resume id it has nothing to fork, and
    // their answers are handled as for a new thread.
    auto state = held(started_state(c.resume, true));
    feed(state, {R"({"id":1,"result":{}})"});
    const auto handled = feed(state, {c.answer});
    EXPECT_EQ(describe(handled.events), c.events);
    EXPECT_EQ(dumps(handled.frames), c.frames);
  }
}

// The fallback must not loop or lose input: one more attempt, the queue kept until it succeeds,
// and an end to the session if it does not.
TEST(CodexMessages, AFailedResumeFallsBackOnceThenStartsOneSession) {
  auto state = held(started_state("th-old", true));
  feed(state, {R"({"id":1,"result":{}})"});
  ASSERT_TRUE(codex::send_frames(state, {"waiting", {}}).empty());
  const auto fallback = feed(state, {R"({"id":2,"error":{"code":-32600,"message":"gone"}})"});
  // Clearing both is what makes the fallback happen once. With the resume id gone, a failure of
  // the next thread request is read as the failure of a new thread.
  EXPECT_FALSE(state->resume.has_value());
  EXPECT_FALSE(state->fork);
  // Just the new thread/start. The queued message stays behind, as there is still no thread for
  // it.
  ASSERT_EQ(fallback.frames.size(), 1u);

  // The model list is answered in between, as it may well be. It is empty and adds no event, so
  // SessionStarted for request 4 is the one event expected.
  const auto opened = feed(state, {R"({"id":3,"result":{"data":[]}})", R"({"id":4,"result":{"thread":{"id":"th-new"}}})"});
  EXPECT_EQ(describe(opened.events), std::vector<std::string>{"SessionStarted th-new"});
  ASSERT_EQ(opened.frames.size(), 1u) << "the queued message follows the new thread";
  EXPECT_EQ(base::json::raw(opened.frames[0]).at("method"), "turn/start");

  // Had the new thread failed as well, the session would have ended.
  auto failing = held(started_state("th-old"));
  // Both answers go in together: the first sends requests 2 and 3, the second refuses the resume
  // and sends request 4. These errors have no code, and the message is enough.
  feed(failing, {R"({"id":1,"result":{}})", R"({"id":2,"error":{"message":"gone"}})"});
  const auto ended = feed(failing, {R"({"id":4,"error":{"message":"still broken"}})"});
  EXPECT_EQ(describe(ended.events), std::vector<std::string>{R"(Exited "Could not start a Codex thread: still broken")"});
}

TEST(CodexMessages, TurnAndOtherAnswers) {
  auto state = held(ready_state());
  // Set by hand to put two turns and two other requests in flight together. The answers below
  // arrive as 4, 6, 7, 5, so they must be matched by id and not by order.
  state->pending = {{4, codex::Pending::Turn}, {5, codex::Pending::Turn}, {6, codex::Pending::Other}, {7, codex::Pending::Other}};
  const auto handled = feed(state, {
                                       R"({"id":4,"result":{"turn":{"id":"tu-4","items":[],"status":"inProgress"}}})",
                                       R"({"id":6,"result":{}})",
                                       R"({"id":7,"error":{"code":-32600,"message":"no active turn to steer"}})",
                                       R"({"id":5,"error":{"code":-32600,"message":"thread busy"}})",
                                   });
  // The same kind of error has two outcomes. For request 7, noted as Other, it is a mere warning;
  // for request 5, a Turn, it has to end the turn, or whoever waits for TurnEnded would wait on.
  // The two successes bring no event.
  EXPECT_EQ(describe(handled.events), (std::vector<std::string>{R"(Warning "no active turn to steer")",
                                                                R"(TurnEnded error="thread busy" failed)"}));
  // Comes from the answer to request 4, and the later failure of request 5 leaves it alone.
  EXPECT_EQ(state->turn_id, "tu-4");
  EXPECT_TRUE(state->pending.empty());
}

TEST(CodexMessages, ModelList) {
  struct Case {
    std::string_view name;
    std::string data;
    std::vector<std::string> events;
  };
  // The "Default" entry, with an empty value, is put in front only when at least one model is
  // usable, so an empty list brings no event at all. An entry's value is its model or else its id,
  // and its label falls back to that value: {"id":"i2","displayName":7} becomes "i2":"i2". Only a
  // true boolean hides an entry, so "hidden":"yes" does not.
  const Case cases[] = {
      {"empty", "[]", {}},
      {"not an array", R"({"model":"x"})", {}},
      {"only hidden or unusable entries",
       R"([{"model":"a","hidden":true},{"displayName":"No id"},{"id":5,"model":null},"gpt"])", {}},
      {"one usable entry gives Default and it", R"([{"id":"gpt-6.2-sol","model":"gpt-6.2-sol","displayName":"GPT-6.2-Sol","hidden":false}])",
       {R"(Models "":"Default" "gpt-6.2-sol":"GPT-6.2-Sol")"}},
      {"model before id; the value stands in for a missing name",
       R"([{"id":"i1","model":"m1"},{"id":"i2","displayName":7},{"model":"m3","hidden":"yes"}])",
       {R"(Models "":"Default" "m1":"m1" "i2":"i2" "m3":"m3")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = held(ready_state());
    // Noted by hand as a model list request; without this entry the answer would be ignored as one
    // that nobody asked for.
    state->pending = {{3, codex::Pending::ModelList}};
    const auto handled = feed(state, {R"({"id":3,"result":{"data":)" + c.data + "}}"});
    EXPECT_EQ(describe(handled.events), c.events);
  }
}

// Follows an approval from Codex's request to the Permission event and the entry that waits for
// the user's reply.
TEST(CodexMessages, ApprovalRequests) {
  struct Case {
    std::string_view name;
    std::vector<std::string> before;
    std::string request;
    std::string event;
    std::string key;
  };
  // When the item was announced earlier by item/started, its tool and input are used; otherwise
  // the request's method decides on Bash or Edit. Members of the wrong type do not cause a
  // refusal: an itemId of 5 becomes empty and a reason of 1 becomes none, while the command is
  // passed on in whatever type it has, such as ["ls"]. The key is "codex-" and the id as JSON
  // without its outer quotes, so a quote inside a string id keeps its backslash.
  const Case cases[] = {
      {"a command never announced", {}, fixture("approval_command"),
       R"(Permission codex-0 Bash tool_use=call_6 reason="wants to write" {"command":"/bin/bash -lc 'touch approved.txt'","cwd":"/work/bot"})",
       "codex-0"},
      {"a file change never announced", {}, fixture("approval_file_change"),
       "Permission codex-8 Edit tool_use=fc-9 reason=none {}", "codex-8"},
      {"an announced command: the item's input, with the request's command", {fixture("command_started")},
       fixture("approval_command_announced"),
       R"(Permission codex-req-7 Bash tool_use=cmd-1 reason=none {"command":"/bin/bash -lc 'make -j2'","cwd":"/work/bot"})",
       "codex-req-7"},
      {"an announced file change keeps its tool", {fixture("file_change_started_three")}, fixture("approval_file_change_announced"),
       R"(Permission codex-9 Write tool_use=fc-1 reason="outside the workspace" {"file_path":"/work/bot/notes.txt","description":"3 files","content":"first line\nsecond line"})",
       "codex-9"},
      {"missing members are null", {}, R"({"id":3,"method":"item/commandExecution/requestApproval","params":{}})",
       R"(Permission codex-3 Bash tool_use= reason=none {"command":null,"cwd":null})", "codex-3"},
      {"mistyped members fall back", {},
       R"({"id":4,"method":"item/commandExecution/requestApproval","params":{"itemId":5,"command":["ls"],"cwd":"/w","reason":1}})",
       R"(Permission codex-4 Bash tool_use= reason=none {"command":["ls"],"cwd":"/w"})", "codex-4"},
      {"a tool whose input is not an object keeps it",
       {R"({"method":"item/started","params":{"item":{"type":"dynamicToolCall","id":"d-1","tool":"t","arguments":"raw"}}})"},
       R"({"id":5,"method":"item/commandExecution/requestApproval","params":{"itemId":"d-1","command":"ls"}})",
       R"(Permission codex-5 t tool_use=d-1 reason=none "raw")", "codex-5"},
      {"a string id keeps its text", {}, R"({"id":"a\"b","method":"item/fileChange/requestApproval","params":{}})",
       R"(Permission codex-a\"b Edit tool_use= reason=none {})", R"(codex-a\"b)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = held(ready_state());
    // Announces the item first where the row calls for it, so that the state knows the tool when
    // the approval arrives.
    feed(state, c.before);
    const auto handled = feed(state, {c.request});
    EXPECT_EQ(describe(handled.events), std::vector<std::string>{c.event});
    // Nothing is written yet: Codex gets its answer once the user has decided.
    EXPECT_TRUE(handled.frames.empty());
    // The entry is stored under the same key that the event carries, which is how a later reply
    // finds its request.
    ASSERT_EQ(state->waiting.count(c.key), 1u);
    EXPECT_TRUE(std::holds_alternative<codex::waiting::Approval>(state->waiting.at(c.key)));
  }
}

TEST(CodexMessages, UserInputRequests) {
  struct Case {
    std::string_view name;
    std::string request;
    std::string event;
    std::vector<std::string> question_ids;
  };
  // The kind belongs to the whole request, so one question with options makes all of it a choice.
  // Questions and options of the wrong shape are kept with empty texts and not dropped:
  // {"label":1} and "x" both give an empty option.
  const Case cases[] = {
      {"an option in any question makes it a choice", fixture("user_input_choice"),
       R"(Question codex-11 choice title="" ["What name?" "Name"] ["Which colour?" "Colour" "Red":"warm" "Blue":"cool"])",
       {"q-name", "q-colour"}},
      {"no options: text", fixture("user_input_text"), R"(Question codex-12 text title="" ["Why so?" "Why"] ["When?" "When"])",
       {"q-why", "q-when"}},
      {"no questions", R"({"id":1,"method":"item/tool/requestUserInput","params":{"questions":{}}})",
       R"(Question codex-1 text title="")", {}},
      {"mistyped members are empty",
       R"({"id":2,"method":"item/tool/requestUserInput","params":{"questions":[{"id":3,"question":null,"options":[{"label":1},"x"]}]}})",
       R"(Question codex-2 choice title="" ["" "" "":"" "":""])", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = held(ready_state());
    const auto handled = feed(state, {c.request});
    ASSERT_EQ(handled.events.size(), 1u);
    EXPECT_EQ(describe(handled.events[0]), c.event);
    const auto& question = std::get<ProviderEvent::Question>(handled.events[0].variant()).request;
    // The event carries the params whole, as Codex sent them, beside the simplified questions.
    EXPECT_EQ(question.input, base::json::from_raw(base::json::raw(json(c.request)).at("params")));
    const auto& waiting = std::get<codex::waiting::Question>(state->waiting.at(question.request_id));
    // The ids are kept in the order of the questions, including an empty one for an id of the
    // wrong type, so that each question still has its place.
    EXPECT_EQ(waiting.question_ids, c.question_ids);
  }
}

TEST(CodexMessages, FramesAreWrittenAfterTheLockAndAFailedWriteDoesNotStopTheNext) {
  codex::SessionState shared(started_state());
  codex::ProcessSlot slot;
  std::vector<std::string> written;
  int calls = 0;
  slot.write = [&](const base::json::Value& frame) -> base::Result<void> {
    // The lock can be taken here only if handle_message() has let it go before writing. A write
    // that blocks while the state is locked would hold up everyone else who needs the state.
    EXPECT_TRUE(shared.try_lock().has_value()) << "written with the state locked";
    // Counts the failed call as well: three calls, of which the first, "initialized", fails and
    // the other two are recorded.
    if (++calls == 1) return base::fail("Broken pipe");
    written.push_back(frame.dump());
    return {};
  };
  LogWatch log;
  const auto events = codex::handle_message(json(R"({"id":1,"result":{}})"), shared, slot);
  // A failed write is not reported as an event; the log line checked below is its only trace here.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_NE(written[0].find("thread/start"), std::string::npos);
  EXPECT_NE(written[1].find("model/list"), std::string::npos);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning: codex write: Broken pipe"});
}

TEST(CodexMessages, WithoutAChildTheFramesAreDroppedAndTheEventsStillCome) {
  codex::SessionState shared(started_state());
  // No write function is set, which stands for a session whose child is not there.
  codex::ProcessSlot empty;
  {
    // The lock lives in this block only. handle_message() below takes the lock itself and could
    // not get it while this one was held.
    auto state = shared.lock();
    feed(state, {R"({"id":1,"result":{}})"});
    codex::send_frames(state, {"queued", {}});
  }
  const auto events = codex::handle_message(json(R"({"id":2,"result":{"thread":{"id":"th-1"}}})"), shared, empty);
  EXPECT_EQ(describe(events), std::vector<std::string>{"SessionStarted th-1"});
  // The queue is emptied although the turn it led to was written nowhere: the state moves on
  // whether or not a frame can be delivered.
  EXPECT_TRUE(shared.lock()->queued.empty());
}

}  // namespace

namespace {

// Collects the path of the value itself and then, going down, of everything inside it. For
// {"a":[1]} these are "", "/a" and "/a/0". The empty path stands for the whole message, so that
// gets replaced as well.
void collect_pointers(const nlohmann::ordered_json& value, const nlohmann::ordered_json::json_pointer& at,
                      std::vector<nlohmann::ordered_json::json_pointer>& out) {
  out.push_back(at);
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) collect_pointers(member, at / key, out);
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) collect_pointers(value[i], at / i, out);
  }
}

// Every fixture and every answer, with each of its members (and itself) replaced in turn by
// values of every other JSON type, handled by a session in the middle of everything: the reader
// never throws, and what it writes is always an object.
TEST(CodexMessages, NothingCodexSendsFailsTheReader) {
  // The ids 1 to 5 match the kinds of request pending in the state built below, so each answer
  // reaches its own handler and is not dropped as unknown.
  std::vector<std::string> messages = {
      R"({"id":1,"result":{"userAgent":"x"}})",
      R"({"id":2,"result":{"thread":{"id":"th-2"},"model":"m"}})",
      R"({"id":3,"result":{"data":[{"id":"m","model":"m","displayName":"M","hidden":false}]}})",
      R"({"id":4,"result":{"turn":{"id":"tu-4"}}})",
      R"({"id":5,"error":{"code":-32600,"message":"no"}})",
  };
  for (const auto& f : fixtures) messages.emplace_back(f.text);
  // Beside one or more values of each JSON type there are numbers at the edges of a valid id (-1,
  // 1.5 and the largest 64-bit value), an array holding an object, and an object with familiar
  // member names but unusable values.
  const std::vector<nlohmann::ordered_json> replacements = {
      nullptr, true, 0, -1, 1.5, std::numeric_limits<std::uint64_t>::max(), "", "x", nlohmann::ordered_json::array(),
      nlohmann::ordered_json::object(), nlohmann::ordered_json::array({nlohmann::ordered_json::object()}),
      nlohmann::ordered_json::object({{"message", 1}, {"id", nullptr}})};

  auto busy = held(started_state("th-old"));
  busy->pending = {{1, codex::Pending::Initialize}, {2, codex::Pending::Thread}, {3, codex::Pending::ModelList},
                  {4, codex::Pending::Turn}, {5, codex::Pending::Other}};
  // No thread is open yet, so this input, with its image, stays queued. A variant that still opens
  // the thread then has to build a turn from it too.
  codex::send_frames(busy, {"queued", {{"image/png", "AA=="}}});
  // Announces the tools from the fixtures, so that approvals and later item messages also meet
  // items the state already knows.
  for (const auto& f : fixtures)
    if (f.text.find("item/started") != std::string_view::npos) feed(busy, {std::string(f.text)});
  // Without a known tool the loop below would still pass, but it would leave out the handling of
  // announced items.
  ASSERT_FALSE(busy->tools.empty());

  std::size_t variants = 0;
  for (const auto& message : messages) {
    const auto original = base::json::raw(json(message));
    std::vector<nlohmann::ordered_json::json_pointer> pointers;
    collect_pointers(original, nlohmann::ordered_json::json_pointer(), pointers);
    for (const auto& pointer : pointers) {
      for (const auto& replacement : replacements) {
        auto changed = original;
        // The path was collected from this same message, so this replaces an existing member and
        // does not add one.
        changed[pointer] = replacement;
        // A fresh copy for each variant. Otherwise the first one would use up its pending request
        // and the rest would be ignored as answers to nothing.
        auto state = held(*busy);
        ++variants;
        try {
          // Calls the deciding step directly, so no lock or child process is involved and a throw
          // can come only from handling the message.
          const auto handled = codex::decide(state, base::json::from_raw(changed));
          for (const auto& frame : handled.frames) ASSERT_TRUE(frame.is_object()) << frame.dump();
        } catch (const std::exception& e) {
          FAIL() << e.what() << " for " << changed.dump();
        }
      }
    }
  }
  // Guards against a loop that passes because it had little to do. Each path gives 12 variants:
  // {"id":1,"result":{"userAgent":"x"}} has 4 paths and so 48, and the messages together need at
  // least 417 paths to get past 5000.
  EXPECT_GT(variants, 5000u);
}

}  // namespace
