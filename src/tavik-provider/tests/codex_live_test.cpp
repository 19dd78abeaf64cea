// The session against the real `codex app-server` (the pinned native program), which talks to a
// fake Responses API on 127.0.0.1 and never to the internet: its home folders are temporary, its
// model provider is the fake, the services it would reach on its own are switched off or pointed
// at a closed local port, and a proxy that does not exist catches anything else.
//
// A small launcher between the session and Codex records every line the session writes, so the
// frames can be checked as they went over the pipe.

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json_nlohmann.hpp"
#include "base/uuid.hpp"
#include "codex_support.hpp"
#include "process_helpers.hpp"
#include "tavik_mcp/server.hpp"
#include "testing/fake_service.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

using namespace codex_test;
using namespace std::chrono_literals;
using tavik_provider::PermissionMode;
using tavik_provider::PermissionReply;
using tavik_provider::SessionConfig;
namespace fs = std::filesystem;

// Each line is written unbuffered to the record before it is passed on, so a frame shows up there
// even when the child has already gone. The end of the session's input closes the child's input in
// turn, and the launcher exits with the child's status. Only standard input is piped: the child
// inherits standard output, so its answers reach the session without passing through this script.
constexpr std::string_view recording_launcher = R"PY(#!/usr/bin/python3
import subprocess, sys
record = sys.argv[1]
child = subprocess.Popen(sys.argv[2:], stdin=subprocess.PIPE)
with open(record, 'ab', buffering=0) as out:
    for line in sys.stdin.buffer:
        out.write(line)
        try:
            child.stdin.write(line)
            child.stdin.flush()
        except BrokenPipeError:
            break
try:
    child.stdin.close()
except BrokenPipeError:
    pass
sys.exit(child.wait())
)PY";

// The test host behind the local MCP server: one token, one tool, and what Codex asked of it.
class RecordingHost : public tavik_mcp::Handler {
 public:
  // Notes the token before judging it, so refused ones are recorded too. The identity returned
  // here, "bot-7", is what the server is expected to hand to tools(), which lets a test follow one
  // token through both steps.
  std::optional<std::string> authorize(std::string_view token) override {
    std::lock_guard lock(mutex_);
    tokens_.emplace_back(token);
    if (token == "gateway-secret") return "bot-7";
    return std::nullopt;
  }
  tavik_mcp::ServerInfo info() override { return {"orbrand", "1.0.0", "Use the tools."}; }
  // Records who asked, then offers a single tool. A non-empty listed_for() is therefore the sign
  // that a client got past authorize() and as far as listing tools.
  std::vector<tavik_mcp::Tool> tools(std::string_view identity) override {
    std::lock_guard lock(mutex_);
    listed_for_.emplace_back(identity);
    return {{"note", "Writes a note", json(R"({"type":"object","properties":{"text":{"type":"string"}}})")}};
  }
  base::Result<tavik_mcp::Output> call(std::string_view, std::string_view, base::json::Value) override {
    return tavik_mcp::Output(tavik_mcp::Output::Text{"noted"});
  }
  // Returns a copy made under the lock, so the caller can loop over it while requests may still be
  // adding entries. The same goes for listed_for().
  std::vector<std::string> tokens() {
    std::lock_guard lock(mutex_);
    return tokens_;
  }
  std::vector<std::string> listed_for() {
    std::lock_guard lock(mutex_);
    return listed_for_;
  }

 private:
  // Guards both lists: the test polls them while the session and the server are still running.
  std::mutex mutex_;
  std::vector<std::string> tokens_;
  std::vector<std::string> listed_for_;
};

