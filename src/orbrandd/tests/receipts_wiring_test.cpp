// Receipt matching and exchange rates as the daemon's engine holds them: in their slots, over
// the test mailbox the engine opened in its home, and reached by a bot's agent through the
// gateway, which fences the matching's answer as outside text.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "testing/fake_service.hpp"
#include "testing/mcp_script.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

// Runs one bot's two gateway calls against a real engine on a temporary home and checks the exact
// text that comes back. The environment, the mailbox and the bank statement are laid out first,
// then the bot is made in the store and the engine takes that store over. A scripted MCP client
// connects with a token issued for the bot, matches the statement against the mail and asks for a
// dollar rate, which comes from a local fake of the bank.
TEST(ReceiptsInTheEngine, AMatchAndARateThroughTheGateway) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  testing_support::TempHome home;
  const auto user = home.path() / "me";
  const testing_support::ScopedEnv vault("ORBRAND_VAULT", "memory");
  const testing_support::ScopedEnv webhook("ORBRAND_WEBHOOK_PORT", "0");
  const testing_support::ScopedEnv home_env("HOME", user.c_str());
  const testing_support::ScopedEnv folders("ORBRAND_FOLDERS", (user / "Orbrand").c_str());
  const testing_support::ScopedTz tz("Europe/Oslo");
  testing_support::FakeService norges_bank("norges_bank");
  ASSERT_TRUE(norges_bank.ok()) << norges_bank.error();
  // The address exists only once the fake service is up, hence the check before it.
  const testing_support::ScopedEnv api("ORBRAND_NORGES_BANK_API", norges_bank.url().c_str());

  // The test mailbox's inbox and the bot's statement, in place before the engine starts.
  fs::create_directories(home.path() / "testpost");
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // the engine starts.
  std::ofstream(home.path() / "testpost" / "inbox.json")
      << R"([{"id":"m1","from":"Tornvang AS <post@tornvang.no>","to":["du@orbrand.example"],"subject":"Kvittering",)"
         R"("body":"Å betale: 1 490,00 kr","received_at":"2026-05-14T09:00:00+02:00"}])";
  fs::create_directories(user / "Orbrand" / "Regnskap");
  std::ofstream(user / "Orbrand" / "Regnskap" / "konto.csv")
      << "Dato;Forklaring;Rentedato;Ut fra konto;Inn på konto\n14.05.2026;VISA 1234 Tornvang AS OSLO;15.05.2026;1 490,00;\n";

  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
  // The bot has to be made here, because the store is moved into the engine on the next line.
  const auto bot = MUST(store.create_bot(orbrand_ipc::NewBot{.name = "Regnskap"})).id;
  auto start = orbrandd::Engine::start(home.path(), std::move(store));
  auto engine = MUST(runtime.block_on(std::move(start)));

  const auto& connectors = engine->connectors();
  std::vector<std::string> ids;
  for (const auto& connector : connectors) ids.emplace_back(connector->id());
  // Pins the order relative to mail, not the absolute slots: currency comes right after it, then
  // documents.
  const auto mail = std::find(ids.begin(), ids.end(), "mail");
  ASSERT_NE(mail, ids.end());
  EXPECT_EQ(*(mail + 1), "currency");
  EXPECT_EQ(*(mail + 2), "documents");

  const auto url = "http://127.0.0.1:" + std::to_string(engine->gateway().port()) + "/mcp";
  const auto token = engine->gateway().issue(bot);
  const auto steps = nlohmann::json::array(
      {{{"connect", token}},
       {{"call", "mail_match_transactions"}, {"arguments", {{"file", "konto.csv"}}}},
       {{"call", "currency_rate"}, {"arguments", {{"currency", "usd"}, {"date", "2026-05-17"}, {"amount", 12.5}}}}});
  const auto run = testing_support::run_mcp_script(url, steps.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The search window is wider than the statement: five days before its first date (14 to 9 May)
  // and fourteen after its last (14 to 28 May).
  EXPECT_NE(run.out.find("1 transactions from 2026-05-14 to 2026-05-14; 1 mails searched from 2026-05-09 to 2026-05-28."),
            std::string::npos)
      << run.out;
  // The header counts as row 1, so the only transaction is row 2. Its amount stands in the
  // outgoing column and is shown negative, yet it matches the unsigned 1 490,00 in the mail.
  EXPECT_NE(run.out.find("- row 2 · 2026-05-14 · -1 490,00 · VISA 1234 Tornvang AS OSLO → id m1 · Tornvang AS "
                         "<post@tornvang.no> · «Kvittering» · 2026-05-14 · the amount is in the mail"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("the mailbox, matched with the transaction list"), std::string::npos) << run.out;
  // 17 May 2026 is a Sunday, so Friday's rate applies: 12.5 × 10.1234 = 126.5425, shown as 126.54.
  // The currency was asked for in lower case.
  EXPECT_NE(run.out.find("Norges Bank, USD on 2026-05-15 (the last business day on or before 2026-05-17): 1 USD = "
                         "10.1234 NOK. 12.50 USD = 126.54 NOK. A card used abroad is charged 1-2.5 % above this."),
            std::string::npos)
      << run.out;

  // The engine is shut down and destroyed while the runtime that started it still exists.
  engine->shutdown();
  engine.reset();
  runtime.leave();
}

}  // namespace
