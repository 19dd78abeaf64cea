// The real Claude Code program (the pinned npm package's native binary) against a fake Anthropic
// Messages API on 127.0.0.1, in a temporary home with a cleared environment: nothing reaches the
// internet.

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/json_nlohmann.hpp"
#include "claude_helpers.hpp"
#include "process_helpers.hpp"
#include "tavik_mcp/server.hpp"
#include "tavik_provider/claude.hpp"
#include "testing/agent_environment.hpp"
#include "testing/fake_service.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using claude_test::describe;
using claude_test::optional_text;
using claude_test::ProviderEvent;
using tavik_provider::PermissionMode;
using tavik_provider::PermissionReply;
using tavik_provider::QuestionAnswer;
using tavik_provider::SessionConfig;
using tavik_provider::claude::ClaudeSession;
using tavik_provider_test::eventually;
using tavik_provider_test::reaped;
using Json = nlohmann::ordered_json;

// Events until one meets `done` (included), failing the test when none does in time.
template <class Done>
std::vector<ProviderEvent> events_until(tavik_provider::EventReceiver& events, Done done,
                                        std::chrono::milliseconds limit = 90s) {
  // On failure the caller still gets what was collected, which may be empty or end with some other
  // event.
  std::vector<ProviderEvent> out;
  // One deadline for the whole wait, not per event: a steady stream of other events can't extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The cast rounds down, so a rest below one millisecond counts as run out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !events.wait_for(left)) {
      ADD_FAILURE() << "the awaited event did not come; so far:\n" << ::testing::PrintToString(describe(out));
      return out;
    }
    // wait_for is also true for a closed channel, so an empty result here needs the is_closed
    // check. If neither holds, the loop waits again for the time left.
    auto event = events.try_receive();
    if (!event) {
      if (events.is_closed()) {
        ADD_FAILURE() << "the session ended first; so far:\n" << ::testing::PrintToString(describe(out));
        return out;
      }
      continue;
    }
    out.push_back(std::move(*event));
    // Stops right at the match. Later events stay in the channel for the next call, which is how
    // the tests step through a turn.
    if (done(out.back())) return out;
  }
}

template <class E>
bool is(const ProviderEvent& event) {
  return std::holds_alternative<E>(event.variant());
}

// Returns copies in event order, so the result may outlive the list it came from.
template <class E>
std::vector<E> all_of(const std::vector<ProviderEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events)
    if (auto* found = std::get_if<E>(&e.variant())) out.push_back(*found);
  return out;
}

// Points into `events`: the pointer is good while that vector lives and is not reassigned or
// grown. Null means that there is none, hence the ASSERT_NE before each use in the tests below.
template <class E>
const E* first_of(const std::vector<ProviderEvent>& events) {
  for (const auto& e : events)
    if (auto* found = std::get_if<E>(&e.variant())) return found;
  return nullptr;
}

// A gateway stand-in: one token, one tool "T", every call recorded with the caller's identity.
class Host final : public tavik_mcp::Handler {
 public:
  struct Call {
    std::string identity;
    std::string arguments;
  };
  // The text returned here is the identity that `call` later receives, so the test can prove which
  // token a call came in with.
  std::optional<std::string> authorize(std::string_view token) override {
    if (token == "tok-7f3a9") return "bot-7";
    return std::nullopt;
  }
  tavik_mcp::ServerInfo info() override { return {"orbrand", "1.0.0", "Use the tools."}; }
  std::vector<tavik_mcp::Tool> tools(std::string_view) override {
    // The literal is valid JSON, which is why the parse result is dereferenced unchecked.
    auto schema = base::json::Value::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");
    return {{"T", "Says hello back", *schema}};
  }
  // Records the call before it answers, so once the tool's result is seen the call is already in
  // calls(). The answer echoes the arguments: {"text":"hello"} gives `the host says hi to
  // {"text":"hello"}`.
  base::Result<tavik_mcp::Output> call(std::string_view identity, std::string_view, base::json::Value arguments) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::string(identity), arguments.dump()});
    return tavik_mcp::Output(tavik_mcp::Output::Text{"the host says hi to " + arguments.dump()});
  }
  // Copies under the lock, so a test can inspect the list while the server may still add to it.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// Reads up to end of file instead of asking for the size first, because files under /proc report
// size 0. A file that can't be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The child's command line with its NUL separators turned into blanks.
std::string command_line_of(pid_t pid) {
  // Boundaries between arguments are lost by this, which is fine for searching but not for
  // splitting the line again.
  std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

// Linux lists children per thread here, and the path names the process's main thread. A child
// started by another thread would be absent; the shell used as launcher below has just the one
// thread.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child; in >> child;) out.push_back(child);
  return out;
}

