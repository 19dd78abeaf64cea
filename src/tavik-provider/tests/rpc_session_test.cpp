// TavikSession against a scripted stand-in for `tavik` (fixtures/tavik_stand_in.py, given as the
// program): what reaches its command line and environment, the exact lines each operation
// writes, ids under concurrent use, a start whose opening write fails, and a closed session.

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_nlohmann.hpp"
#include "rpc_helpers.hpp"
#include "tavik_provider/tavik.hpp"
#include "testing/support.hpp"

namespace {

using namespace rpc_test;
using tavik_provider::AgentSession;
using tavik_provider::EventReceiver;
using tavik_provider::McpServer;
using tavik_provider::ProviderKind;
using tavik_provider::QuestionAnswer;
using tavik_provider::SessionConfig;
using tavik_provider::tavik::TavikSession;
using tavik_provider_test::eventually;
using tavik_provider_test::reaped;

// Each test here starts a Python child, so SetUp asks for the interpreter before any session is
// made.
class RpcSession : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PROGRAM("/usr/bin/python3"); }

  // The marker variable is there to be looked for in the child: it shows that the configured
  // environment arrives. Tests change the returned copy before they start a session with it.
  static SessionConfig stand_in_config() {
    SessionConfig config;
    config.program = stand_in();
    config.env = {{"STAND_IN_MARK", "from the configuration"}};
    return config;
  }

  // Moves the Started out of its result, so the caller owns both the session and the receiver of
  // its events. The error text is built only when the expectation fails, because gtest evaluates
  // what is streamed into it only then.
  static tavik_provider::Started start(ProviderKind kind, SessionConfig config) {
    auto started = tavik_provider::start_session(kind, std::move(config));
    EXPECT_TRUE(started.ok()) << started.error().to_string();
    return std::move(started).value();
  }
};

bool is_line_notice(const ProviderEvent& event) {
  auto* notice = std::get_if<ProviderEvent::Notice>(&event.variant());
  return notice && notice->text.starts_with("line: ");
}

// How the stand-in was started: its first event.
struct Launched {
  // The arguments after the program itself; the expected lists below start at "--mode".
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
};

// Takes the first event, whatever it is, and parses it as the launch report. Call it before
// received(): otherwise the report would be counted among the other events and land in `others`.
// With no event, or one that is not a notice, the result stays empty and the caller's comparisons
// fail.
Launched launched(EventReceiver& events) {
  Launched out;
  auto first = events_until(events, [](const ProviderEvent&) { return true; });
  if (first.empty()) return out;
  auto* notice = std::get_if<ProviderEvent::Notice>(&first[0].variant());
  EXPECT_NE(notice, nullptr) << describe(first[0]);
  if (!notice) return out;
  const auto json = nlohmann::json::parse(notice->text);
  out.argv = json.at("argv").get<std::vector<std::string>>();
  out.env = json.at("env").get<std::map<std::string, std::string>>();
  return out;
}

// The next `count` lines the stand-in read, exactly as it read them; the other events that came
// meanwhile go to `others`.
std::vector<std::string> received(EventReceiver& events, std::size_t count, std::vector<ProviderEvent>* others = nullptr) {
  std::vector<std::string> lines;
  while (lines.size() < count) {
    // A batch ends with the event that matched. One that is empty or ends in something else means
    // that no further line came, so the loop stops, and the short result fails the caller's
    // comparison instead of hanging it. What such a last batch held is not passed on to `others`.
    auto got = events_until(events, is_line_notice);
    if (got.empty() || !is_line_notice(got.back())) break;
    // All but the last event of the batch: of three, the first two go to `others` and the third is
    // the line itself.
    for (std::size_t i = 0; i + 1 < got.size(); ++i)
      if (others) others->push_back(std::move(got[i]));
    // Six is the length of "line: ", which is_line_notice has just confirmed.
    lines.push_back(std::get<ProviderEvent::Notice>(got.back().variant()).text.substr(6));
  }
  return lines;
}

// What a session writes on its own as it starts. One counter numbers all commands whatever their
// name, so these use up 1 to 3 and the first command a test sends gets 4.
const std::vector<std::string> opening_lines = {
    R"({"type":"get_state","id":"state_1"})",
    R"({"type":"get_commands","id":"commands_2"})",
    R"({"type":"get_available_models","id":"models_3"})",
};

