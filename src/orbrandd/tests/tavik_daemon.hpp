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
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/store.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "terminal_environment.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace orbrandd_test {

// A command's status and output, for a failure message.
inline std::string described(const testing_support::RunOutput& ran) {
  return "status " + std::to_string(ran.exit_code) + "\nstdout:\n" + ran.out + "\nstderr:\n" + ran.err;
}

struct TavikDaemon : TerminalEnvironment {
  std::optional<Child> daemon;

  // `fixture`: the stand-in in tests/fixtures that plays the turns. `before`: a program and its
  // arguments put in front of the daemon's command line, which ends by executing the rest.
  // `more`: changes to the daemon's environment besides these.
  TavikDaemon(const nlohmann::ordered_json& turns, const char* webhook_port,
              const std::string& fixture = "inbox_tavik.py", std::vector<std::string> before = {},
              const decltype(ChildOptions::environment)& more = {})
      : TerminalEnvironment(webhook_port) {
    std::filesystem::create_directories(user.path() / ".tavik" / "agent");
    const auto agent = testing_support::source_dir() / "src/orbrandd/tests/fixtures" / fixture;
    before.insert(before.end(), {daemon_program(), "serve"});
    decltype(ChildOptions::environment) environment{
        {"ORBRAND_AGENT_TAVIK", agent.string()}, {"MOCK_TAVIK", turns.dump()}, {"ORBRAND_LOGIN_PATH", "off"}};
    environment.insert(environment.end(), more.begin(), more.end());
    daemon.emplace(ChildOptions{std::move(before), std::move(environment)});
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
  // The bot's agent's temporary folder (its TMPDIR).
  std::filesystem::path agent_tmp(const std::string& bot) const { return home.path() / "bots" / bot / "work" / "tmp"; }
};

// The error notices in the bot's thread, oldest first, read from the store of ORBRAND_HOME.
inline std::vector<std::string> error_notices(const std::string& bot) {
  auto store = MUST(orbrand_store::Store::open_readonly(orbrand_ipc::database_path()));
  std::vector<std::string> out;
  for (const auto& item : MUST(store.items(bot, std::nullopt, 1000)))
    if (const auto* notice = std::get_if<tavik_core::model::Notice>(&item.content); notice && notice->is_error)
      out.push_back(notice->text);
  return out;
}

}  // namespace orbrandd_test
