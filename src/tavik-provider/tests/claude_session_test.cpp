// What a Claude Code session writes, read back from a child that records its input: the opening
// request, user messages, control requests and their ids, answers to permissions and questions;
// and the start's failures.

#include <sys/stat.h>

#include <atomic>
#include <set>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_nlohmann.hpp"
#include "process_helpers.hpp"
#include "tavik_provider/claude.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using tavik_provider::PermissionMode;
using tavik_provider::PermissionReply;
using tavik_provider::QuestionAnswer;
using tavik_provider::SessionConfig;
using tavik_provider::claude::ClaudeSession;
using tavik_provider_test::eventually;
using tavik_provider_test::reaped;

// Stands in for Claude Code behind the launcher: records its arguments and two variables, says
// the lines of SAY on its output, then records every input line as it came.
constexpr const char* recorder = R"(
import json, os, sys
record = open(os.environ["RECORD_TO"], "a", buffering=1)
record.write(json.dumps({"argv": sys.argv[1:], "entrypoint": os.environ.get("CLAUDE_CODE_ENTRYPOINT"),
                         "token": os.environ.get("TAVIK_MCP_TOKEN")}) + "\n")
for line in os.environ.get("SAY", "").splitlines():
    if line.strip():
        print(line, flush=True)
for line in sys.stdin:
    record.write(line)
)";

// Owns one session and the recorder child behind it, and reads the child's record back as lines. A
// constructor has no result to return, so a failed start leaves session_ null and callers check
// ok() before touching anything else.
class Recording {
 public:
  // `say`: lines the child writes first (Claude Code's requests), one a line.
  explicit Recording(SessionConfig config = {}, std::string say = {}) {
    path_ = home_.path() / "input.jsonl";
    config.program = "/opt/agents/claude";  // never started: the launcher stands in for it
    // The launcher goes in front, so the child runs as python3 -c recorder /opt/agents/claude and
    // then the arguments. Python puts "-c" in sys.argv[0], so the recorded sys.argv[1:] begins
    // with the program path.
    config.launcher = tavik_provider::CommandLine{"/usr/bin/python3", {"-c", recorder}};
    config.env.emplace_back("RECORD_TO", path_.string());
    // The lines travel in one environment variable. The recorder splits it and skips blank lines,
    // so a raw string that begins with a line break can be passed as it is.
    config.env.emplace_back("SAY", std::move(say));
    auto started = ClaudeSession::start(std::move(config));
    // A failure is recorded without an ASSERT macro, because those return a value expression that
    // a constructor does not accept.
    if (!started.ok()) {
      ADD_FAILURE() << started.error().to_string();
      return;
    }
    started_.emplace(std::move(started).value());
    // The started session is held through a more general pointer. The cast gives access to the
    // calls of ClaudeSession, and a session of another type would give null, which ok() reports as
    // false.
    session_ = dynamic_cast<ClaudeSession*>(started_->session.get());
  }

  bool ok() const { return session_ != nullptr; }
  // Only valid after ok() has returned true, since the pointer is dereferenced unchecked. The same
  // holds for events(), which reads the optional.
  const ClaudeSession& session() const { return *session_; }
  tavik_provider::EventReceiver& events() { return started_->events; }

  // The recorded lines once there are at least `count` (the first is the child's own record).
  std::vector<std::string> lines(std::size_t count) {
    // The whole file is read again at each poll. The child opens it line-buffered, so a line shows
    // up soon after it arrives and not only when the child exits.
    std::vector<std::string> out;
    eventually(
        [&] {
          // Without this, each poll would add the same lines again, and two reads of one line
          // would pass for two lines.
          out.clear();
          std::ifstream in(path_);
          for (std::string line; std::getline(in, line);) out.push_back(line);
          return out.size() >= count;
        },
        20s);
    // Reports a timeout but still returns what was read, so callers must check the size before
    // they index.
    EXPECT_GE(out.size(), count);
    return out;
  }
  // The input lines from the `from`-th (0: the opening request) once `count` of them are there.
  std::vector<std::string> input(std::size_t from, std::size_t count) {
    // The extra one is the child's own record. For example, input(1, 800) waits for 802 lines:
    // that record, the opening request and 800 more.
    auto all = lines(1 + from + count);
    // After a timeout the file may be shorter than the start of the range, and the begin iterator
    // below would then lie past the end.
    if (all.size() < 1 + from) return {};
    // Returns everything from that point on, which can be more than `count` if further lines have
    // already arrived.
    return {all.begin() + 1 + static_cast<std::ptrdiff_t>(from), all.end()};
  }
  // Waits for the input line at this index. If none comes, the placeholder makes the caller's
  // comparison fail with readable text, where front() on an empty vector would be undefined.
  std::string next_input(std::size_t index) {
    auto got = input(index, 1);
    return got.empty() ? std::string("(nothing)") : got.front();
  }

