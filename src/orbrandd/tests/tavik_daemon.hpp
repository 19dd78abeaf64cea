#pragma once
// The real daemon serving on a temporary home, with the maker's agent replaced by the scripted
// stand-in that plays `turns` (one per turn, as inbox_tavik.py reads them), and the command line
// and sqlite3 CLI to drive and read it.

#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "terminal_environment.hpp"
#include "testing/support.hpp"

namespace orbrandd_test {

struct TavikDaemon : TerminalEnvironment {
  std::optional<Child> daemon;

  // `fixture`: the stand-in in tests/fixtures that plays the turns.
  TavikDaemon(const nlohmann::ordered_json& turns, const char* webhook_port,
              const std::string& fixture = "inbox_tavik.py")
      : TerminalEnvironment(webhook_port) {
    std::filesystem::create_directories(user.path() / ".tavik" / "agent");
    const auto agent = testing_support::source_dir() / "src/orbrandd/tests/fixtures" / fixture;
    daemon.emplace(ChildOptions{
        {daemon_program(), "serve"},
        {{"ORBRAND_AGENT_TAVIK", agent.string()}, {"MOCK_TAVIK", turns.dump()}, {"ORBRAND_LOGIN_PATH", "off"}}});
  }
  ~TavikDaemon() {
    if (daemon && !daemon->ended()) {
      daemon->signal(SIGTERM);
      daemon->wait_exit(std::chrono::seconds(120));
    }
  }
  bool started() { return daemon->started() && daemon->wait_for_err("listening on", std::chrono::seconds(120)); }

  testing_support::RunOutput orbrandd(std::vector<std::string> words) {
    words.insert(words.begin(), daemon_program());
    return testing_support::run(words);
  }
  std::string sql(const std::string& query) {
    return testing_support::run({"/usr/bin/sqlite3", "-readonly", (home.path() / "orbrand.db").string(), query}).out;
  }
};

}  // namespace orbrandd_test