TEST_F(RpcSession, CommandLineThroughTheChild) {
  struct Case {
    std::string_view name;
    std::function<void(SessionConfig&)> set;
    std::vector<std::string> argv;
    // Whether STAND_IN_LAUNCHER must show up in the child's environment. Only env(1) sets it, so
    // its presence proves that the launcher really ran the program.
    bool launched_by_env;
  };
  // In the first case resume together with fork becomes --fork in place of --session, and the
  // instructions keep their outer spaces. In the second an empty model and instructions of nothing
  // but a newline add no option, while an empty resume id still gives --session with an empty
  // argument.
  const Case cases[] = {
      {"model, thinking, fork, instructions",
       [](SessionConfig& c) {
         c.model = "fake/m";
         c.effort = "low";
         c.resume = "/s/a.jsonl";
         c.fork = true;
         c.instructions = " Be brief. ";
       },
       {"--mode", "rpc", "--model", "fake/m", "--thinking", "low", "--fork", "/s/a.jsonl", "--append-system-prompt",
        " Be brief. "},
       false},
      // env(1) runs the program with the rest of its arguments: the launcher comes first.
      {"launcher first, extra_args last, args ignored, an empty resume id kept",
       [](SessionConfig& c) {
         c.launcher = tavik_provider::CommandLine{"/usr/bin/env", {"STAND_IN_LAUNCHER=env"}};
         c.args = {"--ignored"};
         c.extra_args = {"-e", "x.ts"};
         c.resume = "";
         c.model = "";
         c.instructions = "\n";
       },
       {"--mode", "rpc", "--session", "", "-e", "x.ts"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = stand_in_config();
    c.set(config);
    auto started = start(ProviderKind::Tavik, std::move(config));
    const auto how = launched(started.events);
    EXPECT_EQ(how.argv, c.argv);
    EXPECT_EQ(how.env.contains("STAND_IN_LAUNCHER"), c.launched_by_env);
    EXPECT_EQ(received(started.events, 3), opening_lines);
  }
}

// An entry with a token, which the expected JSON below must not contain in clear.
McpServer gateway() {
  McpServer server;
  server.name = "orbrand";
  server.url = "http://127.0.0.1:4100/mcp";
  server.token = "tok-SECRET";
  return server;
}

// Starts the same three servers under two kinds, and Tavik once with none. Only Tavik with servers
// may see the two TAVIK_MCP variables; each case then plays the opening and one turn to show that
// the session behaves alike.
TEST_F(RpcSession, McpServersReachTavikOnly) {
  McpServer files;
  files.name = "files";
  files.command = tavik_provider::CommandLine{"/usr/bin/mcp-files", {"--root", "/srv"}};
  files.env = {{"ROOT", "/srv"}};
  McpServer docs;
  docs.name = "docs";
  docs.url = "https://mcp.example/docs";
  docs.headers = {{"X-Key", "k"}};
  const std::vector<McpServer> servers = {gateway(), files, docs};
  // The entries keep the order of the list. A url gives an "http" entry, a command gives command,
  // args and env. The token appears only as a reference to TAVIK_MCP_TOKEN, whose value travels in
  // a variable of its own, and only the entry with a token has a timeout here.
  const std::string servers_json =
      R"({"mcpServers":{"orbrand":{"type":"http","url":"http://127.0.0.1:4100/mcp","headers":{"Authorization":"Bearer ${TAVIK_MCP_TOKEN}"},"directTools":true,"timeout":3660000},)"
      R"("files":{"command":"/usr/bin/mcp-files","args":["--root","/srv"],"env":{"ROOT":"/srv"},"directTools":true},)"
      R"("docs":{"type":"http","url":"https://mcp.example/docs","headers":{"X-Key":"k"},"directTools":true}}})";

  struct Case {
    std::string_view name;
    ProviderKind kind;
    std::vector<McpServer> servers;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"tavik with servers", ProviderKind::Tavik, servers,
       {{"STAND_IN_MARK", "from the configuration"},
        {"TAVIK_MCP_SERVERS", servers_json},
        {"TAVIK_MCP_TOKEN", "tok-SECRET"}}},
      {"tavik without servers", ProviderKind::Tavik, {}, {{"STAND_IN_MARK", "from the configuration"}}},
      {"pi gets none", ProviderKind::Pi, servers, {{"STAND_IN_MARK", "from the configuration"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = stand_in_config();
    config.mcp_servers = c.servers;
    auto started = start(c.kind, std::move(config));
    // The whole map is compared, so a variable reported in excess fails the case just as a missing
    // one does.
    EXPECT_EQ(launched(started.events).env, c.env);

    // The opening answers, then a turn.
    std::vector<ProviderEvent> answers;
    // Answers may arrive between the line notices. They are collected here and in the next call,
    // so that their order can be checked below without regard to how the two streams mixed.
    EXPECT_EQ(received(started.events, 3, &answers), opening_lines);
    ASSERT_TRUE(started.session->send({"hi", {}}).ok());
    EXPECT_EQ(received(started.events, 1, &answers),
              std::vector<std::string>{R"({"type":"prompt","message":"hi","images":[],"id":"prompt_4"})"});
    // The rest of the turn is appended to what came earlier, giving one list from SessionStarted
    // to TurnEnded.
    auto turn = events_until(started.events, is<ProviderEvent::TurnEnded>);
    answers.insert(answers.end(), turn.begin(), turn.end());
    EXPECT_EQ(describe(answers), (std::vector<std::string>{
                                     R"(SessionStarted "/stand-in/session.jsonl" model="stand/in")",
                                     R"(Commands review:"Review the changes")",
                                     R"(Models "":"Default" "stand/in":"Stand-in")",
                                     R"(Message "echo: hi")",
                                     "Usage cost=- context=3 window=1000 in=3 out=2 cache_read=0 cache_write=0",
                                     "TurnEnded timed cost=0.5 error=-",
                                 }));
  }
}

// Calls every operation in a row and only then reads the lines, so a stray line from a call that
// should write nothing would shift the list and fail the comparison.
TEST_F(RpcSession, FramesOfEveryOperation) {
  auto started = start(ProviderKind::Tavik, stand_in_config());
  const AgentSession& session = *started.session;
  launched(started.events);
  EXPECT_EQ(received(started.events, 3), opening_lines);

  ASSERT_TRUE(session.send({"hi", {{"image/png", "iVBORw0KGgo="}, {"image/gif", "R0lGODlh"}}}).ok());
  ASSERT_TRUE(session.steer({"also this", {}}).ok());
  // Permission replies and the permission mode succeed without writing: the next line after
  // steer_5 is set_model_6.
  ASSERT_TRUE(session.respond_permission("p-1", tavik_provider::PermissionReply::Deny{"no"}).ok());
  ASSERT_TRUE(session.respond_permission("p-2", tavik_provider::PermissionReply::Allow{}).ok());
  ASSERT_TRUE(session.set_permission_mode(tavik_provider::PermissionMode::Plan).ok());
  // The name is split at its first slash only, giving provider "a" and model "b/c".
  ASSERT_TRUE(session.set_model("a/b/c").ok());
  // Without a slash there is no provider to name, and without a value no model; both calls succeed
  // and write nothing.
  ASSERT_TRUE(session.set_model("no-slash").ok());
  ASSERT_TRUE(session.set_model(std::nullopt).ok());
  // An empty and an absent effort both report true, yet neither leaves a line nor uses up a
  // number.
  for (const std::optional<std::string>& effort : {std::optional<std::string>(""), std::optional<std::string>()}) {
    auto taken = session.set_effort(effort);
    ASSERT_TRUE(taken.ok());
    EXPECT_TRUE(*taken);
  }
  auto taken = session.set_effort("high");
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(*taken);
  ASSERT_TRUE(session.interrupt().ok());
  ASSERT_TRUE(session.compact().ok());
  ASSERT_TRUE(session.refresh_usage().ok());
  // Only the first of the three answers reaches the line, and an empty list of answers becomes an
  // empty value.
  ASSERT_TRUE(session.answer_question("q-1", QuestionAnswer::Answers{{"first", "second", "third"}}).ok());
  ASSERT_TRUE(session.answer_question("q-2", QuestionAnswer::Answers{}).ok());
  ASSERT_TRUE(session.answer_question("q-3", QuestionAnswer::Confirmed{false}).ok());
  ASSERT_TRUE(session.answer_question("q-4", QuestionAnswer::Confirmed{true}).ok());
  ASSERT_TRUE(session.answer_question("q-5", QuestionAnswer::Cancelled{}).ok());
  ASSERT_TRUE(session.compact().ok());  // the last line: nothing came between

  // The question answers carry the question's own id and take no number from the counter, which is
  // why the last compact is 11 right after stats_10.
  const std::vector<std::string> want = {
      R"({"type":"prompt","message":"hi","images":[{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"},{"type":"image","data":"R0lGODlh","mimeType":"image/gif"}],"id":"prompt_4"})",
      R"({"type":"steer","message":"also this","images":[],"id":"steer_5"})",
      R"({"type":"set_model","provider":"a","modelId":"b/c","id":"set_model_6"})",
      R"({"type":"set_thinking_level","level":"high","id":"thinking_7"})",
      R"({"type":"abort","id":"abort_8"})",
      R"({"type":"compact","id":"compact_9"})",
      R"({"type":"get_session_stats","id":"stats_10"})",
      R"({"type":"extension_ui_response","id":"q-1","value":"first"})",
      R"({"type":"extension_ui_response","id":"q-2","value":""})",
      R"({"type":"extension_ui_response","id":"q-3","confirmed":false})",
      R"({"type":"extension_ui_response","id":"q-4","confirmed":true})",
      R"({"type":"extension_ui_response","id":"q-5","cancelled":true})",
      R"({"type":"compact","id":"compact_11"})",
  };
  EXPECT_EQ(received(started.events, want.size()), want);
}