 private:
  // Declared first and so destroyed last: the session goes away while the folder its child writes
  // to still exists.
  testing_support::TempHome home_;
  std::filesystem::path path_;
  std::optional<tavik_provider::Started> started_;
  // Borrowed from started_, which owns the session. It must not be used once started_ is gone.
  ClaudeSession* session_ = nullptr;
};

class ClaudeSessionTest : public ::testing::Test {
 protected:
  // The tests start this interpreter by its absolute path, so the check comes before each test
  // body.
  void SetUp() override { REQUIRE_PROGRAM("/usr/bin/python3"); }
};

// Compared as text and not as parsed JSON, so key order and spacing count too. It takes number 1
// of the session's request counter, which is why the ids in the tests below begin at 2.
const std::string initialize = R"({"type":"control_request","request_id":"init_1","request":{"subtype":"initialize","hooks":null}})";

TEST_F(ClaudeSessionTest, LauncherFirstThenTheArgumentsThenExtraArgs) {
  SessionConfig config;
  // The empty string is a real argument here. It has to arrive as its own element of argv, not
  // vanish on the way.
  config.extra_args = {"--setting-sources", ""};
  config.model = "opus";
  config.mcp_servers = {{"orbrand", "http://127.0.0.1:1/mcp", "tok-123", {}, {}, std::nullopt, std::nullopt}};
  // The configuration is moved away here, so the expected arguments further down are built from a
  // second, equal one.
  Recording r(std::move(config));
  ASSERT_TRUE(r.ok());
  const auto first = r.lines(2);
  // Stops the test before first[0] and first[1] are read from a vector that came back short.
  ASSERT_GE(first.size(), 2u);
  const auto record = nlohmann::ordered_json::parse(first[0]);
  std::vector<std::string> want = {"/opt/agents/claude"};
  // The expected arguments come from the same function for the same model and server, but without
  // the extra arguments. The comparison therefore checks the order (program, built arguments,
  // extras) and not what each built argument says.
  auto args = tavik_provider::claude::invocation([] {
                SessionConfig c;
                c.model = "opus";
                c.mcp_servers = {{"orbrand", "http://127.0.0.1:1/mcp", "tok-123", {}, {}, std::nullopt, std::nullopt}};
                return c;
              }())
                  .args;
  want.insert(want.end(), args.begin(), args.end());
  want.insert(want.end(), {"--setting-sources", ""});
  EXPECT_EQ(record["argv"].get<std::vector<std::string>>(), want);
  EXPECT_EQ(record["entrypoint"], tavik_provider::claude::entrypoint);
  // The token of the configured server reaches the child as an environment variable, which the
  // recorder writes down next to its arguments.
  EXPECT_EQ(record["token"], "tok-123");
  EXPECT_EQ(first[1], initialize) << "the opening request is the first line";
}

