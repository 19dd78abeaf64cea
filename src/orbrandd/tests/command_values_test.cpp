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
      {"summary, a year of two digits", "en", {"summary", "26-01"}, "summary: «26-01» is not a month such as 2026-10"},
      {"summary, a month of one digit", "en", {"summary", "2026-1"}, "summary: «2026-1» is not a month such as 2026-10"},
      {"proof, no such day", "en", {"proof", "--from", "2026-02-30"},
       "proof --from: «2026-02-30» is not a date such as 2026-10-01"},
      {"proof, an end before the start", "en", {"proof", "--from", "2026-01-01", "--to", "2025-01-01"},
       "proof --to: «2025-01-01» is not a date on or after 2026-01-01"},
      {"mail-alias, not an address", "en", {"mail-alias", d.bot, "notanaddress"},
       "mail-alias: «notanaddress» is not a mail address such as post@example.com, or none"},
      {"allow-domain, not a domain", "en", {"allow-domain", d.bot, "not a domain"},
       "allow-domain: «not a domain» is not a mail domain such as example.com"},
      {"confidential, no domains", "en", {"confidential", d.bot, ",,"},
       "confidential: «,,» is not a list of senders, domains or words, separated by commas, or none"},
      {"daily, below zero", "en", {"daily", d.bot, "-3"}, "daily: «-3» is not an amount of US dollars such as 2.5, or none"},
      {"daily, without end", "en", {"daily", d.bot, "inf"}, "daily: «inf» is not an amount of US dollars such as 2.5, or none"},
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

// The checks above refuse only what cannot be right: an address with capitals and blanks, a
// domain with its sub-domains, a list with an empty piece, a budget of nothing and a month as
// YYYY-MM are taken, and stored as the daemon keeps them.
TEST(CommandValues, WhatCanBeRightIsTaken) {
  Daemon d;
  ASSERT_TRUE(d.started()) << d.daemon->err();
  const std::vector<std::vector<std::string>> taken = {
      {"mail-alias", d.bot, " Post@Example.com "},
      {"allow-domain", d.bot, "*.example.no"},
      {"confidential", d.bot, "a.no,,b.no"},
      {"daily", d.bot, "0"},
  };
  for (const auto& words : taken) {
    SCOPED_TRACE(words[0]);
    std::vector<std::string> argv = {orbrandd_test::daemon_program()};
    argv.insert(argv.end(), words.begin(), words.end());
    const auto ran = testing_support::run(argv);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(ran.out, "ok\n");
  }
  const auto bot = d.stored_bot();
  EXPECT_EQ(bot.mail_alias, std::optional<std::string>("post@example.com"));
  ASSERT_FALSE(bot.policy.rules.empty());
  EXPECT_EQ(bot.policy.rules.back().recipient_domain, std::optional<std::string>("*.example.no"));
  EXPECT_EQ(bot.confidential, (std::vector<std::string>{"a.no", "b.no"}));
  EXPECT_EQ(bot.daily_budget_usd, std::optional<double>(0.0));

  const auto month = testing_support::run({orbrandd_test::daemon_program(), "summary", "2026-02"});
  EXPECT_EQ(month.exit_code, 0) << month.err;
  EXPECT_NE(month.out, "");
}

