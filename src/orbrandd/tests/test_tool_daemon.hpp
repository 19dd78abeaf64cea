#pragma once
// orbrandd-testing serving one send-class test tool to a claude bot "Scout", on temporary homes
// with the memory vault, beside the fake ntfy server: the daemon the notifier's and the phone's
// end-to-end tests and benchmarks drive. The bot's "agent" is the MCP script client, calling the
// gateway with the token the daemon wrote down.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/store.hpp"
#include "serve_support.hpp"
#include "testing/fake_service.hpp"
#include "testing/mcp_script.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace orbrandd_test {

// The test mailbox's slot holds this one tool: a mail to Kari, class send.
inline constexpr std::string_view send_tool_connector = R"({"id":"testpost","label":"Test mail","tools":[
  {"name":"testpost_send","class":"send","description":"Sends a mail",
   "schema":{"type":"object","properties":{"to":{"type":"string"},"body":{"type":"string"}}},
   "recipients":["kari@example.com"],
   "describe":{"title":"Mail to Kari","recipients":["kari@example.com"],"subject":"The report","body":"Hi"},
   "execute":{"kind":"text","text":"sent"}}]})";

struct TestToolDaemon {
  using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

  testing_support::TempHome user;
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv user_home{"HOME", user.path().c_str()};
  testing_support::ScopedEnv socket{"ORBRAND_SOCKET", nullptr};
  testing_support::ScopedEnv local_model{"ORBRAND_LOCAL_MODEL", "off"};
  // The webhook server on a port of the system's choice: nothing here calls it.
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  testing_support::FakeService ntfy;
  std::string bot;
  std::string gateway_url;
  std::string gateway_token;
  std::optional<Child> daemon;

  explicit TestToolDaemon(const std::vector<std::string>& ntfy_args = {}) : ntfy("ntfy", ntfy_args) {
    std::ofstream(home.path() / "connector.json") << send_tool_connector;
    auto store = MUST(orbrand_store::Store::open(orbrand_ipc::database_path()));
    bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Scout", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
  }
  ~TestToolDaemon() {
    using namespace std::chrono_literals;
    if (daemon && !daemon->ended()) {
      daemon->signal(SIGTERM);
      daemon->wait_exit(120s);
    }
  }
  TestToolDaemon(const TestToolDaemon&) = delete;
  TestToolDaemon& operator=(const TestToolDaemon&) = delete;

  // Starts `orbrandd-testing serve` with `more` besides the test tool's variables; false when it
  // never listened or wrote no gateway address and token.
  bool start(const Environment& more) {
    using namespace std::chrono_literals;
    const auto gateway_file = home.path() / "gateway.txt";
    Environment environment{{"ORBRAND_TEST_CONNECTOR", (home.path() / "connector.json").string()},
                            {"ORBRAND_TEST_GATEWAY", gateway_file.string()},
                            {"ORBRAND_TEST_BOT", bot},
                            {"ORBRAND_LOGIN_PATH", "off"}};
    environment.insert(environment.end(), more.begin(), more.end());
    daemon.emplace(ChildOptions{{(testing_support::binary_dir() / "src/orbrandd/orbrandd-testing").string(), "serve"},
                                std::move(environment)});
    if (!daemon->started() || !daemon->wait_for_err("listening on", 120s)) return false;
    std::ifstream in(gateway_file);
    return static_cast<bool>(std::getline(in, gateway_url) && std::getline(in, gateway_token));
  }

  testing_support::RunOutput orbrandd(std::vector<std::string> words) const {
    words.insert(words.begin(), daemon_program());
    return testing_support::run(words);
  }

  // `orbrandd ntfy on` with the fake server: the topic it chose, none when it failed.
  std::optional<std::string> ntfy_on() const {
    const auto on = orbrandd({"ntfy", "on", ntfy.url()});
    if (on.exit_code != 0 || on.out.size() < ntfy.url().size() + 2) return std::nullopt;
    return on.out.substr(ntfy.url().size() + 1, on.out.size() - ntfy.url().size() - 2);
  }

  // The agent calls the tool with these bodies, one call each, in one MCP session.
  bool call_send(const std::vector<std::string>& bodies) const {
    nlohmann::ordered_json steps = nlohmann::ordered_json::array({{{"connect", gateway_token}}});
    for (const auto& body : bodies)
      steps.push_back({{"call", "testpost_send"}, {"arguments", {{"to", "kari@example.com"}, {"body", body}}}});
    return testing_support::run_mcp_script(gateway_url, steps.dump()).exit_code == 0;
  }

  // A read-only query with the sqlite3 command-line program, without its last line feed.
  std::string sql(const std::string& query) const {
    auto out = testing_support::run({"/usr/bin/sqlite3", "-readonly", orbrand_ipc::database_path().string(), query}).out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

}  // namespace orbrandd_test