// Runs each call on one session and compares the exact line it writes. The steps depend on each
// other, since the control requests share one counter.
TEST_F(ClaudeSessionTest, UserMessagesAndControlRequests) {
  Recording r;
  ASSERT_TRUE(r.ok());
  const auto& s = r.session();
  using tavik_provider::events::Prompt;
  // The prompt names its text first, while the expected line puts both images ahead of the text
  // block.
  const Prompt pictures{"What is this?", {{"image/png", "iVBORw0K"}, {"image/jpeg", "/9j/4AAQ"}}};
  struct Step {
    std::string_view name;
    std::function<base::Result<void>()> act;
    std::string want;
  };
  const std::string pictures_line =
      R"({"type":"user","message":{"role":"user","content":[)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0K"}},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/4AAQ"}},)"
      R"({"type":"text","text":"What is this?"}]},"parent_tool_use_id":null,"session_id":""})";
  // Every kind of control request draws from the same counter: interrupt_2, mode_3, model_4, and
  // later mode_7. User messages take no number, so the three before the interrupt leave it at 2.
  // Moving, adding or removing a control request shifts the ids of all that follow.
  const Step steps[] = {
      {"two pictures, then the text", [&] { return s.send(pictures); }, pictures_line},
      {"steer writes what send writes", [&] { return s.steer(pictures); }, pictures_line},
      {"an empty text is still one block", [&] { return s.send(Prompt{}); },
       R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":""}]},"parent_tool_use_id":null,"session_id":""})"},
      {"interrupt", [&] { return s.interrupt(); },
       R"({"type":"control_request","request_id":"interrupt_2","request":{"subtype":"interrupt"}})"},
      {"mode", [&] { return s.set_permission_mode(PermissionMode::AcceptEdits); },
       R"({"type":"control_request","request_id":"mode_3","request":{"subtype":"set_permission_mode","mode":"acceptEdits"}})"},
      {"model", [&] { return s.set_model("claude-sonnet-5-5"); },
       R"({"type":"control_request","request_id":"model_4","request":{"subtype":"set_model","model":"claude-sonnet-5-5"}})"},
      {"an empty model is null", [&] { return s.set_model(""); },
       R"({"type":"control_request","request_id":"model_5","request":{"subtype":"set_model","model":null}})"},
      {"no model is null", [&] { return s.set_model(std::nullopt); },
       R"({"type":"control_request","request_id":"model_6","request":{"subtype":"set_model","model":null}})"},
      {"effort writes nothing", [&]() -> base::Result<void> {
         // This step proves silence by what comes next. Setting the effort and refreshing the
         // usage must write nothing, so the line of compact() has to be the very next one. A stray
         // line from either would sit at this index and fail the comparison.
         auto answer = s.set_effort("high");
         EXPECT_TRUE(answer.ok());
         // The call succeeds but holds false, so both parts are checked: ok() for the call and the
         // value for whether the effort was applied.
         EXPECT_FALSE(answer.ok() && *answer) << "the effort reaches Claude Code only at start";
         EXPECT_TRUE(s.refresh_usage().ok());
         return s.compact();
       },
       R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"/compact"}]},"parent_tool_use_id":null,"session_id":""})"},
      {"mode ask", [&] { return s.set_permission_mode(PermissionMode::Ask); },
       R"({"type":"control_request","request_id":"mode_7","request":{"subtype":"set_permission_mode","mode":"default"}})"},
      {"mode plan", [&] { return s.set_permission_mode(PermissionMode::Plan); },
       R"({"type":"control_request","request_id":"mode_8","request":{"subtype":"set_permission_mode","mode":"plan"}})"},
      {"mode full_access", [&] { return s.set_permission_mode(PermissionMode::FullAccess); },
       R"({"type":"control_request","request_id":"mode_9","request":{"subtype":"set_permission_mode","mode":"bypassPermissions"}})"},
  };
  EXPECT_EQ(r.next_input(0), initialize);
  // Index 0 was the opening request, checked just above.
  std::size_t index = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto done = step.act();
    // A step that failed would write no line, and the comparison after it would wait out its full
    // time, so the test stops here.
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    // The index moves by one for each step, which also checks that no step writes a second line:
    // it would turn up as the next step's line.
    EXPECT_EQ(r.next_input(index++), step.want);
  }
}

