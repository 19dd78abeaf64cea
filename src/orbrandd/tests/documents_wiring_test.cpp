// The documents tools as the daemon's engine holds them: in their slot, available to every bot,
// saving into the bot's folder and taking attachments from the mail connectors the engine built.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>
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

// A home for the engine and a user's home beside it, with the documents made by `helper`.
struct Homes {
  // The helper defaults to the converter from the build tree; a test that must control how long a
  // document takes passes its own program, which reaches the engine through ORBRAND_CONVERT.
  explicit Homes(const fs::path& helper = testing_support::binary_dir() / "src/orbrandd/orbrand-convert")
      : user(home.path() / "me"),
        home_env("HOME", user.c_str()),
        folders("ORBRAND_FOLDERS", (user / "Orbrand").c_str()),
        convert("ORBRAND_CONVERT", helper.c_str()) {}

  // Declaration order matters here: `user` is made from `home`, and `home_env` and `folders` from
  // `user`, so moving a member up would read one that is not yet built.
  testing_support::TempHome home;
  fs::path user;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  // Port 0 leaves the choice of a free port to the system, so engines of tests running at the same
  // time do not compete for one.
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  testing_support::ScopedEnv home_env;
  testing_support::ScopedEnv folders;
  testing_support::ScopedEnv convert;
};

// Goes the same way twice: first by calling the connector directly, then through the gateway with
// a bot's token, and checks both the answer and the file on disk.
TEST(DocumentsInTheEngine, SavesFilesAndAttachmentsForABot) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  const Homes homes;
  const auto& home = homes.home;
  const auto& user = homes.user;
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
  // The bot is made and its id kept before the store is moved into the engine, since `store` is
  // not usable here afterwards.
  const auto bot = MUST(store.create_bot(orbrand_ipc::NewBot{.name = "Regnskap"})).id;
  Description testpost{.id = "testpost"};
  // The count of 4 comes back below as the 4 bytes expected of Kvittering.pdf.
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
  // Both the parsing and the call go through MUST, so the comparisons below only deal with the
  // text of a successful answer.
  const auto call = [&](std::string_view tool, std::string_view args) {
    return MUST((*documents)->execute(bot, tool, MUST(base::json::Value::parse(args))));
  };
  EXPECT_EQ(call("documents_save", R"({"name":"Rapport.docx","content":"# Hei\n\nTekst"})"),
            "Saved ~/Orbrand/Regnskap/Rapport.docx.");
  // `save_as` has no extension, so the saved name takes it from the attachment, in lower case:
  // scan.PDF saved as Kvittering becomes Kvittering.pdf.
  EXPECT_EQ(call("documents_save_attachment", R"({"id":"m1","name":"scan.PDF","save_as":"Kvittering"})"),
            "Saved «scan.PDF» as ~/Orbrand/Regnskap/Kvittering.pdf.");
  EXPECT_EQ(fs::file_size(user / "Orbrand/Regnskap/Kvittering.pdf"), 4u);
  EXPECT_GT(fs::file_size(user / "Orbrand/Regnskap/Rapport.docx"), 0u);

  // The bot's agent reaches them through the gateway: a draft is carried out at once.
  const auto url = "http://127.0.0.1:" + std::to_string(engine->gateway().port()) + "/mcp";
  // The token is issued for this bot, and the script connects with it; that is how the call
  // without any bot id still ends in the Regnskap folder.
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
  // The whole file is compared, so a CSV must hold just the given text, with the ø intact and no
  // line end added.
  EXPECT_EQ(text.str(), "Dato,Beløp");

  // The engine is stopped and destroyed before the runtime that its work runs on is left.
  engine->shutdown();
  engine.reset();
  runtime.leave();
}

// Gone for good: not running and reaped (an unreaped process still answers a signal).
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(DocumentsInTheEngine, InterruptAndShutdownEndTheDocumentBeingMade) {
  // A helper that never ends by itself: it writes its number down and sleeps.
  const testing_support::TempHome stand_in;
  const auto started = stand_in.path() / "started";
  const auto helper = stand_in.path() / "stand-in";
  // `exec` keeps the process id, so the number written by the shell is also that of the sleep.
  // Numbers are appended, so each document started adds one line to the file.
  std::ofstream(helper) << "#!/bin/sh\necho $$ >> '" << started.string() << "'\nexec /bin/sleep 600\n";
  fs::permissions(helper, fs::perms::owner_all);
  const Homes homes(helper);
  const auto& home = homes.home;
  const auto& user = homes.user;
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
  const auto bot = MUST(store.create_bot(orbrand_ipc::NewBot{.name = "Regnskap"})).id;
  auto engine = MUST(runtime.block_on(orbrandd::Engine::start(home.path(), std::move(store), {})));
  const auto& connectors = engine->connectors();
  const auto documents = *std::find_if(connectors.begin(), connectors.end(),
                                       [](const auto& connector) { return connector->id() == "documents"; });
  // Reads the file anew at each call; before the first helper has run there is no file, and the
  // list is empty.
  const auto pids = [&] {
    std::vector<pid_t> read;
    std::ifstream in(started);
    for (pid_t pid = 0; in >> pid;) read.push_back(pid);
    return read;
  };
  // Starts a save on another thread, because `execute` does not return while the helper sleeps,
  // waits until one more helper has written its number, then calls `end` and gives back what the
  // save answered, be it a result or an error text.
  const auto save_while = [&](std::function<void()> end) {
    const auto before = pids().size();
    auto saving = std::async(std::launch::async, [&] {
      auto saved = documents->execute(bot, "documents_save",
                                      MUST(base::json::Value::parse(R"({"name":"Rapport.docx","content":"# Hei"})")));
      return saved ? saved.value() : saved.error().to_string();
    });
    // Waits (at most a minute, whatever the machine) for the helper to run.
    for (int i = 0; i < 6000 && pids().size() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // An expectation and not an assertion: `end` must still be called after a failure, as it is
    // what lets the waiting save return.
    EXPECT_EQ(pids().size(), before + 1);
    end();
    // Waits for the save to return before looking at the helper. `gone` is then asked once,
    // without polling, so the helper must be ended and reaped by the time the tool answers.
    auto said = saving.get();
    if (pids().size() > before) {
      EXPECT_TRUE(gone(pids().back()));
    }
    return said;
  };

  // An interrupt ends only the document under way: the next save starts a new helper on the same
  // engine. The two endings are told apart by the reason in the answer.
  EXPECT_EQ(save_while([&] { MUST(engine->interrupt(bot)); }), "the document was not made: your run was interrupted");
  EXPECT_EQ(save_while([&] { engine->shutdown(); }), "the document was not made: Orbrand is stopping");
  EXPECT_FALSE(fs::exists(user / "Orbrand/Regnskap/Rapport.docx"));
  // The shutdown was already done inside the second save, so only destroying the engine and
  // leaving the runtime remain.
  engine.reset();
  runtime.leave();
}

}  // namespace
