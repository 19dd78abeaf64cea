// The documents tools as the daemon's engine holds them: in their slot, available to every bot,
// saving into the bot's folder and taking attachments from the mail connectors the engine built.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json_value.hpp"
#include "orbrand_connectors/testing/test_connector.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "testing/mcp_script.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using orbrand_connectors::testing::Description;
using orbrand_connectors::testing::TestConnector;

TEST(DocumentsInTheEngine, SavesFilesAndAttachmentsForABot) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  testing_support::TempHome home;
  const auto user = home.path() / "me";
  const testing_support::ScopedEnv vault("ORBRAND_VAULT", "memory");
  const testing_support::ScopedEnv webhook("ORBRAND_WEBHOOK_PORT", "0");
  const testing_support::ScopedEnv home_env("HOME", user.c_str());
  const testing_support::ScopedEnv folders("ORBRAND_FOLDERS", (user / "Orbrand").c_str());
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
  const auto bot = MUST(store.create_bot(orbrand_ipc::NewBot{.name = "Regnskap"})).id;
  Description testpost{.id = "testpost"};
  testpost.attachment = orbrand_connectors::testing::ScriptedService{.count = 4};
  orbrandd::StartOptions options;
  options.in_slot["testpost"] = std::make_shared<TestConnector>(std::move(testpost));
  auto start = orbrandd::Engine::start(home.path(), std::move(store), std::move(options));
  auto engine = MUST(runtime.block_on(std::move(start)));

  const auto& connectors = engine->connectors();
  const auto documents = std::find_if(connectors.begin(), connectors.end(),
                                      [](const auto& connector) { return connector->id() == "documents"; });
  ASSERT_NE(documents, connectors.end());
  EXPECT_TRUE((*documents)->available_for(bot));
  const auto call = [&](std::string_view tool, std::string_view args) {
    return MUST((*documents)->execute(bot, tool, MUST(base::json::Value::parse(args))));
  };
  EXPECT_EQ(call("documents_save", R"({"name":"Rapport.docx","content":"# Hei\n\nTekst"})"),
            "Saved ~/Orbrand/Regnskap/Rapport.docx.");
  EXPECT_EQ(call("documents_save_attachment", R"({"id":"m1","name":"scan.PDF","save_as":"Kvittering"})"),
            "Saved «scan.PDF» as ~/Orbrand/Regnskap/Kvittering.pdf.");
  EXPECT_EQ(fs::file_size(user / "Orbrand/Regnskap/Kvittering.pdf"), 4u);
  EXPECT_GT(fs::file_size(user / "Orbrand/Regnskap/Rapport.docx"), 0u);

  // The bot's agent reaches them through the gateway: a draft is carried out at once.
  const auto url = "http://127.0.0.1:" + std::to_string(engine->gateway().port()) + "/mcp";
  const auto token = engine->gateway().issue(bot);
  const auto steps = nlohmann::json::array(
      {{{"connect", token}},
       {{"call", "documents_save"}, {"arguments", {{"name", "Kvitteringer.csv"}, {"content", "Dato,Beløp"}}}}});
  const auto run = testing_support::run_mcp_script(url, steps.dump());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("Saved ~/Orbrand/Regnskap/Kvitteringer.csv."), std::string::npos) << run.out;
  std::ifstream saved(user / "Orbrand/Regnskap/Kvitteringer.csv");
  std::stringstream text;
  text << saved.rdbuf();
  EXPECT_EQ(text.str(), "Dato,Beløp");

  engine->shutdown();
  engine.reset();
  runtime.leave();
}

}  // namespace
