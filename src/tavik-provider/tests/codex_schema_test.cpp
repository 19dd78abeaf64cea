// The frames the session writes and the fixtures the table tests feed it, checked against the
// JSON Schema that the pinned Codex generates for its own protocol. The generated schemas leave
// objects open; the check closes them, so a misspelled member fails.

#include <gtest/gtest.h>

#include "base/json_nlohmann.hpp"
#include "codex_fixtures.hpp"
#include "codex_support.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

using namespace codex_test;
using tavik_provider::PermissionMode;
using tavik_provider::PermissionReply;
using tavik_provider::QuestionAnswer;
namespace codex = tavik_provider::codex;

// The parentheses around the block make it a GNU statement expression whose value is its last
// line, the schema folder. FAIL() returns from the enclosing function, so the macro fits only in
// functions returning void, such as a test body. The leading underscores keep its variables apart
// from the caller's.
#define REQUIRE_SCHEMA()                                                              \
  ({                                                                                  \
    REQUIRE_PYTHON_MODULE("jsonschema");                                              \
    const auto _codex = REQUIRE_PEER(codex_test::codex_native);                      \
    std::string _error;                                                               \
    auto _folder = codex_test::schema_folder(_codex, _error);                         \
    if (!_folder) FAIL() << _error;                                                   \
    *_folder;                                                                         \
  })

// A reply is checked in two parts, its frame and its result, because each has a schema of its own.
// at() throws when the reply has no result, for instance when it carries an error.
std::string result_of(const base::json::Value& reply) {
  return base::json::raw(reply).at("result").dump();
}

TEST(CodexSchema, FixturesAreShapesCodexSends) {
  const auto folder = REQUIRE_SCHEMA();
  std::vector<SchemaCheck> checks;
  for (const auto& f : fixtures) checks.push_back({std::string(f.schema), std::string(f.text), std::string(f.name)});
  // Comparing with an empty list, not just testing for emptiness, prints every failure when the
  // test breaks.
  EXPECT_EQ(schema_failures(folder, checks), std::vector<std::string>{});
}

// This guards the other two tests: they pass when the check reports nothing, which a check that
// accepts everything would do too.
TEST(CodexSchema, TheCheckRefusesMisspelledMembersAndWrongValues) {
  const auto folder = REQUIRE_SCHEMA();
  // The rows put the fault at different depths: in the frame itself, in its params, in an object
  // inside a union and in a plain value. "sandboxpolicy" differs from the real member by one
  // capital, and "deny" stands where the session writes "decline".
  const std::vector<SchemaCheck> bad = {
      {"ClientRequest.json",
       R"({"id":4,"method":"turn/start","params":{"threadId":"t","input":[],"sandboxpolicy":{"type":"readOnly"}}})",
       "misspelled params member"},
      {"ClientRequest.json",
       R"({"id":4,"method":"turn/start","params":{"threadId":"t","input":[{"type":"text","text":"x","textElements":[]}]}})",
       "misspelled member inside a union"},
      {"ClientRequest.json", R"({"jsonrpc":"2.0","id":1,"method":"model/list","params":{}})", "protocol-version member"},
      {"ClientRequest.json",
       R"({"id":2,"method":"thread/start","params":{"cwd":"/w","approvalPolicy":"sometimes","sandbox":"read-only"}})",
       "unknown approval policy"},
      {"CommandExecutionRequestApprovalResponse.json", R"({"decision":"deny"})", "unknown decision"},
      {"ServerNotification.json",
       R"({"method":"item/completed","params":{"threadId":"t","turnId":"u","completedAtMs":1,"item":{"type":"agentMessage","id":"m","text":"x","extra":1}}})",
       "misspelled item member"},
  };
  const auto failures = schema_failures(folder, bad);
  EXPECT_EQ(failures.size(), bad.size());
  // The count alone would also match if every row failed because the validator could not start, so
  // that kind of failure is ruled out here.
  for (const auto& f : failures) EXPECT_EQ(f.find("did not run"), std::string::npos) << f;
}

