// Domains as the real command line gives them to the real daemon on a temporary home: the shared
// table of mail domains taken and refused by `allow-domain` and `mail-alias`.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "child.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_policy/mailbox.hpp"
#include "orbrand_store/store.hpp"
#include "serve_support.hpp"
#include "terminal_environment.hpp"
#include "testing/mail_domains.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using orbrandd_test::Child;

// A daemon on a temporary home with one bot, "Post", started once the test has prepared its store.
struct NamesDaemon : orbrandd_test::TerminalEnvironment {
  std::string bot;
  std::optional<Child> daemon;

  NamesDaemon() : TerminalEnvironment("0") {
    auto store = MUST(orbrand_store::Store::open(orbrand_ipc::database_path()));
    bot = MUST(store.create_bot(orbrand_ipc::NewBot{"Post", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})).id;
  }
  ~NamesDaemon() {
    if (!daemon || daemon->ended()) return;
    daemon->signal(SIGTERM);
    daemon->wait_exit(std::chrono::seconds(120));
  }
  NamesDaemon(const NamesDaemon&) = delete;
  NamesDaemon& operator=(const NamesDaemon&) = delete;

  bool start() {
    daemon.emplace(orbrandd_test::ChildOptions{{orbrandd_test::daemon_program(), "serve"}, {{"ORBRAND_LOGIN_PATH", "off"}}});
    return daemon->started() && daemon->wait_for_err("listening on", std::chrono::seconds(120));
  }

  orbrand_ipc::Bot stored_bot() {
    auto store = MUST(orbrand_store::Store::open_readonly(orbrand_ipc::database_path()));
    return MUST(store.bot(bot));
  }
};

testing_support::RunOutput command(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {orbrandd_test::daemon_program()};
  argv.insert(argv.end(), words.begin(), words.end());
  return testing_support::run(argv);
}

// A host the domain reaches: the domain itself, or below a wildcard one of its sub-domains.
std::string host_of(std::string_view reached) {
  return reached.starts_with("*.") ? "post." + std::string(reached.substr(2)) : std::string(reached);
}

// Every row of the shared table: a domain the table takes becomes a rule that reaches the
// table's host and, after "post@", the bot's alias at it; a refused one is refused before the
// daemon is asked, and changes nothing.
TEST(CommandDomains, TakeAndRefuseTheSharedTable) {
  NamesDaemon d;
  ASSERT_TRUE(d.start()) << d.daemon->err();
  std::size_t rules = d.stored_bot().policy.rules.size();
  for (const auto& c : testing_support::mail_domain_cases) {
    SCOPED_TRACE(std::string(c.name) + ": «" + std::string(c.typed) + "»");
    const std::string typed(c.typed);
    const std::string alias = "post@" + typed;
    const bool taken = !c.reached.empty();

    const auto domain = command({"allow-domain", d.bot, typed});
    const auto stored = d.stored_bot();
    if (taken) {
      EXPECT_EQ(domain.exit_code, 0) << domain.err;
      ASSERT_EQ(stored.policy.rules.size(), ++rules);
      EXPECT_EQ(stored.policy.rules.back().recipient_domain, std::optional<std::string>(typed)) << "kept as typed";
      EXPECT_TRUE(orbrand_policy::at_domain("ola@" + host_of(c.reached), typed));
    } else {
      EXPECT_EQ(domain.exit_code, 1);
      EXPECT_EQ(domain.err, "Error: allow-domain: «" + typed + "» is not a mail domain such as example.com\n");
      EXPECT_EQ(stored.policy.rules.size(), rules);
    }

    if (c.typed.starts_with("*.")) continue;
    const auto before = d.stored_bot().mail_alias;
    const auto set = command({"mail-alias", d.bot, alias});
    const auto kept = d.stored_bot().mail_alias;
    if (taken) {
      EXPECT_EQ(set.exit_code, 0) << set.err;
      ASSERT_TRUE(kept.has_value());
      EXPECT_TRUE(orbrand_policy::at_domain(*kept, std::string(c.reached))) << *kept;
    } else {
      EXPECT_EQ(set.exit_code, 1);
      EXPECT_EQ(set.err, "Error: mail-alias: «" + alias +
                             "» is not a mail address such as post@example.com, or none\n");
      EXPECT_EQ(kept, before);
    }
  }
}

}  // namespace