// The order within a test is fake(), config(), start(), then finish(). The temporary home ties
// them together: the child works in it, and the fake service records there what model_requests
// reads back.
class RealClaude : public ::testing::Test {
 protected:
  void SetUp() override {
    claude_ = REQUIRE_PEER(testing_support::peers::claude);
    REQUIRE_PROGRAM("/usr/bin/python3");
    // "work" is the child's working directory, as set in config().
    for (const char* folder : {"home", "config", "work", "tmp"}) std::filesystem::create_directories(home_.path() / folder);
  }

  // Starts the fake model with these rules; every request it gets is recorded.
  void fake(std::vector<std::string> args) {
    args.insert(args.end(), {"--record", (home_.path() / "requests.jsonl").string()});
    // Built here and not in SetUp, because each test passes its own rules.
    api_.emplace("anthropic_api", args);
    ASSERT_TRUE(api_->ok()) << api_->error();
  }

  // Needs fake() to have run, since it reads the service's address from api_. The result is a
  // starting point that tests may change before start().
  SessionConfig config(std::vector<std::string> extra_args = {}) const {
    SessionConfig c;
    c.program = claude_;
    c.cwd = home_.path() / "work";
    // Together with the env below, this keeps the developer's own variables out of the child.
    c.clear_env = true;
    c.env = testing_support::claude_environment(home_.path(), api_->url());
    c.extra_args = {"--setting-sources", ""};
    // Claude Code refuses its switch for skipping permission prompts to root (the engine never
    // passes it anyway).
    c.no_skip_permissions = ::geteuid() == 0;
    // A test's arguments come after the common ones. Assigning c.extra_args later instead replaces
    // both, so such a test must repeat what it still needs.
    c.extra_args.insert(c.extra_args.end(), extra_args.begin(), extra_args.end());
    return c;
  }

  struct Live {
    tavik_provider::Started started;
    // Gives access to the Claude-specific calls, such as pid() and pending(). The reference cast
    // throws if the session were of another type.
    const ClaudeSession& session() const { return dynamic_cast<const ClaudeSession&>(*started.session); }
    tavik_provider::EventReceiver& events() { return started.events; }
  };
  // Reports a failed start itself; the caller just has to stop on an empty result.
  std::optional<Live> start(SessionConfig c) {
    auto started = tavik_provider::start_session(tavik_provider::ProviderKind::Claude, std::move(c));
    if (!started.ok()) {
      ADD_FAILURE() << started.error().to_string();
      return std::nullopt;
    }
    return Live{std::move(started).value()};
  }

  // Ends the session and checks the child went.
  static void finish(Live& live) {
    // Read before the reset below, after which there is no session left to ask and live.session()
    // must not be used.
    const pid_t pid = live.session().pid();
    live.started.session.reset();
    // Takes the remaining events until the channel ends, before the check that the process has
    // been reaped.
    tavik_provider_test::all_events(live.events(), 30s);
    EXPECT_TRUE(eventually([&] { return reaped(pid); }, 60s));
  }

  // The bodies of the model requests the fake received.
  std::vector<Json> model_requests() const {
    // Reads the file anew on each call, covering all sessions of the test so far, so back() is the
    // latest request recorded.
    std::vector<Json> out;
    std::ifstream in(home_.path() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      // Parses without exceptions: a line that is not complete JSON, for instance one still being
      // written, yields a discarded value and is skipped.
      auto request = Json::parse(line, nullptr, false);
      if (!request.is_discarded() && request["path"] == "/v1/messages") out.push_back(request["body"]);
    }
    return out;
  }

  // Declared first and so destroyed last: the fake service, which writes its record into this
  // folder, goes before it.
  testing_support::TempHome home_;
  std::filesystem::path claude_;
  std::optional<testing_support::FakeService> api_;
};

const auto turn_ended = [](const ProviderEvent& e) { return is<ProviderEvent::TurnEnded>(e); };

// Every text the messages of a model request hold, in order.
std::vector<std::string> texts_of(const Json& body) {
  // The Messages API allows `content` to be a plain string or a list of blocks, and both forms
  // occur in requests. Blocks of other types, such as tool results, are passed over, and so is the
  // system prompt, which is not among the messages.
  std::vector<std::string> out;
  for (const auto& message : body["messages"]) {
    const auto& content = message["content"];
    if (content.is_string()) {
      out.push_back(content.get<std::string>());
      continue;
    }
    for (const auto& block : content)
      if (block.value("type", "") == "text") out.push_back(block.value("text", ""));
  }
  return out;
}