TEST_F(RpcSession, CommandReplacesAnIdInItsPlace) {
  auto started = start(ProviderKind::Tavik, stand_in_config());
  // command() is called on the concrete class. A cast to a reference throws std::bad_cast if the
  // session is of another type, which fails the test at once.
  auto& session = dynamic_cast<TavikSession&>(*started.session);
  launched(started.events);
  EXPECT_EQ(received(started.events, 3), opening_lines);
  // The caller's id "mine" gives way to bash_4 but keeps its place between type and command. An
  // object without an id, like the abort below, gets it at the end.
  ASSERT_TRUE(session.command(*base::json::Value::parse(R"({"type":"bash","id":"mine","command":"ls"})"), "bash").ok());
  // A JSON string cannot carry an id, so the command is refused. It has taken number 5 by then,
  // and the abort after it becomes abort_6.
  auto not_an_object = session.command(base::json::Value("prompt"), "prompt");
  ASSERT_FALSE(not_an_object.ok());
  ASSERT_TRUE(session.command(*base::json::Value::parse(R"({"type":"abort"})"), "abort").ok());
  // The refused command used up its number too.
  EXPECT_EQ(received(started.events, 2),
            (std::vector<std::string>{R"({"type":"bash","id":"bash_4","command":"ls"})",
                                      R"({"type":"abort","id":"abort_6"})"}));
}