// Claude Code's requests, said by the child at its start.
const std::string requests = R"(
{"type":"control_request","request_id":"p-allow","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls","description":"List"},"permission_suggestions":[{"type":"addRules","rules":[{"toolName":"Bash"}],"behavior":"allow","destination":"session"}]}}
{"type":"control_request","request_id":"p-session","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"},"permission_suggestions":[{"type":"setMode","mode":"acceptEdits","destination":"session"}]}}
{"type":"control_request","request_id":"p-empty","request":{"subtype":"can_use_tool","tool_name":"Write","input":{"file_path":"a"},"permission_suggestions":[]}}
{"type":"control_request","request_id":"p-none","request":{"subtype":"can_use_tool","tool_name":"Write","input":{"file_path":"b"}}}
{"type":"control_request","request_id":"p-deny","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"rm -rf /"}}}
{"type":"control_request","request_id":"p-asked","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"date"}}}
{"type":"control_request","request_id":"q-two","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[{"question":"Colour?"},{"question":"Size?"}],"note":"kept"}}}
{"type":"control_request","request_id":"q-three","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[{"question":"A?"},{"question":"B?"},{"question":"C?"}]}}}
{"type":"control_request","request_id":"q-had","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"answers":{"old":"x"},"questions":[{"question":"Same?"},{"question":"Same?"}]}}}
{"type":"control_request","request_id":"q-yes","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[{"question":"Go?"}]}}}
{"type":"control_request","request_id":"q-no","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[{"question":"Go?"}]}}}
{"type":"control_request","request_id":"q-cancel","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[{"question":"Go?"}]}}}
{"type":"control_request","request_id":"q-array","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":["not","an","object"]}}
{"type":"control_request","request_id":"q-permission","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[]}}}
)";

// Builds the expected reply line around an id and a payload. Both are pasted in unescaped, so the
// payload must already be compact JSON with its keys in the order the session writes them.
std::string response(std::string_view id, std::string_view payload) {
  return R"({"type":"control_response","response":{"subtype":"success","request_id":")" + std::string(id) +
         R"(","response":)" + std::string(payload) + "}}";
}

// The child asks fourteen questions and permissions at its start, and the steps answer them one
// after another. A reply uses up its request, so later steps can test what happens to an id that
// is gone.
TEST_F(ClaudeSessionTest, AnswersToPermissionsAndQuestions) {
  Recording r({}, requests);
  ASSERT_TRUE(r.ok());
  const auto& s = r.session();
  // All fourteen must have been read before the first answer. An answer that came too early would
  // find no stored input and send an empty updatedInput, as the "ghost" step shows.
  ASSERT_TRUE(eventually([&] { return s.pending().size() == 14; }, 60s)) << s.pending().size();

  // The same reply stands for a question answered with no and for a cancelled one.
  const std::string dismissed = R"({"behavior":"deny","message":"The user dismissed the question without answering."})";
  struct Step {
    std::string_view name;
    std::function<base::Result<void>()> act;
    std::string want;  // empty: the step fails and writes nothing
  };
  // The order matters in two places. The second answer to q-two needs the first one before it. The
  // p-asked pair needs the failing question answer first: it removes the request though it writes
  // nothing, so the permission answer that follows finds no input and sends {}.
  const Step steps[] = {
      {"allow sends the input back", [&] { return s.respond_permission("p-allow", PermissionReply::Allow{}); },
       response("p-allow", R"({"behavior":"allow","updatedInput":{"command":"ls","description":"List"}})")},
      {"allow for the session adds the suggestions",
       [&] { return s.respond_permission("p-session", PermissionReply::AllowForSession{}); },
       response("p-session", R"({"behavior":"allow","updatedInput":{"command":"ls"},)"
                             R"("updatedPermissions":[{"type":"setMode","mode":"acceptEdits","destination":"session"}]})")},
      {"allow for the session without suggestions (empty)",
       [&] { return s.respond_permission("p-empty", PermissionReply::AllowForSession{}); },
       response("p-empty", R"({"behavior":"allow","updatedInput":{"file_path":"a"}})")},
      {"allow for the session without suggestions (absent)",
       [&] { return s.respond_permission("p-none", PermissionReply::AllowForSession{}); },
       response("p-none", R"({"behavior":"allow","updatedInput":{"file_path":"b"}})")},
      {"deny sends the message verbatim and no input",
       [&] { return s.respond_permission("p-deny", PermissionReply::Deny{"no \"thanks\"\n"}); },
       response("p-deny", R"({"behavior":"deny","message":"no \"thanks\"\n"})")},
      {"an id that is not pending still gets an answer",
       [&] { return s.respond_permission("ghost", PermissionReply::Allow{}); },
       response("ghost", R"({"behavior":"allow","updatedInput":{}})")},
      {"answers by question text; the extra answer dropped",
       [&] { return s.answer_question("q-two", QuestionAnswer::Answers{{"Blue", "Large", "extra"}}); },
       response("q-two", R"({"behavior":"allow","updatedInput":{"questions":[{"question":"Colour?"},)"
                         R"({"question":"Size?"}],"note":"kept","answers":{"Colour?":"Blue","Size?":"Large"}}})")},
      {"fewer answers than questions",
       [&] { return s.answer_question("q-three", QuestionAnswer::Answers{{"a", "b"}}); },
       response("q-three", R"({"behavior":"allow","updatedInput":{"questions":[{"question":"A?"},{"question":"B?"},)"
                           R"({"question":"C?"}],"answers":{"A?":"a","B?":"b"}}})")},
      {"answers replace those in the input, in their place; a repeated question keeps the later answer",
       [&] { return s.answer_question("q-had", QuestionAnswer::Answers{{"first", "second"}}); },
       response("q-had", R"({"behavior":"allow","updatedInput":{"answers":{"Same?":"second"},)"
                         R"("questions":[{"question":"Same?"},{"question":"Same?"}]}})")},
      {"confirmed yes", [&] { return s.answer_question("q-yes", QuestionAnswer::Confirmed{true}); },
       response("q-yes", R"({"behavior":"allow","updatedInput":{"questions":[{"question":"Go?"}]}})")},
      {"confirmed no", [&] { return s.answer_question("q-no", QuestionAnswer::Confirmed{false}); },
       response("q-no", dismissed)},
      {"cancelled", [&] { return s.answer_question("q-cancel", QuestionAnswer::Cancelled{}); },
       response("q-cancel", dismissed)},
      {"input that is not an object is left as it is",
       [&] { return s.answer_question("q-array", QuestionAnswer::Answers{{"x"}}); },
       response("q-array", R"({"behavior":"allow","updatedInput":["not","an","object"]})")},
      {"a second answer", [&] { return s.answer_question("q-two", QuestionAnswer::Answers{{"Red"}}); }, ""},
      {"a permission is not a question, and is gone after",
       [&] { return s.answer_question("p-asked", QuestionAnswer::Confirmed{true}); }, ""},
      {"so a permission answer then finds nothing",
       [&] { return s.respond_permission("p-asked", PermissionReply::Allow{}); },
       response("p-asked", R"({"behavior":"allow","updatedInput":{}})")},
      {"answering a question as a permission", [&] { return s.respond_permission("q-permission", PermissionReply::Allow{}); },
       response("q-permission", R"({"behavior":"allow","updatedInput":{}})")},
  };
  EXPECT_EQ(r.next_input(0), initialize);
  std::size_t index = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto done = step.act();
    // A failing step does not advance the index. If it had written a line after all, the next
    // successful step would read that line and fail.
    if (step.want.empty()) {
      EXPECT_FALSE(done.ok());
      continue;
    }
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    EXPECT_EQ(r.next_input(index++), step.want);
  }
  // Each of the fourteen requests was used up by some step, p-asked by the call that failed. The
  // "ghost" answer added nothing to the list.
  EXPECT_EQ(s.pending().size(), 0u);

  // A repeated answer to a question is an error that names its id, whereas a permission answer to
  // an unknown id is still sent.
  auto again = s.answer_question("q-yes", QuestionAnswer::Cancelled{});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "question q-yes is no longer pending");
  // Nothing went out for the failed answers: the next line is this one.
  ASSERT_TRUE(s.interrupt().ok());
  // Of the 17 steps, 15 wrote a line, so the index is now 16. The id is still interrupt_2, because
  // answers carry the id of the request they reply to and take no number from the counter.
  EXPECT_EQ(r.next_input(index), R"({"type":"control_request","request_id":"interrupt_2","request":{"subtype":"interrupt"}})");
}

// Eight threads send control requests through one session at once. Afterwards each recorded line
// must parse by itself and each id must occur once.
TEST_F(ClaudeSessionTest, ConcurrentControlRequestsGetDistinctIdsAndWholeLines) {
  Recording r;
  ASSERT_TRUE(r.ok());
  constexpr int threads = 8, each = 100;
  const std::string long_model(3000, 'm');  // longer than one atomic pipe write, were writes not locked
  // Atomic because all workers may add to it. The result is checked once on the main thread and
  // not inside the workers.
  std::atomic<int> failures = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < each; ++i)
        if (!r.session().set_model(long_model).ok()) ++failures;
    });
  // The workers hold references to locals of this test, so they must be finished before the count
  // is read and before any ASSERT can leave the function.
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures, 0);

  // Starts after the opening request and waits for 800 lines.
  const auto lines = r.input(1, threads * each);
  ASSERT_EQ(lines.size(), std::size_t{threads * each});
  std::set<std::string> ids;
  for (const auto& line : lines) {
    // The last argument turns exceptions off: broken JSON gives a discarded value, so the test can
    // show the start of the bad line.
    auto frame = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_FALSE(frame.is_discarded()) << "a broken line: " << line.substr(0, 80);
    EXPECT_EQ(frame["request"]["model"], long_model);
    // The set drops repeated ids, so two requests with the same number would leave it smaller than
    // 800.
    ids.insert(frame["request_id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), std::size_t{threads * each});
  // The counter stood at 1 after the opening request, so the ids must be model_2 to model_801.
  // Together with the size check this leaves no gap and no stranger. Their order in the file is
  // not checked, as threads may overtake each other.
  for (int n = 2; n <= threads * each + 1; ++n) EXPECT_TRUE(ids.count("model_" + std::to_string(n))) << n;
}

TEST_F(ClaudeSessionTest, WritingAfterShutdownFails) {
  Recording r;
  ASSERT_TRUE(r.ok());
  // Taken while the session is still running, so the test can later ask whether this very process
  // has been reaped.
  const pid_t pid = r.session().pid();
  r.session().shutdown();
  auto sent = r.session().send({"late", {}});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().to_string(), "the session is closed");
  // Answers pass through the same closed session, so they fail with the same text as messages do.
  EXPECT_EQ(r.session().respond_permission("x", PermissionReply::Allow{}).error().to_string(), "the session is closed");
  // Collects what is left of the event stream after the shutdown. The exit must be its last event.
  const auto rest = tavik_provider_test::all_events(r.events());
  ASSERT_FALSE(rest.empty());
  EXPECT_TRUE(std::holds_alternative<tavik_provider::events::ProviderEvent::Exited>(rest.back().variant()));
  EXPECT_TRUE(eventually([&] { return reaped(pid); }));
}

// The children of this process, from every thread's list.
std::set<pid_t> children() {
  // Linux lists children per thread, under the thread that started them. A child started by
  // another thread would be missed if only the current one were read. The set makes two snapshots
  // comparable whatever their order.
  std::set<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) out.insert(pid);
  }
  return out;
}