// Matches a part of a text, so whatever the program puts around the user's words does no harm.
bool holds(const std::vector<std::string>& texts, std::string_view want) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(want) != std::string::npos; });
}

TEST_F(RealClaude, OneMessageThenResume) {
  fake({});
  // Outlives the first session's block, where the events that hold the id are destroyed.
  std::string session_id;
  {
    auto live = start(config());
    ASSERT_TRUE(live);
    ASSERT_TRUE(live->session().send({"Say hi", {}}).ok());
    const auto events = events_until(live->events(), turn_ended);

    const auto* commands = first_of<ProviderEvent::Commands>(events);
    ASSERT_NE(commands, nullptr) << "init_1's answer lists the slash commands";
    EXPECT_TRUE(std::any_of(commands->commands.begin(), commands->commands.end(),
                            [](const auto& c) { return c.name == "compact"; }));
    const auto* models = first_of<ProviderEvent::Models>(events);
    ASSERT_NE(models, nullptr);
    ASSERT_GE(models->models.size(), 2u);
    // The list opens with an entry whose value is empty, standing for no explicit choice of model.
    EXPECT_EQ(models->models[0], (tavik_provider::events::ModelOption{"", "Default"}));

    const auto* started = first_of<ProviderEvent::SessionStarted>(events);
    ASSERT_NE(started, nullptr);
    EXPECT_FALSE(started->session_id.empty());
    session_id = started->session_id;
    // The streamed pieces joined together must equal the text of the complete message checked
    // next.
    std::string streamed;
    for (const auto& delta : all_of<ProviderEvent::TextDelta>(events)) streamed += delta.text;
    EXPECT_EQ(streamed, "Hello from the fake model.");
    const auto* message = first_of<ProviderEvent::Message>(events);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text, "Hello from the fake model.");
    // A parent would mark the message as coming from inside a tool use, such as a sub-agent's,
    // rather than from the main conversation.
    EXPECT_FALSE(message->parent_tool_use_id);
    EXPECT_FALSE(all_of<ProviderEvent::Usage>(events).empty());
    // events_until stopped on this event, so it is the last one.
    const auto& ended = std::get<ProviderEvent::TurnEnded>(events.back().variant());
    EXPECT_FALSE(ended.is_error) << optional_text(ended.error);
    EXPECT_TRUE(ended.cost_usd) << "the turn ends with a cost";
    EXPECT_TRUE(all_of<ProviderEvent::Warning>(events).empty());
    // The first process must be gone before the second session resumes its conversation.
    finish(*live);
  }

  // A second session resuming the first: the model is shown the first turn.
  auto c = config();
  c.resume = session_id;
  auto live = start(std::move(c));
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->session().send({"And again", {}}).ok());
  const auto events = events_until(live->events(), turn_ended);
  const auto* started = first_of<ProviderEvent::SessionStarted>(events);
  ASSERT_NE(started, nullptr);
  // Resuming without `fork` continues under the same id.
  EXPECT_EQ(started->session_id, session_id);
  const auto requests = model_requests();
  ASSERT_FALSE(requests.empty());
  // The API gets the conversation anew with each request, so finding the first turn's question and
  // answer here shows that the resumed program restored them. "And again" confirms that the
  // request belongs to the second session.
  const auto texts = texts_of(requests.back());
  EXPECT_TRUE(holds(texts, "Say hi")) << ::testing::PrintToString(texts);
  EXPECT_TRUE(holds(texts, "Hello from the fake model."));
  EXPECT_TRUE(holds(texts, "And again"));
  finish(*live);
}