// Eight threads send 100 commands each through one session. The 800 lines may come in any order,
// but every one must be whole and the ids must run from set_model_4 to set_model_803 without a gap
// or a repeat.
TEST_F(RpcSession, ConcurrentCommandsKeepDistinctIdsAndWholeLines) {
  auto started = start(ProviderKind::Tavik, stand_in_config());
  const AgentSession& session = *started.session;
  launched(started.events);
  EXPECT_EQ(received(started.events, 3), opening_lines);

  constexpr int threads = 8, per_thread = 100;
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i)
        if (auto r = session.set_model("a/b/c"); !r.ok()) ADD_FAILURE() << r.error().to_string();
    });
  // Read while they write, so neither pipe fills up.
  const auto lines = received(started.events, threads * per_thread);
  // Join before the assertions below: a failed ASSERT leaves the test at once, and destroying a
  // thread that is still joinable terminates the program.
  for (auto& caller : callers) caller.join();

  std::set<std::string> ids;
  for (const auto& line : lines) {
    auto value = base::json::Value::parse(line);
    ASSERT_TRUE(value.ok()) << "not a whole line: " << line;
    const auto& json = base::json::raw(*value);
    // Type, provider, modelId and id. Two commands mixed into one line would fail to parse or
    // differ from the line rebuilt below.
    ASSERT_EQ(json.size(), 4u) << line;
    const std::string id = json.at("id").get<std::string>();
    EXPECT_EQ(line, R"({"type":"set_model","provider":"a","modelId":"b/c","id":")" + id + R"("})");
    ids.insert(id);
  }
  // A set drops repeats, so 800 entries mean 800 distinct ids. Lines that never arrived show up
  // here as well.
  EXPECT_EQ(ids.size(), std::size_t{threads * per_thread});
  for (int n = 4; n < 4 + threads * per_thread; ++n) EXPECT_TRUE(ids.contains("set_model_" + std::to_string(n))) << n;
}

