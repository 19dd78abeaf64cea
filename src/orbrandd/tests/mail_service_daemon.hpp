#pragma once
// The real daemon on a temporary home beside the fake of a mail service (started with `--log`, so
// the test reads every request it answered), with one Claude Code bot "Post" played by the
// scripted stand-in: what the end-to-end tests of the mail connectors share. The daemon is asked
// to end with SIGTERM and reaped.

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/store.hpp"
#include "terminal_environment.hpp"
#include "testing/logged_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace orbrandd_test {

// A command's status and output, for a failure message.
inline std::string described(const testing_support::RunOutput& ran) {
  return "status " + std::to_string(ran.exit_code) + "\nstdout:\n" + ran.out + "\nstderr:\n" + ran.err;
}

struct MailServiceDaemon : TerminalEnvironment {
  using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

  testing_support::LoggedFake service;
  std::string bot;
  std::optional<Child> daemon;

  // `fake_args` is called with the user's folder before the fake starts; `environment` (given the
  // fake's address) is what the daemon is started with beyond the scripted agent.
  template <class FakeArgs, class DaemonEnvironment>
  MailServiceDaemon(const char* webhook_port, const std::string& fake, FakeArgs fake_args,
                    DaemonEnvironment environment)
      : TerminalEnvironment(webhook_port), service(user.path(), fake, fake_args(user.path())) {
    {
      auto store = MUST(orbrand_store::Store::open(orbrand_ipc::database_path()));
      bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Post", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    }
    const auto agent = testing_support::source_dir() / "src/orbrandd/tests/fixtures/scripted_claude.py";
    Environment set = {{"ORBRAND_AGENT_CLAUDE", agent.string()}, {"ORBRAND_LOGIN_PATH", "off"}};
    for (auto& pair : environment(service.url())) set.push_back(std::move(pair));
    daemon.emplace(ChildOptions{{daemon_program(), "serve"}, std::move(set)});
  }
  ~MailServiceDaemon() {
    if (daemon && !daemon->ended()) {
      daemon->signal(SIGTERM);
      daemon->wait_exit(std::chrono::seconds(120));
    }
  }
  MailServiceDaemon(const MailServiceDaemon&) = delete;
  MailServiceDaemon& operator=(const MailServiceDaemon&) = delete;

  bool started() { return daemon->started() && daemon->wait_for_err("listening on", std::chrono::seconds(120)); }

  testing_support::RunOutput orbrandd(std::vector<std::string> words) {
    words.insert(words.begin(), daemon_program());
    return testing_support::run(words);
  }
  // The user connects the bot to `connector`: the address the command prints goes to a browser
  // (curl following the redirects), the daemon finishes the sign-in. The connected account, or
  // what went wrong.
  std::string connect(const std::string& connector) {
    const auto asked = orbrandd({"connect", bot, connector});
    if (asked.exit_code != 0) return described(asked);
    const auto browsed =
        testing_support::run({"/usr/bin/curl", "-sL", "--max-time", "30", asked.out.substr(0, asked.out.find('\n'))});
    if (browsed.exit_code != 0) return "the browser failed: " + browsed.err;
    for (int i = 0; i < 600; ++i) {
      const std::string account = sql("SELECT account FROM connections WHERE connector = '" + connector + "';");
      if (!account.empty()) return account.substr(0, account.size() - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "no connection was stored";
  }
  std::string sql(const std::string& query) {
    return testing_support::run({"/usr/bin/sqlite3", "-readonly", orbrand_ipc::database_path().string(), query}).out;
  }
};

}  // namespace orbrandd_test