// The engine's own configuration, with the gateway on the local MCP server; the child runs behind
// a launcher that stays its parent, so both command lines can be read while the tool runs.
TEST_F(RealClaude, GatewayToolThroughTheLocalMcpServer) {
  // Claude Code names an MCP tool mcp__{server}__{tool}, so this must match gateway.name and the
  // name that Host lists, and the --allowedTools entry below as well.
  fake({"--tool", "mcp__orbrand__T", "--tool-input", R"({"text":"hello"})"});
  auto host = std::make_shared<Host>();
  auto server = tavik_mcp::Server::start(0, host);
  ASSERT_TRUE(server.ok()) << server.error().to_string();

  auto c = config();
  // Replaces the common arguments from config(), so --setting-sources appears again. With the tool
  // in --allowedTools, no permission event is expected.
  c.extra_args = {"--strict-mcp-config", "--tools", "", "--setting-sources", "", "--allowedTools", "mcp__orbrand__T"};
  c.no_skip_permissions = true;
  c.permission_mode = PermissionMode::Ask;
  tavik_provider::McpServer gateway;
  gateway.name = "orbrand";
  // Known once the server has started, which is why the server comes before the configuration.
  gateway.url = server->endpoint();
  gateway.token = "tok-7f3a9";
  c.mcp_servers = {gateway};
  // "launcher" fills $0, and the real command line arrives as "$@". The commands after it keep the
  // shell from replacing itself with the program, so it stays the parent, waits, and passes on the
  // exit status: a child ending with 3 makes the shell end with 3.
  c.launcher = tavik_provider::CommandLine{"/bin/sh", {"-c", "\"$@\"; status=$?; exit $status", "launcher"}};

  auto live = start(std::move(c));
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->session().send({"Use the tool", {}}).ok());
  // Stops at the tool's result, before the turn ends, while both processes are still there to look
  // at.
  auto events = events_until(live->events(), [](const ProviderEvent& e) { return is<ProviderEvent::ToolResult>(e); });

  // Both processes run now: neither command line holds the token.
  const pid_t launcher = live->session().pid();
  const auto launched = children_of(launcher);
  // Fatal, because front() below needs an element.
  ASSERT_EQ(launched.size(), 1u) << "the launcher's one child is Claude Code";
  for (const pid_t pid : {launcher, launched.front()}) {
    const std::string line = command_line_of(pid);
    SCOPED_TRACE(line.substr(0, 200));
    EXPECT_NE(line.find("--mcp-config"), std::string::npos);
    // The placeholder must be there literally, unexpanded. The shell leaves it alone too, since it
    // arrives inside an argument and not in the script text.
    EXPECT_NE(line.find("Bearer ${TAVIK_MCP_TOKEN}"), std::string::npos);
    EXPECT_EQ(line.find("tok-7f3a9"), std::string::npos) << "the token is on a command line";
  }

  const auto* use = first_of<ProviderEvent::ToolUse>(events);
  ASSERT_NE(use, nullptr);
  EXPECT_EQ(use->name, "mcp__orbrand__T");
  EXPECT_EQ(use->input.dump(), R"({"text":"hello"})");
  const auto& result = std::get<ProviderEvent::ToolResult>(events.back().variant());
  // The id ties this result to the tool use seen earlier.
  EXPECT_EQ(result.tool_use_id, use->id);
  EXPECT_FALSE(result.is_error) << result.text;
  EXPECT_EQ(result.text, R"(the host says hi to {"text":"hello"})");
  EXPECT_TRUE(all_of<ProviderEvent::Permission>(events).empty()) << "the gateway's tool is allowed outright";

  const auto calls = host->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].identity, "bot-7") << "the call runs under the token's identity";
  EXPECT_EQ(calls[0].arguments, R"({"text":"hello"})");
  // Lets the turn run to its end before the session is closed; these events are not examined.
  events_until(live->events(), turn_ended);
  finish(*live);
}

TEST_F(RealClaude, DeniedPermission) {
  fake({"--tool", "Bash", "--tool-input", R"({"command":"touch x","description":"Create x"})"});
  auto live = start(config({"--tools", "Bash"}));
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->session().send({"Make x", {}}).ok());
  auto events = events_until(live->events(), [](const ProviderEvent& e) { return is<ProviderEvent::Permission>(e); });
  // A copy, not a reference, because `events` is assigned anew further down while the request is
  // still needed.
  const auto request = std::get<ProviderEvent::Permission>(events.back().variant()).request;
  EXPECT_EQ(request.tool_name, "Bash");
  EXPECT_EQ(request.input.dump(), R"({"command":"touch x","description":"Create x"})");
  EXPECT_TRUE(request.permission_suggestions.is_array()) << request.permission_suggestions.dump();
  // The request stays in the pending table until it is answered; the same lookup right after the
  // reply must find nothing.
  EXPECT_TRUE(live->session().pending().find(request.request_id));

  ASSERT_TRUE(live->session().respond_permission(request.request_id, PermissionReply::Deny{"no"}).ok());
  EXPECT_FALSE(live->session().pending().find(request.request_id));
  events = events_until(live->events(), turn_ended);
  const auto* result = first_of<ProviderEvent::ToolResult>(events);
  ASSERT_NE(result, nullptr);
  // A missing id becomes "?", so the comparison fails with a readable message.
  EXPECT_EQ(result->tool_use_id, request.tool_use_id.value_or("?"));
  EXPECT_TRUE(result->is_error);
  // The reason given with the denial is what the model gets to read as the tool's result.
  EXPECT_EQ(result->text, "no");
  // The command would have created the file in the child's working directory, so its absence shows
  // that nothing ran.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "work" / "x"));
  finish(*live);
}

