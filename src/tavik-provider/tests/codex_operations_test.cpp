// What each session operation decides to write: turns, steering, answers to approvals and
// questions, interrupting and compacting; and the request frames they share.

#include <gtest/gtest.h>

#include "base/json_nlohmann.hpp"
#include "codex_fixtures.hpp"
#include "codex_support.hpp"

namespace {

using namespace codex_test;
using tavik_provider::PermissionMode;
using tavik_provider::PermissionReply;
using tavik_provider::QuestionAnswer;
using tavik_provider::events::Prompt;
namespace codex = tavik_provider::codex;

// The result is compared as dumped text, so the order of the members counts as well as their
// values. The text item comes first even when it is empty. Each picture follows as a data URL
// joined from its media type and its base64 text: {"image/png", "iVBO"} becomes
// data:image/png;base64,iVBO.
TEST(CodexOperations, UserInput) {
  struct Case {
    std::string_view name;
    Prompt prompt;
    std::string want;
  };
  const Case cases[] = {
      {"text only", {"Hello", {}}, R"([{"type":"text","text":"Hello","text_elements":[]}])"},
      {"empty text is still sent", {"", {}}, R"([{"type":"text","text":"","text_elements":[]}])"},
      {"pictures follow the text, in order",
       {"See", {{"image/png", "iVBO"}, {"image/jpeg", "/9j/"}}},
       R"([{"type":"text","text":"See","text_elements":[]},{"type":"image","url":"data:image/png;base64,iVBO"},{"type":"image","url":"data:image/jpeg;base64,/9j/"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codex::user_input(c.prompt).dump(), c.want);
  }
}

// A mode picks the approval policy and the sandbox together. Ask and Plan share the read-only
// sandbox but differ in policy, "untrusted" against "never"; Plan and FullAccess share "never" but
// differ in sandbox. An absent model or effort leaves its member out of the params instead of
// writing null.
TEST(CodexOperations, TurnsCarryThePermissionModeModelAndEffort) {
  struct Case {
    PermissionMode mode;
    std::optional<std::string> model, effort;
    // The last brace of each tail closes the params; the expected frame below adds one more to
    // close the frame itself.
    std::string tail;  // the params after "input"
  };
  const Case cases[] = {
      {PermissionMode::Ask, std::nullopt, std::nullopt,
       R"("approvalPolicy":"untrusted","sandboxPolicy":{"type":"readOnly","networkAccess":false}})"},
      {PermissionMode::AcceptEdits, "gpt-5.4", std::nullopt,
       R"("approvalPolicy":"on-request","sandboxPolicy":{"type":"workspaceWrite","writableRoots":[],"networkAccess":false,"excludeTmpdirEnvVar":false,"excludeSlashTmp":false},"model":"gpt-5.4"})"},
      {PermissionMode::Plan, std::nullopt, "low",
       R"("approvalPolicy":"never","sandboxPolicy":{"type":"readOnly","networkAccess":false},"effort":"low"})"},
      {PermissionMode::FullAccess, "o4", "high",
       R"("approvalPolicy":"never","sandboxPolicy":{"type":"dangerFullAccess"},"model":"o4","effort":"high"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // Each case gets its own state, so every turn here takes id 4. The handshake accounts for 1 to
    // 3: initialize, the thread method and model/list.
    auto state = held(ready_state());
    state->permission_mode = c.mode;
    state->model = c.model;
    state->effort = c.effort;
    const auto frames = codex::send_frames(state, {"go", {}});
    EXPECT_EQ(dumps(frames),
              std::vector<std::string>{
                  R"({"id":4,"method":"turn/start","params":{"threadId":"th-1","input":[{"type":"text","text":"go","text_elements":[]}],)" +
                  c.tail + "}"});
    // The id has to be on record as a turn once the frame is handed out, because a reply names the
    // request it answers by id alone.
    EXPECT_EQ(state->pending.at(4), codex::Pending::Turn);
    // Sending alone sets this; no reply or notification has been fed to the state.
    EXPECT_TRUE(state->turn_started.has_value());
  }
}

TEST(CodexOperations, SendAndSteer) {
  // Before the thread: both queue, nothing is written.
  auto opening = held(codex::State{});
  EXPECT_TRUE(codex::send_frames(opening, {"a", {}}).empty());
  EXPECT_TRUE(codex::steer_frames(opening, {"b", {}}).empty());
  // A steer without a thread is kept like an ordinary message, in the same queue.
  EXPECT_EQ(opening->queued.size(), 2u);
  // Id 1 has to stay free for initialize, which is the first request written.
  EXPECT_EQ(opening->next_id, 1u) << "no request id spent";

  // A thread but no turn: steer starts one, as send does.
  auto idle = held(ready_state());
  const auto started = codex::steer_frames(idle, {"b", {}});
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(base::json::raw(started[0]).at("method"), "turn/start");

  // A running turn: steer adds to it.
  auto running = held(ready_state());
  // A set turn_id is what makes steering choose turn/steer, and the same value goes out as
  // expectedTurnId.
  running->turn_id = "tu-1";
  EXPECT_EQ(dumps(codex::steer_frames(running, {"more", {{"image/png", "AA=="}}})),
            std::vector<std::string>{
                R"({"id":4,"method":"turn/steer","params":{"threadId":"th-1","input":[{"type":"text","text":"more","text_elements":[]},{"type":"image","url":"data:image/png;base64,AA=="}],"expectedTurnId":"tu-1"}})"});
  // A steer is recorded as Other, whereas a send that starts a turn is recorded as Turn.
  EXPECT_EQ(running->pending.at(4), codex::Pending::Other);
  // Sending does not wait for the running turn to end: it writes a request at once, with id 5
  // after the steer's 4.
  EXPECT_EQ(base::json::raw(codex::send_frames(running, {"next", {}})[0]).at("id"), 5) << "ids are never reused";
}

// Feeding a request files it in waiting under "codex-" and its id, so id 0 is answered as
// "codex-0" and id "req-7" as "codex-req-7". The reply repeats the id with its JSON type kept, a
// number for 0 and a string for "req-7".
TEST(CodexOperations, RespondPermission) {
  struct Case {
    std::string_view name;
    std::string request;
    std::string key;
    PermissionReply reply;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {"allow", fixture("approval_command"), "codex-0", PermissionReply::Allow{},
       {R"({"id":0,"result":{"decision":"accept"}})"}},
      {"allow for the session", fixture("approval_file_change"), "codex-8", PermissionReply::AllowForSession{},
       {R"({"id":8,"result":{"decision":"acceptForSession"}})"}},
      {"deny, without the message", fixture("approval_command_announced"), "codex-req-7",
       PermissionReply::Deny{"Orbrand allows only its own tools."}, {R"({"id":"req-7","result":{"decision":"decline"}})"}},
      {"an unknown key", fixture("approval_command"), "codex-1", PermissionReply::Allow{}, {}},
      {"a question under that key is dropped unanswered", fixture("user_input_choice"), "codex-11",
       PermissionReply::Allow{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = held(ready_state());
    feed(state, {c.request});
    EXPECT_EQ(dumps(codex::permission_frames(state, c.key, c.reply)), c.frames);
    // The entry is taken out even when it turns out to be a question and nothing is written, so a
    // reply of the wrong kind uses the request up.
    EXPECT_EQ(state->waiting.count(c.key), 0u);
    // A second reply finds no entry and writes nothing, which keeps one request from getting two
    // results.
    EXPECT_TRUE(codex::permission_frames(state, c.key, c.reply).empty()) << "answered once";
  }
}

// Answers are matched to questions by position. An empty answer still names its question with an
// empty list, while a missing one leaves the question out; answers beyond the last question are
// ignored. Confirmed gives the same Yes or No to every question, and Cancelled sends an empty
// answers object.
TEST(CodexOperations, AnswerQuestion) {
  struct Case {
    std::string_view name;
    std::string request;
    std::string key;
    QuestionAnswer answer;
    std::vector<std::string> frames;
  };
  // Only a comma followed by a blank separates pieces, and just that one blank is removed. " a ,
  // b, , c" splits into " a ", " b", "" and "c", and the empty piece is dropped. "Ada,Grace, " has
  // one separator, at its end, so "Ada,Grace" stays whole.
  const Case cases[] = {
      {"answers split at comma and blank, empties and surplus dropped", fixture("user_input_choice"), "codex-11",
       QuestionAnswer::Answers{{"Ada, Grace", "", "surplus"}},
       {R"({"id":11,"result":{"answers":{"q-name":{"answers":["Ada","Grace"]},"q-colour":{"answers":[]}}}})"}},
      {"fewer answers than questions", fixture("user_input_choice"), "codex-11", QuestionAnswer::Answers{{"Ada,Grace, "}},
       {R"({"id":11,"result":{"answers":{"q-name":{"answers":["Ada,Grace"]}}}})"}},
      {"pieces keep their own blanks", fixture("user_input_text"), "codex-12", QuestionAnswer::Answers{{" a ,  b, , c"}},
       {R"({"id":12,"result":{"answers":{"q-why":{"answers":[" a "," b","c"]}}}})"}},
      {"confirmed yes", fixture("user_input_choice"), "codex-11", QuestionAnswer::Confirmed{true},
       {R"({"id":11,"result":{"answers":{"q-name":{"answers":["Yes"]},"q-colour":{"answers":["Yes"]}}}})"}},
      {"confirmed no", fixture("user_input_text"), "codex-12", QuestionAnswer::Confirmed{false},
       {R"({"id":12,"result":{"answers":{"q-why":{"answers":["No"]},"q-when":{"answers":["No"]}}}})"}},
      {"cancelled", fixture("user_input_choice"), "codex-11", QuestionAnswer::Cancelled{},
       {R"({"id":11,"result":{"answers":{}}})"}},
      {"an approval under that key is dropped unanswered", fixture("approval_command"), "codex-0",
       QuestionAnswer::Cancelled{}, {}},
      {"an unknown key", fixture("user_input_choice"), "codex-12", QuestionAnswer::Cancelled{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = held(ready_state());
    feed(state, {c.request});
    EXPECT_EQ(dumps(codex::answer_frames(state, c.key, c.answer)), c.frames);
    // Whatever the answer, nothing may stay in waiting under this key, not even an approval that
    // was addressed as a question.
    EXPECT_EQ(state->waiting.count(c.key), 0u);
  }
}

TEST(CodexOperations, InterruptAnswersEveryWaitingRequestThenStopsTheTurn) {
  auto state = held(ready_state());
  feed(state, {fixture("approval_command"), fixture("approval_file_change"), fixture("user_input_choice")});
  auto cancels = dumps(codex::cancel_waiting_frames(state));
  // The order in which the waiting requests are cancelled is left open, so the frames are sorted
  // first. They sort as text, which puts id 11 before id 8.
  std::sort(cancels.begin(), cancels.end());
  EXPECT_EQ(cancels, (std::vector<std::string>{R"({"id":0,"result":{"decision":"cancel"}})",
                                               R"({"id":11,"result":{"answers":{}}})",
                                               R"({"id":8,"result":{"decision":"cancel"}})"}));
  EXPECT_TRUE(state->waiting.empty());
  EXPECT_TRUE(codex::interrupt_frames(state).empty()) << "no turn: nothing to stop";

  // The frame below still gets id 4: the three cancellations reuse the ids of the requests they
  // answer, and the interrupt without a turn spent none.
  state->turn_id = "tu-1";
  EXPECT_EQ(dumps(codex::interrupt_frames(state)),
            std::vector<std::string>{R"({"id":4,"method":"turn/interrupt","params":{"threadId":"th-1","turnId":"tu-1"}})"});
  EXPECT_EQ(state->turn_id, "tu-1") << "the turn ends when Codex says so";
  // Cancelling emptied waiting, so a repeated interrupt has no request left to answer twice.
  EXPECT_TRUE(codex::cancel_waiting_frames(state).empty());
}

// Compacting needs a thread id for its params, so a state without a thread writes nothing. With a
// thread it needs no running turn.
TEST(CodexOperations, Compact) {
  auto opening = held(codex::State{});
  EXPECT_TRUE(codex::compact_frames(opening).empty());
  auto state = held(ready_state());
  EXPECT_EQ(dumps(codex::compact_frames(state)),
            std::vector<std::string>{R"({"id":4,"method":"thread/compact/start","params":{"threadId":"th-1"}})"});
  EXPECT_EQ(state->pending.at(4), codex::Pending::Other);
}

TEST(CodexOperations, StartValues) {
  struct Case {
    std::string_view name;
    std::optional<std::string> model, effort, resume, instructions;
    std::optional<std::string> want_model, want_effort, want_resume, want_instructions;
  };
  // In these rows {} is an absent value and "" a present but empty one. An empty model or effort
  // becomes absent, but an empty resume stays a present empty text. Instructions are dropped when
  // they hold nothing but white space and are otherwise kept untrimmed.
  const Case cases[] = {
      {"all absent", {}, {}, {}, {}, {}, {}, {}, {}},
      {"empty texts", "", "", "", "", {}, {}, "", {}},
      {"white space instructions are none", "m", "low", "th", " \n\t", "m", "low", "th", {}},
      {"instructions keep their white space", {}, {}, {}, "\n Do it. ", {}, {}, {}, "\n Do it. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavik_provider::SessionConfig config;
    config.cwd = "/w";
    config.model = c.model;
    config.effort = c.effort;
    config.resume = c.resume;
    config.instructions = c.instructions;
    // Fork is set in every row, also where there is nothing to resume, and has to come through
    // unchanged.
    config.fork = true;
    config.permission_mode = PermissionMode::Plan;
    auto state = held(codex::State::of(config));
    EXPECT_EQ(state->model, c.want_model);
    EXPECT_EQ(state->effort, c.want_effort);
    EXPECT_EQ(state->resume, c.want_resume);
    EXPECT_EQ(state->instructions, c.want_instructions);
    EXPECT_TRUE(state->fork);
    EXPECT_EQ(state->permission_mode, PermissionMode::Plan);
    EXPECT_EQ(state->next_id, 1u);
  }
}

// The whole frame is compared, client version included, so a change to the version sent needs the
// same change here. The Initialize record under id 1 is what the reply is matched with before the
// rest of the handshake is written.
TEST(CodexOperations, InitializeIsTheFirstRequest) {
  auto state = held(codex::State{});
  EXPECT_EQ(codex::initialize_frame(state).dump(),
            R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"tavik_workspace","title":"Tavik Workspace","version":"1.19.5"},"capabilities":{"experimentalApi":true}}})");
  EXPECT_EQ(state->pending.at(1), codex::Pending::Initialize);
  EXPECT_EQ(state->next_id, 2u);
}

}  // namespace