TEST_F(RpcSession, AFailedOpeningWriteKillsTheChild) {
  pid_t child = -1;
  const TavikSession::Spawner spawner = [&](tavik_provider::process::Spawn spawn) {
    // A child that stops reading at once but lives on.
    spawn.program = "/usr/bin/python3";
    spawn.args = {"-c", "import os, time\nos.close(0)\ntime.sleep(60)"};
    auto spawned = tavik_provider::process::JsonlProcess::spawn(std::move(spawn));
    if (spawned.ok()) {
      // Kept outside the lambda because a failed start returns only an error, with no session to
      // ask for the pid.
      child = spawned->process->pid();
      const std::string input = "/proc/" + std::to_string(child) + "/fd/0";
      // Wait until descriptor 0 is gone from /proc. Before that the opening write could still fit
      // into the pipe's buffer and succeed, and the start would not fail.
      EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(input); }));
    }
    return spawned;
  };
  auto started = TavikSession::start_with("/usr/bin/python3", stand_in_config(), spawner);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().to_string(), "Broken pipe");
  // Shows that the spawner ran and got a real pid before that pid is looked up.
  ASSERT_GT(child, 0);
  // Left alone the child would sleep for 60 seconds.
  EXPECT_TRUE(eventually([&] { return reaped(child); })) << "the child was left running";
}

// Ends a session in two ways and then checks every kind of call on it: those that write must fail
// with one fixed message, those that write nothing must still succeed.
TEST_F(RpcSession, WritesAfterTheEnd) {
  struct Case {
    std::string_view name;
    std::function<void(const AgentSession&)> end;
    // An empty optional stands for an Exited event that has no text.
    std::vector<std::optional<std::string>> exited;  // any of these
  };
  const Case cases[] = {
      // Shutdown closes the child's input before it kills the group: a child quick to end on
      // that end of input is gone before the kill.
      {"after shutdown", [](const AgentSession& s) { s.shutdown(); },
       {"tavik_stand_in.py exited with signal: 9 (SIGKILL). ", std::nullopt}},
      {"after the child ended by itself", [](const AgentSession& s) { ASSERT_TRUE(s.send({"exit", {}}).ok()); },
       {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = start(ProviderKind::Tavik, stand_in_config());
    const AgentSession& session = *started.session;
    launched(started.events);
    EXPECT_EQ(received(started.events, 3), opening_lines);
    c.end(session);
    // Wait for the end itself before writing: after the "exit" prompt the child needs a moment to
    // go, and until then a write could still succeed.
    auto rest = events_until(started.events, is<ProviderEvent::Exited>);
    ASSERT_FALSE(rest.empty());
    const auto& exited = std::get<ProviderEvent::Exited>(rest.back().variant()).text;
    EXPECT_NE(std::find(c.exited.begin(), c.exited.end(), exited), c.exited.end()) << exited.value_or("(none)");

    // All four calls are made while the list is built, before the first result is checked.
    for (const auto& result : {session.send({"hi", {}}), session.interrupt(), session.set_model("a/b"),
                               session.answer_question("q", QuestionAnswer::Cancelled{})}) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().to_string(), "the session is closed");
    }
    // Checked apart from the list above because its result holds a bool and so has another type.
    auto effort = session.set_effort("low");
    ASSERT_FALSE(effort.ok());
    EXPECT_EQ(effort.error().to_string(), "the session is closed");
    // What writes nothing still succeeds.
    EXPECT_TRUE(session.respond_permission("p", tavik_provider::PermissionReply::Allow{}).ok());
    EXPECT_TRUE(session.set_model("no-slash").ok());
    session.shutdown();  // again: harmless
  }
}

}  // namespace
