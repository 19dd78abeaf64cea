// Values the command words do not take, run as the real command line against the real daemon on
// a temporary home with one bot: each is refused with the word, the value and what the word
// takes, and the bot is left as it was. What the command line reads itself it refuses in English;
// what the daemon refuses (a service it does not know) comes in the daemon's language.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/store.hpp"
#include "serve_support.hpp"
#include "terminal_environment.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using orbrandd_test::Child;

struct Daemon : orbrandd_test::TerminalEnvironment {
  std::string bot;
  std::optional<Child> daemon;

  Daemon() : TerminalEnvironment("0") {
    {
      auto store = MUST(orbrand_store::Store::open(orbrand_ipc::database_path()));
      bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Post", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
    }
    daemon.emplace(orbrandd_test::ChildOptions{{orbrandd_test::daemon_program(), "serve"}, {{"ORBRAND_LOGIN_PATH", "off"}}});
  }
  ~Daemon() {
    if (daemon->ended()) return;
    daemon->signal(SIGTERM);
    daemon->wait_exit(std::chrono::seconds(120));
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool started() { return daemon->started() && daemon->wait_for_err("listening on", std::chrono::seconds(120)); }

  // The daemon's language, as the app's settings set it.
  bool speak(const std::string& lang) {
    orbrandd_test::Client client(orbrand_ipc::socket_path());
    return client.send(R"({"id":1,"method":"set_language","params":{"lang":")" + lang + "\"}}\n") &&
           client.read_line().has_value();
  }

  orbrand_ipc::Bot stored_bot() {
    auto store = MUST(orbrand_store::Store::open_readonly(orbrand_ipc::database_path()));
    return MUST(store.bot(bot));
  }
};

TEST(CommandValues, RefusedWithTheWordAndWhatItTakes) {
  Daemon d;
  ASSERT_TRUE(d.started()) << d.daemon->err();
  const auto before = d.stored_bot();
  const std::string services = "(applemail, github, gmail, outlook, teams, vendra, workspace)";
  const auto with_reason = [](std::string text, std::string reason) {
    return text + "\n\nCaused by:\n    " + reason;
  };

  struct Case {
    std::string name;
    std::string lang;  // the daemon's
    std::vector<std::string> words;
    std::string error;  // after "Error: ", without the last line feed
  };
  const std::vector<Case> cases = {
      {"budget, not a whole number", "en", {"budget", d.bot, "1.5"},
       with_reason("budget: «1.5» is not a whole number of tokens, or none", "invalid digit found in string")},
      {"budget, too large", "en", {"budget", d.bot, "18446744073709551616"},
       with_reason("budget: «18446744073709551616» is not a whole number of tokens, or none",
                   "number too large to fit in target type")},
      {"daily, not a number", "en", {"daily", d.bot, "abc"},
       with_reason("daily: «abc» is not an amount of US dollars such as 2.5, or none", "invalid float literal")},
      {"rehearsal, neither on nor off", "en", {"rehearsal", d.bot, "yes"}, "rehearsal: «yes» is not on or off"},
      {"require-approval, no such class", "en", {"require-approval", d.bot, "payments"},
       "require-approval: «payments» is not an action class (read, draft, internal, send, finance, destructive)"},
      {"connect, no such service", "en", {"connect", d.bot, "bogus"},
       "connect: «bogus» is not a service " + services},
      {"ntfy chat, neither on nor off", "en", {"ntfy", "chat", "maybe"}, "ntfy chat: «maybe» is not on or off"},
      {"summary, no such month", "en", {"summary", "2026-13"}, "summary: «2026-13» is not a month such as 2026-10"},
      {"proof, no such day", "en", {"proof", "--from", "2026-02-30"},
       "proof --from: «2026-02-30» is not a date such as 2026-10-01"},
      {"connect, the daemon speaking Norwegian Bokmål", "nb", {"connect", d.bot, "bogus"},
       "connect: «bogus» er ikke en tjeneste " + services},
      {"budget, the command line speaking English all the same", "nb", {"budget", d.bot, "1.5"},
       with_reason("budget: «1.5» is not a whole number of tokens, or none", "invalid digit found in string")},
  };
  std::string lang = "en";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lang != lang) {
      ASSERT_TRUE(d.speak(c.lang));
      lang = c.lang;
    }
    std::vector<std::string> argv = {orbrandd_test::daemon_program()};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const auto ran = testing_support::run(argv);
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "Error: " + c.error + "\n");
  }
  EXPECT_EQ(d.stored_bot(), before);
  auto store = MUST(orbrand_store::Store::open_readonly(orbrand_ipc::database_path()));
  EXPECT_TRUE(MUST(store.connections(d.bot)).empty());
}

}  // namespace