TEST_F(ClaudeSessionTest, StartFailures) {
  testing_support::TempHome home;
  {
    SCOPED_TRACE("a program that is not there");
    // The test process may already have children, so the check compares two snapshots and does not
    // expect an empty list.
    const auto before = children();
    SessionConfig config;
    config.program = home.path() / "no-such-claude";
    auto started = ClaudeSession::start(std::move(config));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().to_string(), "starting " + (home.path() / "no-such-claude").string() +
                                               ": No such file or directory");
    EXPECT_EQ(children(), before) << "no child is left";
  }
  {
    SCOPED_TRACE("no program and none on PATH or in the usual folders");
    // These two paths are absolute, so changing PATH and HOME does not hide them. With a real
    // program there, the failure this part expects could not happen.
    for (const char* system : {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"})
      if (std::filesystem::exists(system)) GTEST_SKIP() << system << " exists here";
    // Copied into a string at once, because setenv may invalidate the pointer that getenv
    // returned.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string user_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("PATH", home.path().c_str(), 1);
    ::setenv("HOME", home.path().c_str(), 1);
    auto started = ClaudeSession::start({});
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("HOME", user_home.c_str(), 1);
    // Checked only after both variables are restored. A failed ASSERT returns from the test, and
    // the tests that run later in this process would inherit the changed environment.
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().to_string(), "Claude Code CLI (`claude`) was not found on PATH");
  }
}