TEST_F(RealClaude, Question) {
  fake({"--tool", "AskUserQuestion", "--tool-input",
        R"({"questions":[{"question":"Which colour?","header":"Colour","multiSelect":false,)"
        R"("options":[{"label":"Blue","description":"Calm"},{"label":"Red","description":"Loud"}]}]})"});
  auto live = start(config({"--tools", "AskUserQuestion"}));
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->session().send({"Ask me", {}}).ok());
  auto events = events_until(live->events(), [](const ProviderEvent& e) { return is<ProviderEvent::Question>(e); });
  // The question must arrive as its own kind of event, not as a request to permit the tool as
  // well.
  EXPECT_TRUE(all_of<ProviderEvent::Permission>(events).empty());
  const auto request = std::get<ProviderEvent::Question>(events.back().variant()).request;
  ASSERT_EQ(request.questions.size(), 1u);
  EXPECT_EQ(request.questions[0].question, "Which colour?");
  EXPECT_EQ(request.questions[0].options.size(), 2u);
  const auto pending = live->session().pending().find(request.request_id);
  ASSERT_TRUE(pending) << "the question waits in the pending table";
  EXPECT_EQ(std::get<tavik_agent_types::QuestionRequest>(*pending), request);

  // One entry for the one question, given by the option's label.
  ASSERT_TRUE(live->session().answer_question(request.request_id, QuestionAnswer::Answers{{"Blue"}}).ok());
  events = events_until(live->events(), turn_ended);
  const auto* result = first_of<ProviderEvent::ToolResult>(events);
  ASSERT_NE(result, nullptr);
  EXPECT_FALSE(result->is_error);
  // The result pairs the question's text with the chosen label, which is how the model learns the
  // answer.
  EXPECT_NE(result->text.find(R"("Which colour?"="Blue")"), std::string::npos) << result->text;
  finish(*live);
}

TEST_F(RealClaude, InterruptModelAndMode) {
  fake({"--hold-on", "HOLD"});
  auto live = start(config());
  ASSERT_TRUE(live);
  const auto& session = live->session();
  ASSERT_TRUE(session.send({"HOLD on a moment", {}}).ok());
  // Waiting for the first piece of text makes sure that the turn is under way when the interrupt
  // is sent.
  auto events = events_until(live->events(), [](const ProviderEvent& e) { return is<ProviderEvent::TextDelta>(e); });
  ASSERT_TRUE(session.interrupt().ok());
  auto rest = events_until(live->events(), turn_ended);
  // `events` gathers the whole session up to the probe, so the count of warnings below also covers
  // those that came during the first turn.
  events.insert(events.end(), rest.begin(), rest.end());
  EXPECT_TRUE(std::get<ProviderEvent::TurnEnded>(events.back().variant()).is_error) << "an interrupted turn";

  ASSERT_TRUE(session.set_model("sonnet").ok());
  ASSERT_TRUE(session.set_permission_mode(PermissionMode::Plan).ok());
  // Claude Code answers in order: once this unknown request's refusal is in, the two above are
  // answered too, and neither refusal may be among the events.
  ASSERT_TRUE(session.send_control(*base::json::Value::parse(R"({"subtype":"no_such_request"})"), "probe").ok());
  rest = events_until(live->events(), [](const ProviderEvent& e) { return is<ProviderEvent::Warning>(e); });
  events.insert(events.end(), rest.begin(), rest.end());
  const auto warnings = all_of<ProviderEvent::Warning>(events);
  // Exactly one warning, the probe's own: a refused model or mode change would add another.
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(describe(events));
  EXPECT_NE(warnings[0].text.find("no_such_request"), std::string::npos) << warnings[0].text;

  // The session still works, on the new model.
  ASSERT_TRUE(session.send({"Say hi", {}}).ok());
  events_until(live->events(), turn_ended);
  const auto requests = model_requests();
  ASSERT_FALSE(requests.empty());
  // A search, not an equality, since "sonnet" is an alias and the request carries the full model
  // name.
  EXPECT_NE(requests.back()["model"].get<std::string>().find("sonnet"), std::string::npos) << requests.back()["model"];
  finish(*live);
}

}  // namespace