// Gives each test its own home folder, launcher and fake model. A test takes a config(), starts a
// session, waits with events_until(), calls end() and only then reads frames(), because the record
// is still growing while the session lives.
class LiveCodex : public ::testing::Test {
 protected:
  void SetUp() override {
    // The launcher script names this interpreter by its full path in its first line.
    REQUIRE_PROGRAM("/usr/bin/python3");
    REQUIRE_PROGRAM("/usr/bin/bwrap");
    codex_ = REQUIRE_PEER(codex_native);
    ::setenv("TZ", "UTC", 1);
    codex_home_ = home_.path() / "codex-home";
    work_ = home_.path() / "work";
    fs::create_directories(codex_home_);
    fs::create_directories(work_);
    launcher_ = home_.path() / "record-stdin";
    // The stream is a temporary, closed at the end of this statement. The script is thus complete
    // on disk, and no longer open for writing, before anything tries to run it.
    std::ofstream(launcher_) << recording_launcher;
    ::chmod(launcher_.c_str(), 0755);
    model_ = std::make_unique<testing_support::FakeService>(
        "responses_api", std::vector<std::string>{"--record", (home_.path() / "model-requests.jsonl").string()});
    // A fatal failure in SetUp keeps the test body from running, so no session starts against a
    // model that is not there.
    ASSERT_TRUE(model_->ok()) << model_->error();
  }

  // The launcher appends to its record, so two sessions in one test need different file names or
  // their frames would run together. ResumeAThreadAndFallBackFromAnUnknownOne uses three for this
  // reason.
  SessionConfig config(const std::string& frames_file = "frames.jsonl") const {
    SessionConfig config;
    config.program = codex_;
    config.cwd = work_;
    config.permission_mode = PermissionMode::Ask;
    config.launcher = tavik_provider::CommandLine{launcher_, {(home_.path() / frames_file).string()}};
    keep_offline(config, home_.path(), codex_home_, model_->url());
    return config;
  }

  // Parses one JSON value from each recorded line, in the order they were written. A file that
  // does not exist gives an empty list, not an error.
  std::vector<base::json::Value> frames(const std::string& file = "frames.jsonl") const {
    std::ifstream in(home_.path() / file);
    std::vector<base::json::Value> out;
    for (std::string line; std::getline(in, line);) out.push_back(json(line));
    return out;
  }

  // Shortens frames to a form that is easy to compare: a request becomes "2 thread/start", a
  // notification just "initialized", and an answer to Codex's request 0 becomes "0 (reply)". Ids
  // are dumped as JSON, so a string id would keep its quotes.
  static std::vector<std::string> ids_and_methods(const std::vector<base::json::Value>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) {
      const auto& raw = base::json::raw(f);
      std::string text = raw.contains("id") ? raw["id"].dump() + " " : std::string();
      text += raw.contains("method") ? raw["method"].get<std::string>() : "(reply)";
      out.push_back(text);
    }
    return out;
  }

  // Events until one the predicate accepts (included); the test fails when the session ends or
  // the time runs out first.
  static std::vector<ProviderEvent> events_until(tavik_provider::EventReceiver& events,
                                                 const std::function<bool(const ProviderEvent&)>& last,
                                                 std::chrono::milliseconds limit = 60s) {
    std::vector<ProviderEvent> out;
    // One deadline covers the whole wait. A steady trickle of events does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !events.wait_for(left)) {
        ADD_FAILURE() << "timed out; events so far:\n" << testing::PrintToString(describe(out));
        // The failures here are not fatal and the list may be empty, so callers check it before
        // they look at back().
        return out;
      }
      // Nothing to receive after a successful wait means that the stream has ended.
      auto event = events.try_receive();
      if (!event) {
        ADD_FAILURE() << "the session ended; events so far:\n" << testing::PrintToString(describe(out));
        return out;
      }
      out.push_back(std::move(*event));
      // Asked before the check for Exited, so a predicate that waits for Exited itself gets its
      // event without a failure.
      if (last(out.back())) return out;
      if (std::holds_alternative<ProviderEvent::Exited>(out.back().variant())) {
        ADD_FAILURE() << "the session ended; events so far:\n" << testing::PrintToString(describe(out));
        return out;
      }
    }
  }

  template <class E>
  static bool is(const ProviderEvent& e) {
    // Has the shape of the predicate events_until() takes, so is<ProviderEvent::TurnEnded> can be
    // passed as it stands.
    return std::holds_alternative<E>(e.variant());
  }

  // The kinds of event, in order, leaving out those a turn may or may not bring.
  static std::vector<std::string> kinds(const std::vector<ProviderEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      const std::string text = describe(e);
      // The first word of the description is the kind: "SessionStarted th-9 model=m" gives
      // "SessionStarted".
      std::string kind = text.substr(0, text.find(' '));
      if (kind == "Warning" || kind == "Models") continue;
      // Runs of one kind count once, since a text may arrive in any number of pieces. Skipped
      // kinds do not break a run: TextDelta, Warning, TextDelta, Message gives TextDelta, Message.
      if (out.empty() || out.back() != kind) out.push_back(kind);
    }
    return out;
  }

  // Shuts the session down and waits for its last event.
  static void end(tavik_provider::Started& started) {
    // The session has to go first: it is what makes the event stream come to its end, which the
    // next line waits for.
    started.session.reset();
    tavik_provider_test::all_events(started.events, 30s);
  }

  void expect_schema_valid(const std::vector<base::json::Value>& written) {
    // Without Python's jsonschema module the check is passed over, and the test goes on with its
    // other expectations.
    if (testing_support::python("import jsonschema").exit_code != 0) return;
    std::string error;
    const auto folder = schema_folder(codex_, error);
    ASSERT_TRUE(folder) << error;
    std::vector<SchemaCheck> checks;
    for (const auto& f : written) {
      const auto& raw = base::json::raw(f);
      // The order of the questions matters. A frame without a method is an answer whatever else it
      // holds; with a method, the id separates a request from a notification. So
      // {"id":1,"method":"initialize"} is checked as a ClientRequest and {"method":"initialized"}
      // as a ClientNotification.
      const std::string schema = !raw.contains("method") ? "JSONRPCResponse.json"
                                 : raw.contains("id")     ? "ClientRequest.json"
                                                          : "ClientNotification.json";
      checks.push_back({schema, f.dump(), "written"});
    }
    EXPECT_EQ(schema_failures(*folder, checks), std::vector<std::string>{});
  }

  // Declared first and so destroyed last: the fake service, which records into this folder, is
  // gone before the folder is.
  testing_support::TempHome home_;
  fs::path codex_;
  fs::path codex_home_;
  fs::path work_;
  fs::path launcher_;
  std::unique_ptr<testing_support::FakeService> model_;
};

