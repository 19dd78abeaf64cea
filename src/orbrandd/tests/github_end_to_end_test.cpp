// GitHub end to end: the orbrandd program serving a temporary home, tests/fakes/github.py in
// GitHub's place. The user connects a bot with a token piped to the command line and checks the
// connection; the bot's agent (the scripted stand-in for Claude Code under the real sandbox,
// reaching the gateway with its session token) proposes a comment over MCP; the user approves it
// in the terminal and the fake receives the comment.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "approved_write.hpp"
#include "child.hpp"
#include "orbrand_store/store.hpp"
#include "testing/http_fake.hpp"
#include "testing/logged_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing_support::RunOutput;

std::string described(const RunOutput& ran) {
  return "status " + std::to_string(ran.exit_code) + "\nstdout:\n" + ran.out + "\nstderr:\n" + ran.err;
}

// A home with one bot, the fake GitHub answering by `routes` (a scenario), and the daemon's
// settings for both.
struct GitHubHome {
  testing_support::TempHome user;
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv user_home{"HOME", user.path().c_str()};
  testing_support::ScopedEnv socket{"ORBRAND_SOCKET", nullptr};
  std::optional<testing_support::LoggedFake> github;
  std::string bot;

  explicit GitHubHome(std::string_view routes) {
    std::ofstream(home.path() / "github-scenario.json") << routes;
    github.emplace(home.path(), "github",
                   std::vector<std::string>{"--login", "ann", "--token", "ghp_test", "--scenario",
                                            (home.path() / "github-scenario.json").string()});
    auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
    bot = MUST(store.create_bot(orbrand_ipc::NewBot{"mybot", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
  }

  std::string sql(const std::string& query) const {
    return testing_support::run({"/usr/bin/sqlite3", "-readonly", (home.path() / "orbrand.db").string(), query}).out;
  }

  orbrandd_test::ChildOptions serve() const {
    return {{orbrandd_test::daemon_program(), "serve"},
            {{"ORBRAND_GITHUB_API", github->url()},
             {"ORBRAND_AGENT_CLAUDE",
              (testing_support::source_dir() / "src/orbrandd/tests/fixtures/scripted_claude.py").string()},
             {"ORBRAND_CONFINE", (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").string()},
             {"ORBRAND_UNDO_SECONDS", "0"},
             {"ORBRAND_WEBHOOK_PORT", "0"},
             {"ORBRAND_LOCAL_MODEL", "off"},
             {"ORBRAND_LOGIN_PATH", "off"}}};
  }
};

RunOutput orbrandd(std::vector<std::string> words, const std::string& input = {}) {
  words.insert(words.begin(), orbrandd_test::daemon_program());
  return testing_support::run(words, input);
}

// GitHub's answers for the issue the bot comments on.
constexpr std::string_view scenario = R"([
  {"method": "GET", "path": "^/repos/octo/website/issues/7$", "status": 200,
   "json": {"number": 7, "title": "Crash on start", "state": "open"}},
  {"method": "GET", "path": "^/user/repos[?]per_page=50&sort=pushed$", "status": 200,
   "json": [{"full_name": "octo/website", "private": false, "open_issues_count": 3, "description": "Site"},
            {"full_name": "octo/cli", "private": true, "open_issues_count": 0, "description": null}]},
  {"method": "POST", "path": "^/repos/octo/website/issues/7/comments$", "status": 201,
   "json": {"id": 1, "html_url": "https://github.example/octo/website/issues/7#issuecomment-1"}}
])";

TEST(GitHubEndToEnd, ConnectedWithAPipedTokenTheBotCommentsOnceTheUserApproves) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  GitHubHome h(scenario);
  ASSERT_TRUE(h.github->service.ok()) << h.github->service.error();
  const std::string& bot = h.bot;
  const auto& github = *h.github;
  const auto sql = [&](const std::string& query) { return h.sql(query); };

  orbrandd_test::Child daemon(h.serve());
  ASSERT_TRUE(daemon.started() && daemon.wait_for_err("listening on", std::chrono::seconds(120))) << daemon.err();

  // The pasted token is tried as it will be sent, trimmed; the login becomes the account.
  const auto connected = orbrandd({"connect", bot, "github"}, " ghp_test \n");
  ASSERT_EQ(connected.exit_code, 0) << described(connected) << daemon.err();
  EXPECT_EQ(sql("SELECT account FROM connections WHERE connector = 'github';"), "ann\n");
  const auto tried = github.requests();
  ASSERT_EQ(tried.size(), 1u);
  EXPECT_EQ(Json::parse(tried[0])["path"], "/user");

  // The connection check reads through the same tool the bot has.
  const auto checked = orbrandd({"check", bot});
  EXPECT_EQ(checked.exit_code, 0) << described(checked);
  EXPECT_NE(checked.out.find("GitHub: ok (2 repositories)\n"), std::string::npos) << described(checked);

  const Json arguments = {{"repo", "octo/website"}, {"number", 7}, {"body", "Could you share the log?"}};
  const Json steps = Json::array({{{"call", "github_comment"}, {"arguments", arguments}}, {{"end", true}}});
  const auto sent = orbrandd({"send", bot, "Ask for the log.\nemit: " + steps.dump()});
  ASSERT_EQ(sent.exit_code, 0) << described(sent) << daemon.err();

  // The proposal names the issue by the title GitHub gave; nothing was written yet.
  const std::string pending = sql("SELECT id FROM actions WHERE status = 'pending';");
  ASSERT_FALSE(pending.empty()) << described(sent) << daemon.err();
  const std::string id = pending.substr(0, pending.size() - 1);
  EXPECT_EQ(sql("SELECT json_extract(proposal, '$.title') FROM actions;"),
            "Comment on GitHub: octo/website#7 «Crash on start»\n");
  for (const auto& line : github.requests()) EXPECT_NE(Json::parse(line)["method"], "POST") << line;

  const auto approved = orbrandd({"approve", id});
  ASSERT_EQ(approved.exit_code, 0) << described(approved) << daemon.err();
  const auto posted = approved_write::first(github);
  ASSERT_TRUE(posted) << daemon.err();
  EXPECT_EQ((*posted)["path"], "/repos/octo/website/issues/7/comments");
  EXPECT_EQ((*posted)["body"], R"({"body":"Could you share the log?"})");
  EXPECT_EQ(approved_write::authorization(*posted), "Bearer ghp_test") << posted->dump();

  const std::string done = "Commented: https://github.example/octo/website/issues/7#issuecomment-1";
  EXPECT_EQ(approved_write::outcome(sql, id), "done|" + done + "\n");
  EXPECT_EQ(sql("SELECT count(*) FROM transcript_items WHERE instr(content, '" + done + "') > 0;"), "1\n");

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(std::chrono::seconds(120)).value_or(-1), 0) << daemon.err();
}

// GitHub takes the approved comment and then the answer never comes: the connection is closed
// before any answer, or the daemon is killed while GitHub holds it and started again on the same
// home. Either way GitHub got the comment once, the proposal is uncertain (the user is asked to
// check) rather than failed or done, and nothing sends it again.
TEST(GitHubEndToEnd, ACommentWhoseAnswerNeverCameIsUncertainAndNeverSentAgain) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  struct Case {
    const char* name;
    const char* answer;  // what the comment's route does instead of answering
    bool kill;           // the daemon is killed while the answer is held
    std::string result;
  };
  const Case cases[] = {
      {"closed without an answer", R"("cut": "before_answer")", false,
       "GitHub: Empty reply from server, after the request had been sent; whether GitHub carried it out is not "
       "known: check there before doing it again"},
      {"killed while GitHub held the answer", R"("hold": "answer")", true,
       "The daemon stopped while carrying it out. Check whether it happened."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitHubHome h(R"([
      {"method": "GET", "path": "^/repos/octo/website/issues/7$", "status": 200,
       "json": {"number": 7, "title": "Crash on start", "state": "open"}},
      {"method": "POST", "path": "^/repos/octo/website/issues/7/comments$", "status": 201,
       "json": {"id": 1, "html_url": "https://github.example/c/1"}, )" + std::string(c.answer) + "}]");
    ASSERT_TRUE(h.github->service.ok()) << h.github->service.error();
    const std::string& bot = h.bot;
    const auto& github = *h.github;
    const auto comments = [&] {
      std::size_t n = 0;
      for (const auto& line : github.requests()) n += Json::parse(line)["method"] == "POST" ? 1 : 0;
      return n;
    };
    const orbrandd_test::ChildOptions serve = h.serve();

    std::string id;
    {
      orbrandd_test::Child daemon(serve);
      ASSERT_TRUE(daemon.started() && daemon.wait_for_err("listening on", std::chrono::seconds(120))) << daemon.err();
      ASSERT_EQ(orbrandd({"connect", bot, "github"}, "ghp_test\n").exit_code, 0) << daemon.err();
      const Json arguments = {{"repo", "octo/website"}, {"number", 7}, {"body", "Could you share the log?"}};
      const Json steps = Json::array({{{"call", "github_comment"}, {"arguments", arguments}}, {{"end", true}}});
      const auto sent = orbrandd({"send", bot, "Ask for the log.\nemit: " + steps.dump()});
      ASSERT_EQ(sent.exit_code, 0) << described(sent) << daemon.err();
      const std::string pending = h.sql("SELECT id FROM actions WHERE status = 'pending';");
      ASSERT_FALSE(pending.empty()) << daemon.err();
      id = pending.substr(0, pending.size() - 1);

      auto approved = std::async(std::launch::async, [&] { return orbrandd({"approve", id}); });
      ASSERT_TRUE(approved_write::first(github)) << daemon.err();
      if (c.kill) {
        daemon.signal(SIGKILL);
        EXPECT_EQ(daemon.wait_exit(std::chrono::seconds(120)).value_or(-1), 128 + SIGKILL);
        testing_support::http_fake::release(github.url(), "answer");
      }
      const auto answered = approved.get();
      if (c.kill) {
        EXPECT_NE(answered.exit_code, 0) << "the terminal is not told it was done: " << described(answered);
      } else {
        EXPECT_EQ(answered.exit_code, 0) << described(answered);
        EXPECT_EQ(answered.out, "Uncertain: " + c.result + "\n");
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait_exit(std::chrono::seconds(120)).value_or(-1), 0) << daemon.err();
      }
    }

    // Started again on the same home, the daemon finds the proposal as the first one left it, or
    // marks the one it was cutting short; it sends nothing again.
    orbrandd_test::Child again(serve);
    ASSERT_TRUE(again.started() && again.wait_for_err("listening on", std::chrono::seconds(120))) << again.err();
    EXPECT_EQ(h.sql("SELECT status || '|' || coalesce(result, '') FROM actions WHERE id = '" + id + "';"),
              "uncertain|" + c.result + "\n");
    EXPECT_NE(orbrandd({"approve", id}).exit_code, 0) << "it cannot be approved a second time";
    EXPECT_EQ(comments(), 1u) << "GitHub got the comment once";
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait_exit(std::chrono::seconds(120)).value_or(-1), 0) << again.err();
  }
}

}  // namespace
