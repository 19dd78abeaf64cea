// The command line's recipe and pack words against the real orbrandd-testing serving a fresh
// home: a bot exported to a file and imported again, and a pack signed at test time (openssl)
// installed, listed, refused an update and removed. The daemon trusts the key it is given in
// ORBRAND_TEST_PACK_KEY.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <string>

#include "child.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_ipc_testing/openssl_key.hpp"
#include "orbrand_store/store.hpp"
#include "serve_support.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using Json = nlohmann::ordered_json;

std::string testing_program() { return (testing_support::binary_dir() / "src/orbrandd/orbrandd-testing").string(); }

testing_support::RunOutput cli(std::vector<std::string> words) {
  words.insert(words.begin(), orbrandd_test::daemon_program());
  return testing_support::run(words);
}

// A fresh home with the bot "mybot", served by orbrandd-testing, which trusts the key made here.
struct Served {
  // Made in the store before the daemon starts.
  static std::string made_bot() {
    auto store = MUST(orbrand_store::Store::open(orbrand_ipc::database_path()));
    return MUST(store.create_bot(orbrand_ipc::NewBot{"mybot", "Answers mail", "Be brief.", orbrand_ipc::AgentKind::Claude,
                                                     std::nullopt}))
        .id;
  }

  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  std::string bot = made_bot();
  const orbrand_ipc_testing::OpensslKey key{home.path(), "publisher"};
  orbrandd_test::Child daemon{{{testing_program(), "serve"}, {{"ORBRAND_TEST_PACK_KEY", key.key()}}}};
};

class RecipesCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/openssl");
    served_ = std::make_unique<Served>();
    ASSERT_TRUE(served_->daemon.started()) << served_->daemon.start_error();
    ASSERT_TRUE(served_->daemon.wait_for_err("listening on")) << served_->daemon.err();
  }

  std::unique_ptr<Served> served_;
};

TEST_F(RecipesCommandLine, ExportImportAndThePackWords) {
  const auto& home = served_->home;
  const auto& key = served_->key;
  const std::string bot = served_->bot;

  const auto recipe_file = home.path() / "r.json";
  const auto exported = cli({"export", bot, recipe_file.string()});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const auto recipe = Json::parse(std::ifstream(recipe_file));
  EXPECT_EQ(recipe["name"], "mybot");
  EXPECT_FALSE(recipe.contains("id"));
  const auto imported = cli({"import", recipe_file.string(), "--yes"});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_NE(imported.out.find("\nMade mybot 2 ("), std::string::npos) << imported.out;
  EXPECT_NE(imported.out.find(", in rehearsal"), std::string::npos) << imported.out;
  const auto unknown = cli({"export", "x"});
  EXPECT_NE(unknown.exit_code, 0);
  EXPECT_NE(unknown.err.find("no bot x"), std::string::npos) << unknown.err;

  const auto pack_path = home.path() / "p.orbrandpack";
  std::ofstream(pack_path, std::ios::binary) << orbrand_ipc_testing::pack_file(
      R"({"id":"no.acme.regnskap","version":"1.0","name":"Regnskap","publisher":"Acme","recipes":[{"orbrand_recipe":1,"name":"Bokfører"}],"files":{"knowledge/a.md":"a"}})",
      &key);
  const auto installed = cli({"pack", "install", pack_path.string()});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const auto info = Json::parse(installed.out);
  EXPECT_EQ(info["id"], "no.acme.regnskap");
  EXPECT_EQ(info["verified"], "Test publisher");
  EXPECT_EQ(info["bot_names"], Json::array({"Bokfører"}));
  const auto listed = cli({"pack", "list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(Json::parse(listed.out).size(), 1u);
  const auto update = cli({"pack", "update", "no.acme.regnskap"});
  EXPECT_NE(update.exit_code, 0);
  EXPECT_NE(update.err.find("no newer version of «no.acme.regnskap» is waiting"), std::string::npos) << update.err;
  const auto removed = cli({"pack", "remove", "no.acme.regnskap"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(Json::parse(removed.out), Json::array());
  EXPECT_FALSE(std::filesystem::exists(home.path() / "packs" / "no.acme.regnskap"));
}

// A daily budget that is negative or no finite number is refused at every way into the daemon (the
// command line in its own words for a value, the rest with one plain message), and the bot keeps
// the budget it had.
TEST_F(RecipesCommandLine, BudgetsThatCannotBeMeantAreRefusedAtEveryWayIn) {
  const auto& home = served_->home;
  const auto& key = served_->key;
  const std::string bot = served_->bot;
  const std::string refused = "a daily budget is an amount of dollars, zero or more, not ";
  ASSERT_EQ(cli({"daily", bot, "2.5"}).exit_code, 0);

  // The command line names the word and the value as it was typed, as it does for every value.
  for (const std::string given : {"-3", "nan", "inf", "-1e400"}) {
    SCOPED_TRACE(given);
    const auto set = cli({"daily", bot, given});
    EXPECT_NE(set.exit_code, 0);
    EXPECT_EQ(set.err, "Error: daily: «" + given + "» is not an amount of US dollars such as 2.5, or none\n");
  }

  // A request on the socket.
  orbrandd_test::Client client(orbrand_ipc::socket_path());
  ASSERT_TRUE(client.send(R"({"id":1,"method":"hello","params":{"version":1}})" "\n"));
  ASSERT_TRUE(client.read_line());
  ASSERT_TRUE(client.send(R"({"id":2,"method":"update_bot","params":{"id":")" + bot +
                          R"(","patch":{"daily_budget_usd":-3}}})" "\n"));
  const auto reply = client.read_line();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Json::parse(*reply)["error"], refused + "-3") << *reply;

  // A recipe imported from a file, and one inside a pack.
  const auto recipe_file = home.path() / "r.json";
  std::ofstream(recipe_file) << R"({"orbrand_recipe":1,"name":"Spender","daily_budget_usd":-3})";
  const auto imported = cli({"import", recipe_file.string(), "--yes"});
  EXPECT_NE(imported.exit_code, 0);
  EXPECT_NE(imported.err.find(refused + "-3"), std::string::npos) << imported.err;
  const auto pack_path = home.path() / "p.orbrandpack";
  std::ofstream(pack_path, std::ios::binary) << orbrand_ipc_testing::pack_file(
      R"({"id":"no.acme.spender","version":"1.0","name":"Spender","publisher":"Acme",)"
      R"("recipes":[{"orbrand_recipe":1,"name":"Spender","daily_budget_usd":-0.5}],"files":{}})",
      &key);
  const auto installed = cli({"pack", "install", pack_path.string()});
  EXPECT_NE(installed.exit_code, 0);
  EXPECT_NE(installed.err.find(refused + "-0.5"), std::string::npos) << installed.err;

  // Nothing changed: the one bot, its budget as it was.
  const auto exported = cli({"export", bot});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_EQ(Json::parse(exported.out)["daily_budget_usd"], 2.5) << exported.out;
  auto store = MUST(orbrand_store::Store::open(orbrand_ipc::database_path()));
  EXPECT_EQ(MUST(store.bots()).size(), 1u);
}

}  // namespace