TEST_F(LiveCodex, StartAndOneMessage) {
  auto started = tavik_provider::start_session(tavik_provider::ProviderKind::Codex, config());
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  const auto opening = events_until(started->events, is<ProviderEvent::SessionStarted>);
  ASSERT_TRUE(!opening.empty() && is<ProviderEvent::SessionStarted>(opening.back()));
  const auto& session_started = std::get<ProviderEvent::SessionStarted>(opening.back().variant());
  EXPECT_FALSE(session_started.session_id.empty());
  EXPECT_EQ(session_started.model, "fake-model");

  ASSERT_TRUE(started->session->send({"Say hello", {}}).ok());
  const auto turn = events_until(started->events, is<ProviderEvent::TurnEnded>);
  // An exact list: a kind that is missing, extra or out of order fails, apart from the ones
  // kinds() leaves out.
  EXPECT_EQ(kinds(turn), (std::vector<std::string>{"TextDelta", "Message", "Usage", "TurnEnded"}));
  std::vector<std::string> described = describe(turn);
  // The text is checked on the finished Message, because where the deltas are cut is not fixed.
  EXPECT_NE(std::find(described.begin(), described.end(), R"(Message "Hello from the fake model.")"), described.end());
  for (const auto& e : turn) {
    if (const auto* usage = std::get_if<ProviderEvent::Usage>(&e.variant())) {
      EXPECT_EQ(usage->input_tokens, 12u);
      EXPECT_EQ(usage->output_tokens, 5u);
      EXPECT_EQ(usage->cache_read_tokens, 2u);
      // The context is input plus output, 12 + 5 = 17. The 2 cached tokens are not added again.
      EXPECT_EQ(usage->context_tokens, 17u);
      EXPECT_TRUE(usage->context_window.has_value());
    }
    if (const auto* ended = std::get_if<ProviderEvent::TurnEnded>(&e.variant())) {
      EXPECT_FALSE(ended->is_error) << ended->error.value_or("");
    }
  }
  end(*started);

  const auto written = frames();
  // "initialized" is a notification and uses up no id, so the thread request is 2. The model list
  // takes 3 and the first turn 4.
  EXPECT_EQ(ids_and_methods(written),
            (std::vector<std::string>{"1 initialize", "initialized", "2 thread/start", "3 model/list", "4 turn/start"}));
  expect_schema_valid(written);
}