// A `--help` or `-h` where an option may stand among a word's arguments (not as a message)
// prints what `<word> --help` prints and does nothing else: against the daemon nothing is made
// or changed, and with no daemon to reach it prints the same, so it never even connected; files
// it names are not read.
TEST(CommandValues, HelpAnywhereAmongTheArgumentsDoesNothingElse) {
  Daemon d;
  ASSERT_TRUE(d.started()) << d.daemon->err();
  const auto recipe = d.home.path() / "post.json";
  const auto exported = testing_support::run({orbrandd_test::daemon_program(), "export", d.bot, recipe.string()});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const auto before = d.stored_bot();
  const std::string missing = (d.home.path() / "missing.pack").string();

  const std::vector<std::vector<std::string>> asked = {
      {"new", "Foo", "--help"},
      {"new", "Foo", "Bar", "-h"},
      {"delete", d.bot, "--help"},
      {"remember", d.bot, "tea", "-h"},
      {"send", d.bot, "hello", "--help"},
      {"send", d.bot, "hello", "-h", "--file", missing},
      {"ask", "--stdin", "-h"},
      {"reject", "a1", "--reason", "--help"},
      {"daily", d.bot, "--help"},
      {"budget", "-h"},
      {"confidential", d.bot, ",,", "--help"},
      {"connect", d.bot, "github", "-h"},
      {"claude-token", "--help"},
      {"vendra", "connect", "https://vendra.example", "--help"},
      {"skill", "list", "--help"},
      {"skill", "list", d.bot, "-h"},
      {"pack", "install", "--help"},
      {"pack", "install", missing, "-h"},
      {"pack", "preview", missing, "--help"},
      {"import", "--yes", "--help"},
      {"import", recipe.string(), "--yes", "--live", "-h"},
      {"proof", "key", "--help"},
      {"proof", "--from", "2026-01-01", "--help"},
      {"summary", "26-01", "-h"},
  };
  const auto run_with = [](const std::vector<std::string>& words, const std::vector<std::string>& env) {
    std::vector<std::string> argv = {orbrandd_test::daemon_program()};
    argv.insert(argv.end(), words.begin(), words.end());
    // Standard input holds a token, as a piped one would: nothing may take it.
    return testing_support::run(argv, "ghp_piped\n", env);
  };
  const std::string nowhere = "ORBRAND_SOCKET=" + (d.home.path() / "nobody.sock").string();
  for (const auto& words : asked) {
    std::string line;
    for (const auto& word : words) line += word + " ";
    SCOPED_TRACE(line);
    const auto first = run_with({words[0], "--help"}, {});
    ASSERT_EQ(first.exit_code, 0);
    ASSERT_EQ(first.out.rfind("usage: orbrandd " + words[0], 0), 0u) << first.out;
    for (const auto& env : {std::vector<std::string>{}, std::vector<std::string>{nowhere}}) {
      const auto ran = run_with(words, env);
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
      EXPECT_EQ(ran.out, first.out);
      EXPECT_EQ(ran.err, "");
    }
  }
  EXPECT_EQ(d.stored_bot(), before);
  auto store = MUST(orbrand_store::Store::open_readonly(orbrand_ipc::database_path()));
  EXPECT_EQ(MUST(store.bots()).size(), 1u);
  EXPECT_TRUE(MUST(store.memories(d.bot)).empty());
  EXPECT_TRUE(MUST(store.connections(d.bot)).empty());
}

// A bot that is not there has an empty list of connections, as a list that races its deletion
// would; checking it or connecting it is refused naming it, where an empty check would read as a
// bot without mail. A service `connect_token` does not take is refused under that request's own
// name.
TEST(CommandValues, AnUnknownBotHasNoConnectionsAndIsNotChecked) {
  Daemon d;
  ASSERT_TRUE(d.started()) << d.daemon->err();
  const auto checked = testing_support::run({orbrandd_test::daemon_program(), "check", "b9"});
  EXPECT_EQ(checked.exit_code, 1);
  EXPECT_EQ(checked.out, "");
  EXPECT_EQ(checked.err, "Error: no bot b9\n");
  const auto connected = testing_support::run({orbrandd_test::daemon_program(), "connect", "b9", "github"});
  EXPECT_EQ(connected.exit_code, 1);
  EXPECT_EQ(connected.err, "Error: no bot b9\n");

  orbrandd_test::Client client(orbrand_ipc::socket_path());
  const std::pair<std::string, std::string> asked[] = {
      {R"({"id":1,"method":"connections","params":{"bot":"b9"}})",
       R"({"kind":"reply","id":1,"result":{"type":"connections","data":[]}})"},
      {R"({"id":2,"method":"check","params":{"bot":"b9"}})", R"({"kind":"reply","id":2,"error":"no bot b9"})"},
      {R"({"id":3,"method":"connect_token","params":{"bot":")" + d.bot + R"(","connector":"gmail","token":"x"}})",
       R"x({"kind":"reply","id":3,"error":"connect_token: «gmail» is not a service that takes a token (github, vendra, workspace)"})x"},
      {R"({"id":4,"method":"connect_token","params":{"bot":"b9","connector":"github","token":"ghp_x"}})",
       R"({"kind":"reply","id":4,"error":"no bot b9"})"},
  };
  for (const auto& [request, reply] : asked) {
    SCOPED_TRACE(request);
    ASSERT_TRUE(client.send(request + "\n"));
    auto line = client.read_line();
    while (line && line->starts_with(R"({"kind":"event")")) line = client.read_line();
    EXPECT_EQ(line, std::optional<std::string>(reply));
  }
}

}  // namespace
