// Starting Codex: the command line with the MCP servers as configuration overrides (checked
// back with /usr/bin/python3's tomllib), the environment, the program lookup, and the session
// driving a small scripted app server end to end.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json_nlohmann.hpp"
#include "codex_support.hpp"
#include "process_helpers.hpp"
#include "tavik_provider/dialects.hpp"
#include "testing/support.hpp"

namespace {

using namespace codex_test;
using tavik_provider::CommandLine;
using tavik_provider::McpServer;
using tavik_provider::Pairs;
using tavik_provider::PermissionMode;
using tavik_provider::PermissionReply;
using tavik_provider::SessionConfig;
namespace codex = tavik_provider::codex;
namespace fs = std::filesystem;

// Only the fields of a server reached by URL are set; the command stays as it was. An empty token
// counts as no token, and only then do the headers reach the command line.
McpServer http_server(std::string name, std::string url, std::string token, Pairs headers = {}) {
  McpServer server;
  server.name = std::move(name);
  server.url = std::move(url);
  server.token = std::move(token);
  server.headers = std::move(headers);
  return server;
}

// The counterpart for a server run as a child process: it has a command and an environment, and
// neither URL nor token.
McpServer stdio_server(std::string name, CommandLine command, Pairs env = {}) {
  McpServer server;
  server.name = std::move(name);
  server.command = std::move(command);
  server.env = std::move(env);
  return server;
}

TEST(CodexStart, CommandLineAndEnvironment) {
  struct Case {
    std::string_view name;
    std::vector<McpServer> servers;
    std::vector<std::string> args;  // after "app-server" and the configuration's own arguments
    Pairs env;                      // after the configuration's env
  };
  // Each setting is a "-c" followed by key=value. A token's value goes into the environment and
  // only the variable's name onto the command line. The variables are numbered by token, not by
  // server: in the last row the stdio server between a and b takes no number, so b gets
  // TAVIK_MCP_TOKEN_2 and c gets TAVIK_MCP_TOKEN_3.
  const Case cases[] = {
      {"no servers", {}, {}, {}},
      {"the engine's gateway entry: four arguments, one variable",
       {http_server("orbrand", "http://127.0.0.1:4100/mcp", "tok-1")},
       {"-c", R"(mcp_servers.orbrand.url="http://127.0.0.1:4100/mcp")", "-c",
        R"(mcp_servers.orbrand.bearer_token_env_var="TAVIK_MCP_TOKEN")"},
       {{"TAVIK_MCP_TOKEN", "tok-1"}}},
      {"a token drops the headers",
       {http_server("gw", "http://h/mcp", "t", {{"X-Key", "1"}})},
       {"-c", R"(mcp_servers.gw.url="http://h/mcp")", "-c", R"(mcp_servers.gw.bearer_token_env_var="TAVIK_MCP_TOKEN")"},
       {{"TAVIK_MCP_TOKEN", "t"}}},
      {"headers without a token",
       {http_server("docs", "http://h/mcp", "", {{"X-Key", "a\"b"}, {"Accept Language", "nb"}})},
       {"-c", R"(mcp_servers.docs.url="http://h/mcp")", "-c",
        R"(mcp_servers.docs.http_headers={X-Key = "a\"b", "Accept Language" = "nb"})"},
       {}},
      {"neither token nor headers", {http_server("open", "http://h/mcp", "")}, {"-c", R"(mcp_servers.open.url="http://h/mcp")"}, {}},
      {"a stdio server without arguments or environment",
       {stdio_server("files", {"/usr/bin/mcp-files", {}})},
       {"-c", R"(mcp_servers.files.command="/usr/bin/mcp-files")", "-c", "mcp_servers.files.args=[]"}, {}},
      {"a stdio server with arguments and environment",
       {stdio_server("git", {"/opt/mcp git", {"--repo", "/w", "say \"hi\""}}, {{"TOKEN", "x"}, {"MODE", "ro"}})},
       {"-c", R"(mcp_servers.git.command="/opt/mcp git")", "-c", R"(mcp_servers.git.args=["--repo","/w","say \"hi\""])",
        "-c", R"(mcp_servers.git.env={TOKEN = "x", MODE = "ro"})"},
       {}},
      {"names with a blank or a dot are quoted keys",
       {http_server("my server", "http://a/mcp", ""), http_server("v1.2", "http://b/mcp", "")},
       {"-c", R"(mcp_servers."my server".url="http://a/mcp")", "-c", R"(mcp_servers."v1.2".url="http://b/mcp")"}, {}},
      {"each token its own variable",
       {http_server("a", "http://a/mcp", "ta"), stdio_server("s", {"/bin/s", {}}), http_server("b", "http://b/mcp", "tb"),
        http_server("c", "http://c/mcp", "tc")},
       {"-c", R"(mcp_servers.a.url="http://a/mcp")", "-c", R"(mcp_servers.a.bearer_token_env_var="TAVIK_MCP_TOKEN")",
        "-c", R"(mcp_servers.s.command="/bin/s")", "-c", "mcp_servers.s.args=[]",
        "-c", R"(mcp_servers.b.url="http://b/mcp")", "-c", R"(mcp_servers.b.bearer_token_env_var="TAVIK_MCP_TOKEN_2")",
        "-c", R"(mcp_servers.c.url="http://c/mcp")", "-c", R"(mcp_servers.c.bearer_token_env_var="TAVIK_MCP_TOKEN_3")"},
       {{"TAVIK_MCP_TOKEN", "ta"}, {"TAVIK_MCP_TOKEN_2", "tb"}, {"TAVIK_MCP_TOKEN_3", "tc"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionConfig config;
    // The configuration's own arguments come after "app-server" and before the settings made from
    // the servers.
    config.args = {"-c", "model=\"o4\""};
    config.extra_args = {"--last"};
    // The configuration sets TAVIK_MCP_TOKEN as well. The invocation does not merge the two: the
    // configured entry stays in place and the token's entry is appended after it.
    config.env = {{"HOME", "/tmp/h"}, {"TAVIK_MCP_TOKEN", "from the configuration"}};
    config.mcp_servers = c.servers;
    const auto invoked = codex::invocation(config);
    std::vector<std::string> want = {"app-server", "-c", "model=\"o4\""};
    want.insert(want.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(invoked.args, want) << "extra_args are the launch's, after all of these";
    Pairs want_env = config.env;
    want_env.insert(want_env.end(), c.env.begin(), c.env.end());
    EXPECT_EQ(invoked.env, want_env);
  }
}

// A key stays bare when it consists of letters, digits, "_" and "-"; anything else is quoted, and
// so is the empty key. Values are quoted in every case.
TEST(CodexStart, TomlKeysAndTables) {
  struct Case {
    std::string_view name;
    std::string key;
    std::string want_key;
    Pairs pairs;
    std::string want_table;
  };
  const Case cases[] = {
      {"bare", "orbrand_2-x", "orbrand_2-x", {}, "{}"},
      {"a blank", "my server", R"("my server")", {{"A", "1"}}, R"({A = "1"})"},
      {"a dot", "a.b", R"("a.b")", {{"a.b", "x"}, {"c", ""}}, R"({"a.b" = "x", c = ""})"},
      {"empty", "", R"("")", {{"", "empty name"}}, R"({"" = "empty name"})"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", {{"Q", "\"\\"}}, R"({Q = "\"\\"})"},
      {"line breaks and tabs", "a\nb\tc\r", R"("a\nb\tc\r")", {{"V", "1\n2"}}, R"({V = "1\n2"})"},
      {"other control characters and DEL", std::string("\x01\x1f\x7f\b\f", 5), R"("\u0001\u001F\u007F\b\f")",
       {{"D", "\x7f"}}, R"({D = "\u007F"})"},
      {"non-ASCII stays as it is", "rævøy 🦊", R"("rævøy 🦊")", {{"Emoji", "🦊"}}, R"({Emoji = "🦊"})"},
      {"a later pair replaces an earlier one in its place", "k", "k", {{"A", "1"}, {"B", "2"}, {"A", "3"}},
       R"({A = "3", B = "2"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codex::toml_key(c.key), c.want_key);
    EXPECT_EQ(codex::toml_table(c.pairs), c.want_table);
  }
  // The literals are split before the "b" because a hex escape takes every hex digit that follows,
  // and "\xffb" would be read as one character. The byte 0xFF cannot occur in UTF-8.
  EXPECT_EQ(codex::toml_string("a\xff" "b"), "\"a\xEF\xBF\xBD" "b\"") << "bytes that are not UTF-8 become U+FFFD";
}

// Every rendered key, value and table, read back by Python's own TOML reader, is the original.
TEST(CodexStart, RenderedValuesReadBackWithTomllib) {
  REQUIRE_PYTHON_MODULE("tomllib");
  // The text with a NUL is given its length explicitly, as a string built from a plain literal
  // would end at that byte. A text must not be "value", "table", "args" or "other": it is used as
  // a key beside those, and a repeated key would make the document invalid.
  const std::vector<std::string> texts = {
      "plain", "my server", "a.b", "", "a\"b", "back\\slash", "new\nline", "tab\there", "cr\rlf",
      std::string("\x00nul", 4), "\x01\x02\x1f", "del\x7f", "\b\f", "rævøy", "🦊 emoji", "\xe2\x80\xa8 line separator",
      "http://127.0.0.1:4100/mcp?a=1&b=\"2\"", "/opt/My Tools/mcp \\server\\"};

  // One document per text: as a key, as a string value, in a table (key and value), and in an
  // argument list as the command line writes it.
  base::json::Value expected = json("[]");
  std::string documents;
  for (const auto& text : texts) {
    SessionConfig config;
    config.mcp_servers = {stdio_server("s", {"/p", {text, "x"}})};
    const auto args = codex::invocation(config).args;
    // The arguments are "app-server", "-c", the command setting, "-c" and the args setting, so
    // index 4 is the last one. Cutting off its key leaves the bare TOML array.
    const std::string args_value = args.at(4).substr(std::string("mcp_servers.s.args=").size());
    // The text appears in four roles, each rendered by the code that builds the command line, so
    // an escaping fault in any one of them shows up.
    const std::string document = codex::toml_key(text) + " = 1\nvalue = " + codex::toml_string(text) +
                                 "\ntable = " + codex::toml_table({{text, text}, {"other", "o"}}) + "\nargs = " + args_value +
                                 "\n";
    // Each document spans several lines, so it is sent as a JSON string, whose line breaks are
    // escaped. That leaves exactly one line per document.
    documents += base::json::Value(document).dump() + "\n";
    // This is what the reader should return for the document. The script compares dictionaries, so
    // the order of the members does not matter.
    auto want = nlohmann::ordered_json::object();
    want[text] = 1;
    want["value"] = text;
    want["table"] = nlohmann::ordered_json::object({{text, text}, {"other", "o"}});
    want["args"] = nlohmann::ordered_json::array({text, "x"});
    base::json::raw(expected).push_back(std::move(want));
  }
  // The expected values travel as an argument, which works even for the text with a NUL because
  // JSON escapes it. The script splits its input at "\n" only, since Python's splitlines would
  // also break at U+2028, which one of the texts contains.
  const auto result = testing_support::python(
      R"PY(
import json, sys, tomllib
expected = json.loads(sys.argv[1])
documents = [json.loads(line) for line in sys.stdin.read().split('\n') if line]
for doc, want in zip(documents, expected):
    try:
        got = tomllib.loads(doc)
    except Exception as e:
        print('refused: %r: %s' % (doc, e))
        continue
    if got != want:
        print('differs: %r -> %r' % (doc, got))
print('checked', len(documents))
)PY",
      {expected.dump()}, documents);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The script prints a line for each document that is refused or differs, so the output equals
  // this one line only when all of them match. The number shows that no document was lost on the
  // way.
  EXPECT_EQ(result.out, "checked " + std::to_string(texts.size()) + "\n");
}

// A scripted app server: answers the handshake and turns, asks for approval when a message
// begins with "ask:", and records its arguments, environment and every line it reads.
constexpr std::string_view fake_app_server = R"PY(#!/usr/bin/python3
import json, os, sys
record = os.environ['FAKE_RECORD']
with open(os.path.join(record, 'argv.json'), 'w') as f:
    json.dump({'argv': sys.argv[1:], 'token': os.environ.get('TAVIK_MCP_TOKEN'), 'home': os.environ.get('HOME')}, f)
lines = open(os.path.join(record, 'frames.jsonl'), 'a')
def send(message):
    sys.stdout.write(json.dumps(message) + '\n')
    sys.stdout.flush()
turns = 0
waiting_turn = None
def finish(turn, text):
    send({'method': 'item/agentMessage/delta', 'params': {'itemId': 'msg-%d' % turn, 'delta': text}})
    send({'method': 'item/completed', 'params': {'item': {'type': 'agentMessage', 'id': 'msg-%d' % turn, 'text': text}}})
    send({'method': 'turn/completed', 'params': {'turn': {'id': 'tu-%d' % turn, 'status': 'completed', 'durationMs': 5}}})
for line in sys.stdin:
    lines.write(line)
    lines.flush()
    message = json.loads(line)
    method = message.get('method')
    if method == 'initialize':
        send({'id': message['id'], 'result': {'userAgent': 'fake'}})
    elif method in ('thread/start', 'thread/resume'):
        send({'id': message['id'], 'result': {'thread': {'id': 'th-fake'}, 'model': 'fake-model'}})
    elif method == 'model/list':
        send({'id': message['id'], 'result': {'data': [{'id': 'm1', 'model': 'm1', 'displayName': 'Model One'}]}})
    elif method == 'turn/start':
        turns += 1
        send({'id': message['id'], 'result': {'turn': {'id': 'tu-%d' % turns}}})
        send({'method': 'turn/started', 'params': {'turn': {'id': 'tu-%d' % turns}}})
        text = message['params']['input'][0]['text']
        if text.startswith('ask:'):
            waiting_turn = turns
            send({'id': 'srv-1', 'method': 'item/commandExecution/requestApproval',
                  'params': {'itemId': 'call-1', 'command': text[4:].strip(), 'cwd': os.getcwd()}})
        else:
            finish(turns, 'echo: ' + text)
    elif method == 'turn/interrupt':
        send({'id': message['id'], 'result': {}})
        send({'method': 'turn/completed', 'params': {'turn': {'id': message['params']['turnId'], 'status': 'interrupted', 'durationMs': 7}}})
        waiting_turn = None
    elif 'id' in message and 'result' in message and waiting_turn is not None:
        decision = message['result'].get('decision', '?')
        if decision != 'cancel':
            finish(waiting_turn, 'decision: ' + decision)
            waiting_turn = None
if os.environ.get('FAKE_LINGER'):
    import time
    time.sleep(60)
)PY";

// The fixture writes the scripted server into a temporary home as an executable named codex and
// points a session at it. The script saves its arguments and environment in argv.json and the
// lines it reads in frames.jsonl, both in that home. Tests wait for an event first and then read
// these files.
class ScriptedCodex : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    program_ = home_.path() / "codex";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before it is made executable and run.
    std::ofstream(program_) << fake_app_server;
    ::chmod(program_.c_str(), 0755);
    work_ = home_.path() / "work";
    fs::create_directories(work_);
  }

  // "--from-args" and "--extra" are markers whose places in the recorded arguments show the order
  // in which the command line is put together. The script cannot start without FAKE_RECORD, which
  // names the folder for its records.
  SessionConfig config() const {
    SessionConfig config;
    config.program = program_;
    config.cwd = work_;
    config.args = {"--from-args"};
    config.extra_args = {"--extra"};
    config.env = {{"FAKE_RECORD", home_.path().string()}, {"HOME", home_.path().string()}};
    // The scripted server does not connect to this address. The entry is there to show up in the
    // recorded arguments and to supply the recorded token.
    config.mcp_servers = {http_server("orbrand", "http://127.0.0.1:9/mcp", "gateway-token")};
    return config;
  }

  // Lines are parsed and dumped again, so spacing does not count but the text can still be
  // compared exactly. The script flushes each line before it acts on it, so a frame is surely in
  // the file once an event it caused has arrived. Read the file only after such an event.
  std::vector<std::string> frames() const {
    std::ifstream in(home_.path() / "frames.jsonl");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(json(line).dump());
    return out;
  }

  // Events until one the predicate accepts (included), bounded.
  static std::vector<ProviderEvent> events_until(tavik_provider::EventReceiver& events,
                                                 const std::function<bool(const ProviderEvent&)>& last) {
    std::vector<ProviderEvent> out;
    // The loop also ends when no further event comes, so the result can be empty or lack the
    // awaited event, and callers have to check. Events after the accepted one stay in the receiver
    // for the next call.
    while (auto event = tavik_provider_test::next_event(events)) {
      out.push_back(std::move(*event));
      if (last(out.back())) break;
    }
    return out;
  }

  static bool turn_ended(const ProviderEvent& e) { return std::holds_alternative<ProviderEvent::TurnEnded>(e.variant()); }

  testing_support::TempHome home_;
  fs::path program_;
  fs::path work_;
};

// The message is sent without waiting for the thread. It is held back until the thread has an id
// and then goes out as the fourth request, after the whole handshake.
TEST_F(ScriptedCodex, AMessageSentBeforeTheThreadFollowsTheHandshake) {
  auto started = tavik_provider::start_session(tavik_provider::ProviderKind::Codex, config());
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  ASSERT_TRUE(started->session->send({"hello", {}}).ok());

  const auto events = events_until(started->events, turn_ended);
  // The scripted server lists one model; the session puts an entry with an empty id, named
  // Default, in front of it.
  EXPECT_EQ(describe(events), (std::vector<std::string>{"SessionStarted th-fake model=fake-model",
                                                        R"(Models "":"Default" "m1":"Model One")",
                                                        R"(TextDelta "echo: hello")", R"(Message "echo: hello")",
                                                        "TurnEnded duration=5"}));
  const auto written = frames();
  ASSERT_EQ(written.size(), 5u);
  // Frames that hold temporary paths or many settings are compared only up to the part that
  // matters here: the id, the method and, for the turn, the thread id from the server's reply.
  EXPECT_TRUE(written[0].starts_with(R"({"id":1,"method":"initialize",)"));
  EXPECT_EQ(written[1], R"({"method":"initialized"})");
  EXPECT_TRUE(written[2].starts_with(R"({"id":2,"method":"thread/start","params":{"cwd":)"));
  EXPECT_EQ(written[3], R"({"id":3,"method":"model/list","params":{}})");
  EXPECT_TRUE(written[4].starts_with(R"({"id":4,"method":"turn/start","params":{"threadId":"th-fake",)"));

  // The script closes argv.json before it reads its first line, so the file is complete once a
  // turn has ended.
  const auto recorded = json([&] {
    std::ifstream in(home_.path() / "argv.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }());
  // This fixes the full order: the subcommand, the configuration's arguments, the server settings
  // and extra_args last. The token itself appears only in the environment.
  EXPECT_EQ(recorded.dump(),
            base::json::from_raw(nlohmann::ordered_json{
                                  {"argv",
                                   {"app-server", "--from-args", "-c", R"(mcp_servers.orbrand.url="http://127.0.0.1:9/mcp")",
                                    "-c", R"(mcp_servers.orbrand.bearer_token_env_var="TAVIK_MCP_TOKEN")", "--extra"}},
                                  {"token", "gateway-token"},
                                  {"home", home_.path().string()}})
                .dump());
}

TEST_F(ScriptedCodex, ApprovalAnsweredAndSettingsTakenAtTheNextTurn) {
  auto with_model = config();
  with_model.model = "gpt-5.4";
  auto started = tavik_provider::start_session(tavik_provider::ProviderKind::Codex, std::move(with_model));
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  auto& session = *started->session;
  // Waiting for the models means the thread is open too: the script answers in the order it reads,
  // and thread/start comes before model/list. The message below is therefore written at once.
  events_until(started->events, [](const ProviderEvent& e) {
    return std::holds_alternative<ProviderEvent::Models>(e.variant());
  });

  // The script takes what follows "ask:", trimmed, as the command and leaves the turn open until
  // its approval request is answered.
  ASSERT_TRUE(session.send({"ask: touch approved.txt", {}}).ok());
  auto events = events_until(started->events, [](const ProviderEvent& e) {
    return std::holds_alternative<ProviderEvent::Permission>(e.variant());
  });
  ASSERT_FALSE(events.empty());
  // This refers into events, so it must not be used after events is assigned again further down.
  const auto& permission = std::get<ProviderEvent::Permission>(events.back().variant()).request;
  EXPECT_EQ(permission.request_id, "codex-srv-1");
  EXPECT_EQ(permission.tool_name, "Bash");
  // The folder is the one the script reports as its own, so this also shows that the child was
  // started in the configured cwd.
  EXPECT_EQ(permission.input.dump(), R"({"command":"touch approved.txt","cwd":)" + base::json::Value(work_.string()).dump() + "}");
  ASSERT_TRUE(session.respond_permission(permission.request_id, PermissionReply::Deny{"no"}).ok());
  events = events_until(started->events, turn_ended);
  EXPECT_EQ(describe(events.back()), "TurnEnded duration=5");
  // The script repeats the decision it received in its message, which comes right before the end
  // of the turn.
  EXPECT_EQ(describe(events[events.size() - 2]), R"(Message "decision: decline")");

  // An empty model clears the earlier choice, so the next turn carries no model member at all.
  // None of the three setters writes a frame; their values go out with the next turn/start.
  ASSERT_TRUE(session.set_model(std::string("")).ok());
  const auto effort = session.set_effort(std::string("high"));
  ASSERT_TRUE(effort.ok());
  EXPECT_TRUE(*effort);
  ASSERT_TRUE(session.set_permission_mode(PermissionMode::FullAccess).ok());
  ASSERT_TRUE(session.send({"again", {}}).ok());
  events_until(started->events, turn_ended);

  const auto written = frames();
  // The checks below count back from the end, and with fewer than three frames the unsigned
  // subtraction would wrap around.
  ASSERT_GE(written.size(), 3u);
  EXPECT_NE(written[written.size() - 3].find(R"("model":"gpt-5.4")"), std::string::npos) << written[written.size() - 3];
  EXPECT_EQ(written[written.size() - 2], R"({"id":"srv-1","result":{"decision":"decline"}})");
  // The id is 5 although a reply was written between the turns, because an answer to the server
  // repeats the server's id and spends none of the session's own.
  EXPECT_EQ(written.back(),
            R"({"id":5,"method":"turn/start","params":{"threadId":"th-fake","input":[{"type":"text","text":"again","text_elements":[]}],"approvalPolicy":"never","sandboxPolicy":{"type":"dangerFullAccess"},"effort":"high"}})");
}

TEST_F(ScriptedCodex, InterruptCancelsTheWaitingApprovalThenStopsTheTurn) {
  auto started = tavik_provider::start_session(tavik_provider::ProviderKind::Codex, config());
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  auto& session = *started->session;
  // The script asks for approval in this turn and then waits, so both a request and a turn are
  // open when the interrupt comes.
  ASSERT_TRUE(session.send({"ask: rm -rf build", {}}).ok());
  events_until(started->events, [](const ProviderEvent& e) {
    return std::holds_alternative<ProviderEvent::Permission>(e.variant());
  });
  // The cancellation must be written before turn/interrupt, and the last two recorded frames show
  // that order.
  ASSERT_TRUE(session.interrupt().ok());
  const auto events = events_until(started->events, turn_ended);
  ASSERT_FALSE(events.empty());
  // The duration tells who ended the turn: the script reports 7 for an interrupt and 5 for a turn
  // that finishes normally. A cancelled approval alone does not end the turn in this script.
  EXPECT_EQ(describe(events.back()), "TurnEnded duration=7");
  ASSERT_TRUE(session.interrupt().ok()) << "nothing waits and no turn runs: nothing to write";
  // A late reply is no error for the caller. The key is no longer waiting, so nothing is written,
  // and the interrupt remains the last frame.
  ASSERT_TRUE(session.respond_permission("codex-srv-1", PermissionReply::Allow{}).ok()) << "already answered";

  const auto written = frames();
  ASSERT_GE(written.size(), 2u);
  EXPECT_EQ(written[written.size() - 2], R"({"id":"srv-1","result":{"decision":"cancel"}})");
  EXPECT_EQ(written.back(), R"({"id":5,"method":"turn/interrupt","params":{"threadId":"th-fake","turnId":"tu-1"}})");
}

TEST_F(ScriptedCodex, DroppingTheSessionEndsTheChild) {
  // The fake outlives the end of its input, so only the kill can end it.
  auto lingering = config();
  // With this set the script sleeps for 60 seconds after its input has ended instead of exiting.
  lingering.env.emplace_back("FAKE_LINGER", "1");
  auto started = tavik_provider::start_session(tavik_provider::ProviderKind::Codex, lingering);
  ASSERT_TRUE(started.ok()) << started.error().to_string();
  // Once the thread has been announced, the script is known to be up and reading, so the kill
  // meets a running child and not one still starting.
  events_until(started->events, [](const ProviderEvent& e) {
    return std::holds_alternative<ProviderEvent::SessionStarted>(e.variant());
  });
  // The receiver is separate from the session and outlives it, so the events that follow the drop
  // can still be read.
  started->session.reset();
  const auto rest = tavik_provider_test::all_events(started->events);
  ASSERT_FALSE(rest.empty());
  // The exit is the last event, and its text names the signal, which proves that the child was
  // killed and did not leave by itself.
  EXPECT_EQ(describe(rest.back()), R"(Exited "codex exited with signal: 9 (SIGKILL). ")");
}

TEST(CodexStart, ProgramNotFoundOrNotStarted) {
  testing_support::TempHome home;
  const fs::path empty = home.path() / "empty";
  fs::create_directories(empty);
  // The lookup can find a program in these two folders even when PATH and HOME lead nowhere, and
  // then the error expected below would not come.
  if (fs::exists("/usr/local/bin/codex") || fs::exists("/opt/homebrew/bin/codex"))
    GTEST_SKIP() << "skipped: a codex program is installed system-wide here";
  // The lambda limits the changed PATH and HOME to this one start; both are restored as soon as it
  // returns. HOME is changed as well so that a program installed under the real home cannot be
  // found.
  auto missing = [&] {
    testing_support::ScopedEnv path("PATH", empty.c_str());
    testing_support::ScopedEnv home_folder("HOME", empty.c_str());
    return codex::CodexSession::start({});
  }();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "Codex (`codex`) was not found on PATH — install with `npm install -g @openai/codex`");

  SessionConfig config;
  // A configured program is used as given, without a lookup. The failure therefore comes from
  // starting it, and the text holds the path and the system's reason in place of the hint about
  // installing.
  config.program = home.path() / "no-such-codex";
  auto unstartable = codex::CodexSession::start(std::move(config));
  ASSERT_FALSE(unstartable.ok());
  EXPECT_EQ(unstartable.error().to_string(), "starting " + (home.path() / "no-such-codex").string() +
                                                 ": No such file or directory");
}

}  // namespace