TEST_F(LiveCodex, AMessageSentBeforeTheThreadExistsFollowsSessionStarted) {
  auto started = tavik_provider::start_session(tavik_provider::ProviderKind::Codex, config());
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  // Sent without waiting for SessionStarted. The frames must still come out in the same order as
  // in StartAndOneMessage, with the turn after the thread request and not ahead of it.
  ASSERT_TRUE(started->session->send({"Say hello", {}}).ok());
  const auto events = events_until(started->events, is<ProviderEvent::TurnEnded>);
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"SessionStarted", "TextDelta", "Message", "Usage", "TurnEnded"}));
  end(*started);
  EXPECT_EQ(ids_and_methods(frames()),
            (std::vector<std::string>{"1 initialize", "initialized", "2 thread/start", "3 model/list", "4 turn/start"}));
}

TEST_F(LiveCodex, ResumeAThreadAndFallBackFromAnUnknownOne) {
  std::string thread_id;
  {
    auto first = tavik_provider::start_session(tavik_provider::ProviderKind::Codex, config("first.jsonl"));
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    const auto opening = events_until(first->events, is<ProviderEvent::SessionStarted>);
    ASSERT_TRUE(!opening.empty() && is<ProviderEvent::SessionStarted>(opening.back()));
    // A copy, because the events end with this block while the id is needed for the second
    // session.
    thread_id = std::get<ProviderEvent::SessionStarted>(opening.back().variant()).session_id;
    ASSERT_TRUE(first->session->send({"Say hello", {}}).ok());
    // The thread has a finished turn behind it by the time it is resumed.
    events_until(first->events, is<ProviderEvent::TurnEnded>);
    end(*first);
  }

  auto resumed_config = config("resumed.jsonl");
  resumed_config.resume = thread_id;
  auto resumed = tavik_provider::start_session(tavik_provider::ProviderKind::Codex, std::move(resumed_config));
  ASSERT_TRUE(resumed.ok()) << resumed.error().to_string();
  const auto again = events_until(resumed->events, is<ProviderEvent::SessionStarted>);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(describe(again.back()), "SessionStarted " + thread_id + " model=fake-model");
  // Falling back to a new thread would bring a Warning, so its absence, with the unchanged thread
  // id, shows a real resume.
  for (const auto& e : again) EXPECT_FALSE(is<ProviderEvent::Warning>(e)) << describe(e);
  end(*resumed);
  const auto resume_frames = frames("resumed.jsonl");
  ASSERT_GE(resume_frames.size(), 3u);
  // Index 2 follows "initialize" and "initialized". The whole text is compared, member order
  // included, and the folder goes through the JSON writer so that it is escaped just as in the
  // frame.
  EXPECT_EQ(base::json::raw(resume_frames[2]).dump(),
            R"({"id":2,"method":"thread/resume","params":{"cwd":)" + base::json::Value(work_.string()).dump() +
                R"(,"approvalPolicy":"untrusted","sandbox":"read-only","threadId":")" + thread_id +
                R"(","excludeTurns":true}})");

  auto unknown_config = config("unknown.jsonl");
  // A newly made id is well formed but belongs to no thread, so the resume fails because the
  // thread is unknown and not because the id cannot be read.
  unknown_config.resume = base::Uuid::v7().to_string();
  auto fresh = tavik_provider::start_session(tavik_provider::ProviderKind::Codex, std::move(unknown_config));
  ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
  const auto fallback = events_until(fresh->events, is<ProviderEvent::SessionStarted>);
  std::vector<std::string> warnings;
  for (const auto& e : fallback)
    if (const auto* w = std::get_if<ProviderEvent::Warning>(&e.variant())) warnings.push_back(w->text);
  ASSERT_EQ(warnings.size(), 1u);
  // The words between the brackets are Codex's own reason and may change with it, so just the text
  // around them is fixed.
  EXPECT_TRUE(warnings[0].starts_with("Could not resume the Codex session (")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("); started a new one.")) << warnings[0];
  ASSERT_FALSE(fallback.empty());
  const auto& fresh_thread = std::get<ProviderEvent::SessionStarted>(fallback.back().variant()).session_id;
  EXPECT_NE(fresh_thread, thread_id);
  end(*fresh);
  // The fallback thread/start has id 4, since model/list took 3 before the refusal of request 2
  // was handled.
  EXPECT_EQ(ids_and_methods(frames("unknown.jsonl")),
            (std::vector<std::string>{"1 initialize", "initialized", "2 thread/resume", "3 model/list", "4 thread/start"}));
}

