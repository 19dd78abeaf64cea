// Domains and names as the real command line and the socket give them to the real daemon on a
// temporary home: the shared table of mail domains taken and refused by `allow-domain` and
// `mail-alias`, and names that would break lines or turn text around refused wherever a bot,
// routine or case is named, while names stored before that check print visibly on one line.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

  // One request on its own connection; the reply line.
  std::string ask(const std::string& method, const std::string& params) {
    orbrandd_test::Client client(orbrand_ipc::socket_path());
    EXPECT_TRUE(client.send(R"({"id":1,"method":")" + method + R"(","params":)" + params + "}\n"));
    return client.read_line().value_or("");
  }

  // Writes straight into the database, as an earlier build could have stored it.
  void write(const std::string& sql) {
    const auto ran = testing_support::run({"/usr/bin/sqlite3", orbrand_ipc::database_path().string(), sql});
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
  }
};

testing_support::RunOutput command(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {orbrandd_test::daemon_program()};
  argv.insert(argv.end(), words.begin(), words.end());
  return testing_support::run(argv);
}

// A text as a JSON string: the control characters escaped, every other character as it stands.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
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

// A name with a line break, a tab or a character that turns the text around is refused where a
// bot, a routine or a case is named, in the daemon's language; a name without one is taken, its
// blanks at the ends trimmed as always.
TEST(CommandNames, RefuseWhatBreaksLinesOrTurnsTextAround) {
  NamesDaemon d;
  ASSERT_TRUE(d.start()) << d.daemon->err();
  struct Case {
    std::string name;
    std::string given;
    std::string shown;  // as the refusal shows it; empty: taken
  };
  const Case cases[] = {
      {"a line feed", "Post\nFaktura", "Post␊Faktura"},
      {"a carriage return", "Post\rFaktura", "Post␍Faktura"},
      {"a tab", "Post\tFaktura", "Post␉Faktura"},
      {"a right-to-left override", "Faktura\u202Egnp.exe", "Faktura<U+202E>gnp.exe"},
      {"a left-to-right embedding", "Faktura\u202Ax", "Faktura<U+202A>x"},
      {"a right-to-left isolate", "Faktura\u2067x\u2069", "Faktura<U+2067>x<U+2069>"},
      {"a line separator", "Post\u2028Faktura", "Post<U+2028>Faktura"},
      {"a next line", "Post\u0085Faktura", "Post<U+0085>Faktura"},
      {"a delete", "Post\x7F", "Post<U+007F>"},
      {"an escape", "Post\x1B[31m", "Post␛[31m"},
      {"blanks and a line feed at the ends", " \nFaktura\n ", ""},
      {"letters of any script", "Åse مساعد 助手", ""},
      {"a right-to-left mark", "مساعد\u200F 2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = command({"new", c.given});
    if (c.shown.empty()) {
      EXPECT_EQ(made.exit_code, 0) << made.err;
      continue;
    }
    EXPECT_EQ(made.exit_code, 1);
    const std::string refusal = "«" + c.shown + "» cannot be a name: names hold no line breaks, tabs or other control "
                                "characters, nor characters that turn text around";
    EXPECT_EQ(made.err, "Error: " + refusal + "\n");

    // The same from the socket, for each kind of name a user gives.
    const std::string json_name = json_string(c.given);
    EXPECT_NE(d.ask("update_bot", R"({"id":")" + d.bot + R"(","patch":{"name":)" + json_name + "}}")
                  .find(R"("error":)"),
              std::string::npos);
    EXPECT_NE(d.ask("create_routine", R"({"bot":")" + d.bot + R"(","name":)" + json_name +
                                          R"(,"prompt":"Look at the mail","schedule":{"kind":"interval","minutes":60}})")
                  .find(R"("error":)"),
              std::string::npos);
    EXPECT_NE(d.ask("new_case", R"({"title":)" + json_name + "}").find(R"("error":)"), std::string::npos);
  }
  EXPECT_EQ(d.stored_bot().name, "Post");
  auto store = MUST(orbrand_store::Store::open_readonly(orbrand_ipc::database_path()));
  EXPECT_TRUE(MUST(store.routines(std::optional<std::string>(d.bot))).empty());
  EXPECT_TRUE(MUST(store.cases(std::nullopt, true)).empty());

  // The daemon's language is the refusal's.
  ASSERT_NE(d.ask("set_language", R"({"lang":"nb"})"), "");
  const auto norwegian = command({"new", "Post\tFaktura"});
  EXPECT_EQ(norwegian.err, "Error: «Post␉Faktura» kan ikke være et navn: navn har ingen linjeskift, tabulatorer eller "
                           "andre kontrolltegn, og ingen tegn som snur teksten\n");
}

// Names an earlier build stored with such characters: `bots` and `routines` print each on one
// line with them made visible, and the bot's other settings still change while its name stays.
TEST(CommandNames, NamesStoredBeforeShowVisibly) {
  NamesDaemon d;
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  {
    auto store = MUST(orbrand_store::Store::open(orbrand_ipc::database_path()));
    MUST(store.create_routine(d.bot, "Morning", "Look at the mail", tavik_core::orchestration::Interval{60},
                              std::nullopt, "user"));
  }
  d.write("UPDATE bots SET name = 'Post' || char(10) || 'Faktura' || char(9) || 'x' WHERE id = '" + d.bot + "';"
          "UPDATE routines SET name = 'Morning' || char(8238) || 'txt.exe';");
  ASSERT_TRUE(d.start()) << d.daemon->err();

  const auto bots = command({"bots"});
  EXPECT_EQ(bots.exit_code, 0) << bots.err;
  EXPECT_EQ(std::count(bots.out.begin(), bots.out.end(), '\n'), 1) << bots.out;
  EXPECT_NE(bots.out.find("Post␊Faktura␉x"), std::string::npos) << bots.out;
  const auto routines = command({"routines"});
  EXPECT_EQ(routines.exit_code, 0) << routines.err;
  EXPECT_NE(routines.out.find("«Morning<U+202E>txt.exe»"), std::string::npos) << routines.out;
  EXPECT_EQ(routines.out.find("\u202E"), std::string::npos);

  // Changing another setting sends no new name: the bot keeps its stored one.
  EXPECT_EQ(command({"daily", d.bot, "5"}).exit_code, 0);
  const std::string held = json_string(d.stored_bot().name);
  EXPECT_EQ(d.ask("update_bot", R"({"id":")" + d.bot + R"(","patch":{"name":)" + held + R"(,"rehearsal":true}})")
                .find(R"("error":)"),
            std::string::npos)
      << "a client sending its whole form back sends the name it holds";
  const auto bot = d.stored_bot();
  EXPECT_EQ(bot.name, "Post\nFaktura\tx");
  EXPECT_TRUE(bot.rehearsal);
  EXPECT_EQ(bot.daily_budget_usd, std::optional<double>(5.0));
}

}  // namespace