TEST_F(ClaudeSessionTest, AFailedOpeningRequestKillsTheChild) {
  testing_support::TempHome home;
  // A marker file: once it exists, the child has already closed its standard input.
  const auto closed = home.path() / "closed";
  // The child closes its input, says so, and would then linger.
  SessionConfig config;
  config.program = "/opt/agents/claude";
  // The marker's path comes straight after the script, so it is sys.argv[1]. The program and its
  // arguments follow it and are ignored.
  config.launcher = tavik_provider::CommandLine{
      "/usr/bin/python3",
      {"-c", "import os, sys, time\nos.close(0)\nopen(sys.argv[1], 'w').close()\ntime.sleep(60)", closed.string()}};
  // Stays at -1 unless the hook below gets a child. A failed start hands back no session to ask
  // for the pid.
  pid_t child = -1;
  // The second argument takes the place of the usual spawning, so the test can note the pid and
  // hold the start back. Returning only when the marker exists puts the opening request after the
  // close. Without the wait the request could still fit into the open pipe, and the start would
  // succeed.
  auto started = ClaudeSession::start(std::move(config), [&](tavik_provider::process::Spawn spawn) {
    auto spawned = tavik_provider::process::JsonlProcess::spawn(std::move(spawn));
    if (spawned.ok()) {
      child = spawned->process->pid();
      eventually([&] { return std::filesystem::exists(closed); }, 60s);
    }
    return spawned;
  });
  ASSERT_FALSE(started.ok());
  // The write to a pipe with no reader comes back as an ordinary error and does not end the test
  // process by SIGPIPE.
  EXPECT_EQ(started.error().to_string(), "Broken pipe");
  // Guards the check below against -1, which would mean that the child was never started.
  ASSERT_GT(child, 0);
  EXPECT_TRUE(eventually([&] { return reaped(child); })) << "the child was killed and reaped";
}

}  // namespace