TEST_F(LiveCodex, TheGatewayEntryReachesTheLocalMcpServer) {
  auto host = std::make_shared<RecordingHost>();
  // Port 0 lets the system pick a free one; endpoint() then tells which address to configure.
  auto server = tavik_mcp::Server::start(0, host);
  ASSERT_TRUE(server.ok()) << server.error().to_string();
  auto with_gateway = config();
  tavik_provider::McpServer gateway;
  gateway.name = "orbrand";
  gateway.url = server->endpoint();
  gateway.token = "gateway-secret";
  with_gateway.mcp_servers = {gateway};

  auto started = tavik_provider::start_session(tavik_provider::ProviderKind::Codex, std::move(with_gateway));
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  events_until(started->events, is<ProviderEvent::SessionStarted>);
  // The tools may be listed after SessionStarted, so this polls instead of checking once.
  EXPECT_TRUE(tavik_provider_test::eventually([&] { return !host->listed_for().empty(); }, 30s))
      << "Codex never listed the tools";
  end(*started);

  const auto tokens = host->tokens();
  ASSERT_FALSE(tokens.empty());
  // Holds for every recorded request, not just the last: one attempt without the configured token
  // would show up here.
  for (const auto& token : tokens) EXPECT_EQ(token, "gateway-secret");
  for (const auto& identity : host->listed_for()) EXPECT_EQ(identity, "bot-7");
}

TEST_F(LiveCodex, AskModeDeniedShellCommandDoesNotRun) {
  auto started = tavik_provider::start_session(tavik_provider::ProviderKind::Codex, config());
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  // The fake model is expected to turn this message into a shell command, which Ask mode must put
  // to the user before it runs.
  ASSERT_TRUE(started->session->send({"run: touch approved.txt", {}}).ok());
  const auto asked = events_until(started->events, is<ProviderEvent::Permission>);
  ASSERT_FALSE(asked.empty());
  ASSERT_TRUE(is<ProviderEvent::Permission>(asked.back()));
  const auto& request = std::get<ProviderEvent::Permission>(asked.back().variant()).request;
  EXPECT_EQ(request.tool_name, "Bash");
  const auto& input = base::json::raw(request.input);
  ASSERT_TRUE(input.contains("command") && input["command"].is_string()) << request.input.dump();
  // Looks for the command inside the text, as Codex may wrap it in a shell call such as /bin/bash
  // -lc '...'.
  EXPECT_NE(input["command"].get<std::string>().find("touch approved.txt"), std::string::npos) << request.input.dump();

  ASSERT_TRUE(started->session->respond_permission(request.request_id, PermissionReply::Deny{"not now"}).ok());
  const auto rest = events_until(started->events, is<ProviderEvent::TurnEnded>);
  bool declined = false;
  for (const auto& e : rest)
    if (const auto* result = std::get_if<ProviderEvent::ToolResult>(&e.variant()))
      declined = declined || (result->tool_use_id == request.tool_use_id && result->is_error);
  EXPECT_TRUE(declined) << testing::PrintToString(describe(rest));
  // A refusal ends the command, not the turn, which still finishes without an error.
  EXPECT_FALSE(std::get<ProviderEvent::TurnEnded>(rest.back().variant()).is_error);
  end(*started);

  EXPECT_FALSE(fs::exists(work_ / "approved.txt"));
  // The key is "codex-" and Codex's own id, a number here.
  const std::string codex_id = request.request_id.substr(std::string("codex-").size());
  const auto written = frames();
  bool replied = false;
  // For the key "codex-0" the id is 0 and the expected frame is
  // {"id":0,"result":{"decision":"decline"}}. The id goes in without quotes, so Codex gets back
  // the same JSON type it sent.
  for (const auto& f : written)
    replied = replied || f.dump() == R"({"id":)" + codex_id + R"(,"result":{"decision":"decline"}})";
  EXPECT_TRUE(replied) << testing::PrintToString(ids_and_methods(written));
  expect_schema_valid(written);
}

}  // namespace
