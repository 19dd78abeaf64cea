// The pack feed and the pack tools as the user reaches them: `orbrandd pack check` against the
// real orbrandd-testing reading the fake feed host, and the tool list a pack's bot sees through
// the engine's gateway before and after its pack is removed.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "child.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc_testing/openssl_key.hpp"
#include "orbrand_ipc_testing/pack.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/engine_adapter.hpp"
#include "orbrandd/engine_operations.hpp"
#include "orbrandd/runtime.hpp"
#include "testing/logged_fake.hpp"
#include "testing/mcp_script.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Exercises packs in two settings: a child daemon driven by separate command runs, and an engine
// inside the test process whose gateway a scripted client calls. Both build their packs from
// payload(), which puts the version into otherwise fixed JSON, so 1.0 and 1.1 differ in nothing
// else. In the first test the fake feed must be up before the daemon, whose environment carries
// its address, and 1.1 is offered only after 1.0 is installed.
std::string payload(const std::string& version) {
  return R"({"id":"no.acme.regnskap","version":")" + version +
         R"(","name":"Regnskap","publisher":"Acme","recipes":[{"orbrand_recipe":1,"name":"Bokfører"}],"files":{"knowledge/a.md":"a"}})";
}

// Puts the daemon program in front of the words and waits for that run to end. No home or address
// is passed, so the run depends on the environment the test has set up.
testing_support::RunOutput cli(std::vector<std::string> words) {
  words.insert(words.begin(), orbrandd_test::daemon_program());
  return testing_support::run(words);
}

TEST(PackDaemon, PackCheckPrintsTheListWithTheWaitingUpdate) {
  REQUIRE_PROGRAM(orbrand_ipc_testing::openssl);
  REQUIRE_PROGRAM("/usr/bin/sha256sum");
  testing_support::TempHome home;
  testing_support::ScopedEnv vault("ORBRAND_VAULT", "memory");
  testing_support::ScopedEnv webhook("ORBRAND_WEBHOOK_PORT", "0");
  const auto served = home.path() / "served";
  fs::create_directories(served / "orbrand");
  testing_support::LoggedFake feed(home.path(), "packs_feed", {"--root", served.string()});
  ASSERT_TRUE(feed.service.ok()) << feed.service.error();
  const orbrand_ipc_testing::OpensslKey key(home.path(), "publisher");
  // The publisher's key and the feed address go to this child alone; the later command runs are
  // not given them.
  orbrandd_test::Child daemon({{(testing_support::binary_dir() / "src/orbrandd/orbrandd-testing").string(), "serve"},
                               {{"ORBRAND_TEST_PACK_KEY", key.key()},
                                {"ORBRAND_PACKS_URL", feed.url() + "/orbrand/packs.json"}}});
  ASSERT_TRUE(daemon.started()) << daemon.start_error();
  // Without this wait the first command could run before the daemon listens.
  ASSERT_TRUE(daemon.wait_for_err("listening on")) << daemon.err();

  const auto pack_path = home.path() / "p.orbrandpack";
  std::ofstream(pack_path, std::ios::binary) << orbrand_ipc_testing::pack_file(payload("1.0"), &key);
  const auto installed = cli({"pack", "install", pack_path.string()});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;

  std::ofstream(served / "p-1.1", std::ios::binary) << orbrand_ipc_testing::pack_file(payload("1.1"), &key);
  const auto summed = testing_support::run({"/usr/bin/sha256sum", (served / "p-1.1").string()});
  ASSERT_EQ(summed.exit_code, 0) << summed.err;
  // sha256sum prints 64 hex digits, then blanks and the file name, so the first 64 characters are
  // the digest. The file lies directly under the served root, hence the address ending in /p-1.1.
  std::ofstream(served / "orbrand" / "packs.json")
      << Json{{"packs", Json::array({{{"id", "no.acme.regnskap"},
                                      {"version", "1.1"},
                                      {"url", feed.url() + "/p-1.1"},
                                      {"sha256", summed.out.substr(0, 64)}}})}}
             .dump();

  const auto checked = cli({"pack", "check"});
  ASSERT_EQ(checked.exit_code, 0) << checked.err;
  const auto listed = Json::parse(checked.out);
  ASSERT_EQ(listed.size(), 1u) << checked.out;
  // The check downloads but does not install: the pack stays at 1.0 and the update leads from 1.0
  // to 1.1.
  EXPECT_EQ(listed[0]["version"], "1.0");
  EXPECT_EQ(listed[0]["update"]["version"], "1.1");
  EXPECT_EQ(listed[0]["update"]["from"], "1.0");
  // One request for packs.json and one for p-1.1. The log runs from the fake's start, so
  // installing 1.0 asked the feed for nothing.
  EXPECT_EQ(feed.requests().size(), 2u);
  EXPECT_TRUE(fs::exists(home.path() / "packs" / "no.acme.regnskap" / "update.orbrandpack"));

  // A feed that is not there: the maker's name before the cause, whatever the address.
  fs::remove(served / "orbrand" / "packs.json");
  const auto failed = cli({"pack", "check"});
  EXPECT_NE(failed.exit_code, 0);
  EXPECT_NE(failed.err.find("orbrand.no: the server answered 404"), std::string::npos) << failed.err;
}

TEST(PackDaemon, APacksBotIsOfferedThePackToolsUntilThePackIsRemoved) {
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db", {}));
  auto start = orbrandd::Engine::start(home.path(), std::move(store));
  auto engine = MUST(runtime.block_on(std::move(start)));
  auto ops = orbrandd::engine_operations(engine);

  const auto bot = MUST(ops->install_pack(orbrand_ipc_testing::pack_file(payload("1.0")), true)).bots.at(0);
  // Issues a token for the bot on each call and runs three steps, whose answers are read by
  // position: out[1] is the tool list and out[2] the answer to the call. Only names starting with
  // pack_ are kept, so the bot's other tools do not matter here.
  const auto pack_tools = [&] {
    const auto steps = Json::array({{{"connect", engine->gateway().issue(bot)}},
                                    {{"list", true}},
                                    {{"call", "pack_files"}, {"arguments", Json::object()}}});
    const auto run = testing_support::run_mcp_script(engine->gateway().url(), steps.dump());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const auto out = Json::parse(run.out);
    std::vector<std::string> names;
    for (const auto& tool : out[1]["tools"])
      if (tool["name"].get<std::string>().starts_with("pack_")) names.push_back(tool["name"]);
    return std::make_pair(names, out[2]);
  };
  const auto [before, listed] = pack_tools();
  EXPECT_EQ(before, (std::vector<std::string>{"pack_files", "pack_read", "pack_search"}));
  EXPECT_NE(listed["content"][0]["text"].get<std::string>().find("knowledge/a.md  (Regnskap)"), std::string::npos)
      << listed.dump();

  MUST(ops->remove_pack("no.acme.regnskap"));
  const auto [after, refused] = pack_tools();
  EXPECT_TRUE(after.empty());
  // -32602 is JSON-RPC's code for invalid params: the tool list is still answered, but a call to
  // the removed tool comes back as an error.
  EXPECT_EQ(refused["error"]["code"], -32602) << refused.dump();

  // The operations are built on the engine and the engine was started on the runtime, so they are
  // let go in that order.
  ops.reset();
  engine.reset();
  runtime.leave();
}

}  // namespace