// Every frame comes from a real operation on a state and is only collected at first; one call at
// the end checks them all together.
TEST(CodexSchema, FramesTheSessionWrites) {
  const auto folder = REQUIRE_SCHEMA();
  std::vector<SchemaCheck> checks;
  auto request = [&](const base::json::Value& frame, std::string label) {
    checks.push_back({"ClientRequest.json", frame.dump(), std::move(label)});
  };
  // Each reply adds two checks. The label is copied into the first and moved into the second, so
  // their order matters.
  auto reply = [&](const base::json::Value& frame, const std::string& result_schema, std::string label) {
    checks.push_back({"JSONRPCResponse.json", frame.dump(), label + " (frame)"});
    checks.push_back({result_schema, result_of(frame), std::move(label)});
  };

  // The handshake, with every thread method.
  struct Opening {
    std::string label;
    std::optional<std::string> resume;
    bool fork;
  };
  // Without a resume id the session starts a thread; with one it resumes that thread, or forks it
  // when fork is set. The label names the expected method in failure texts.
  for (const Opening& o : {Opening{"thread/start", std::nullopt, false}, Opening{"thread/resume", "th-0", false},
                           Opening{"thread/fork", "th-0", true}}) {
    auto state = held(codex::State{});
    state->cwd = "/work/bot";
    state->model = "gpt-5.4";
    state->instructions = "  Be brief.\n";
    state->resume = o.resume;
    state->fork = o.fork;
    request(codex::initialize_frame(state), "initialize");
    // The reply to id 1 releases three frames at once: the initialized notification, the thread
    // method with id 2 and model/list with id 3.
    const auto handled = feed(state, {R"({"id":1,"result":{"userAgent":"x"}})"});
    ASSERT_EQ(handled.frames.size(), 3u);
    // This one is a notification without an id, so it has a different schema from the requests
    // around it.
    checks.push_back({"ClientNotification.json", handled.frames[0].dump(), "initialized"});
    request(handled.frames[1], o.label);
    request(handled.frames[2], "model/list");
    // Only resume and fork have something to fall back to. An error for id 2, the thread method,
    // makes the session write a thread/start in its place.
    if (o.resume) {
      const auto fallback = feed(state, {R"({"id":2,"error":{"code":-32600,"message":"no rollout found"}})"});
      ASSERT_EQ(fallback.frames.size(), 1u);
      request(fallback.frames[0], "thread/start after a failed " + o.label);
    }
  }

  // Turns in every permission mode, with a model, an effort and pictures.
  for (const auto mode : {PermissionMode::Ask, PermissionMode::AcceptEdits, PermissionMode::Plan,
                          PermissionMode::FullAccess}) {
    auto state = held(ready_state());
    state->permission_mode = mode;
    state->model = "gpt-5.4";
    state->effort = "high";
    const tavik_provider::events::Prompt prompt{
        "Look at these", {{"image/png", "iVBORw0KGgo="}, {"image/jpeg", "/9j/4AAQ"}}};
    for (const auto& frame : codex::send_frames(state, prompt))
      request(frame, "turn/start in mode " + std::to_string(static_cast<int>(mode)));
  }

  // Steering, interrupting and compacting a running turn.
  {
    auto state = held(ready_state());
    // Without a turn id the steer would come out as turn/start and the interrupt would write
    // nothing, so neither frame would be covered.
    state->turn_id = "tu-1";
    for (const auto& frame : codex::steer_frames(state, {"and also this", {}})) request(frame, "turn/steer");
    for (const auto& frame : codex::interrupt_frames(state)) request(frame, "turn/interrupt");
    for (const auto& frame : codex::compact_frames(state)) request(frame, "thread/compact/start");
  }

  // Replies to approvals and questions.
  struct Decision {
    std::string label;
    PermissionReply reply;
  };
  const Decision decisions[] = {{"accept", PermissionReply::Allow{}},
                                {"acceptForSession", PermissionReply::AllowForSession{}},
                                {"decline", PermissionReply::Deny{"no"}}};
  for (const auto& d : decisions) {
    // Both kinds of approval are answered with each decision, since each kind has its own response
    // schema: three decisions times two kinds times two checks give 12.
    for (const auto& [fixture_name, schema] :
         {std::pair{"approval_command", "CommandExecutionRequestApprovalResponse.json"},
          std::pair{"approval_file_change", "FileChangeRequestApprovalResponse.json"}}) {
      auto state = held(ready_state());
      const auto asked = feed(state, {fixture(fixture_name)});
      ASSERT_EQ(asked.events.size(), 1u);
      // The key is taken from the event, as a user of the session would get it. std::get throws if
      // the event is not a permission request.
      const auto key = std::get<tavik_provider::events::ProviderEvent::Permission>(asked.events[0].variant()).request.request_id;
      for (const auto& frame : codex::permission_frames(state, key, d.reply)) reply(frame, schema, d.label);
    }
  }
  const QuestionAnswer answers[] = {QuestionAnswer::Answers{{"Ada, Grace", "Red"}}, QuestionAnswer::Confirmed{true},
                                    QuestionAnswer::Cancelled{}};
  for (const auto& answer : answers) {
    auto state = held(ready_state());
    feed(state, {fixture("user_input_choice")});
    for (const auto& frame : codex::answer_frames(state, "codex-11", answer))
      reply(frame, "ToolRequestUserInputResponse.json", "answer");
  }
  {
    auto state = held(ready_state());
    feed(state, {fixture("approval_command"), fixture("approval_file_change"), fixture("user_input_choice")});
    const auto cancels = codex::cancel_waiting_frames(state);
    ASSERT_EQ(cancels.size(), 3u);
    for (const auto& frame : cancels) {
      // The id tells which request a cancellation answers: the fixtures use 0 for the command, 8
      // for the file change and 11 for the question. The order of the frames does not matter this
      // way.
      const auto& id = base::json::raw(frame).at("id");
      const std::string schema = id == 0   ? "CommandExecutionRequestApprovalResponse.json"
                                 : id == 8 ? "FileChangeRequestApprovalResponse.json"
                                           : "ToolRequestUserInputResponse.json";
      reply(frame, schema, "cancel on interrupt");
    }
  }

  // The refusal of a request the session does not take.
  {
    auto state = held(ready_state());
    // Feeding is enough here: the session refuses this request by itself, with an error frame and
    // no operation called.
    const auto refused = feed(state, {fixture("dynamic_tool_call_request")});
    ASSERT_EQ(refused.frames.size(), 1u);
    checks.push_back({"JSONRPCError.json", refused.frames[0].dump(), "refusal"});
  }

  // Several loops above add nothing when an operation returns no frames, so this floor catches a
  // collection that came out too small. A full run gives 46: 14 from the openings, 4 turns, 3 for
  // the running turn, 12 decisions, 6 answers, 6 cancellations and 1 refusal.
  EXPECT_GE(checks.size(), 30u);
  EXPECT_EQ(schema_failures(folder, checks), std::vector<std::string>{});
}

}  // namespace
