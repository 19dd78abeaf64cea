// Banners and pushes from the real daemon (orbrandd-testing with a send-class test tool): pushes
// turned on from the command line, a new proposal told to the user by a recording notify-send
// first on the daemon's PATH and by the fake ntfy server, nothing while an app says the user is
// looking, and a push stuck at the server never holding back the proposal's event.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/store.hpp"
#include "serve_support.hpp"
#include "test_tool_daemon.hpp"
#include "testing/fake_service.hpp"
#include "testing/http_fake.hpp"
#include "testing/mcp_script.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits at most `limit` for the condition.
template <class F>
bool eventually(F&& holds, std::chrono::milliseconds limit = 60s) {
  for (auto waited = 0ms; waited < limit; waited += 50ms) {
    if (holds()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return holds();
}

struct Served : orbrandd_test::TestToolDaemon {
  fs::path banners = home.path() / "banners.txt";
  fs::path calls_file = home.path() / "calls.txt";
  int calls = 0;

  Served() {
    // notify-send's stand-in: "<app>|<title>|<body>" per banner, and a line in `calls` each.
    fs::create_directories(home.path() / "bin");
    const auto stand_in = home.path() / "bin" / "notify-send";
    std::ofstream(stand_in) << "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$2\" \"$4\" \"$5\" >> '" << banners.string()
                            << "'\necho call >> '" << calls_file.string() << "'\n";
    fs::permissions(stand_in, fs::perms::owner_all);
  }

  bool start() {
    return TestToolDaemon::start(
        {{"ORBRAND_NOTIFY", std::nullopt}, {"PATH", (home.path() / "bin").string() + ":/usr/bin:/bin"}});
  }

  // The bot's agent calls the outward tool: one new pending proposal, its id.
  std::string propose() {
    ++calls;
    EXPECT_TRUE(call_send({std::to_string(calls)}));
    return sql("SELECT id FROM actions WHERE payload LIKE '%\"body\":\"" + std::to_string(calls) + "\"%';");
  }

  // The messages published to the fake ntfy, in arrival order. The daemon's phone listener also
  // asks there for the phone's replies (a GET, at a moment of its own), which is no push.
  std::vector<Json> pushes() {
    std::vector<Json> out;
    for (const auto& request : Json::parse(testing_support::http_fake::requests(ntfy.url()))) {
      if (request["method"] == "POST") out.push_back(Json::parse(request["body"].get<std::string>()));
    }
    return out;
  }
  // The proposal ids the pushes carried, in arrival order.
  std::vector<std::string> pushed() {
    std::vector<std::string> ids;
    for (const auto& body : pushes()) {
      const std::string approve = body["actions"][0]["body"];
      ids.push_back(approve.substr(std::string("approve ").size()));
    }
    return ids;
  }
  std::size_t banner_count() {
    const auto text = read_file(calls_file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

std::string presence_line(int id, bool active) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"presence","params":{"active":)" +
         (active ? "true" : "false") + "}}\n";
}

TEST(NotifyEndToEnd, ProposalsReachTheDesktopAndThePhoneUnlessTheUserIsLooking) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  Served served;
  ASSERT_TRUE(served.ntfy.ok()) << served.ntfy.error();
  ASSERT_TRUE(served.start()) << served.daemon->err();

  // Pushes on from the command line: the server as given, its slash gone, and a fresh topic.
  const auto on = served.orbrandd({"ntfy", "on", served.ntfy.url() + "/"});
  ASSERT_EQ(on.exit_code, 0) << on.out << on.err;
  const std::regex shape(served.ntfy.url() + "/orbrand-[A-Za-z0-9]{32}\n");
  EXPECT_TRUE(std::regex_match(on.out, shape)) << on.out;
  const std::string topic = on.out.substr(served.ntfy.url().size() + 1, 40);
  const auto stored = testing_support::run({"/usr/bin/sqlite3", "-readonly", orbrand_ipc::database_path().string(),
                                            "SELECT value FROM settings WHERE key = 'ntfy';"});
  EXPECT_EQ(stored.out, R"({"server":")" + served.ntfy.url() + R"(","topic":")" + topic + "\"}\n");

  // No app present: a banner and a push.
  const auto first = served.propose();
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(eventually([&] { return served.pushed().size() == 1 && served.banner_count() == 1; }))
      << served.daemon->err();
  EXPECT_EQ(served.pushed(), std::vector<std::string>{first});
  EXPECT_TRUE(read_file(served.banners).starts_with("Orbrand|Scout|Waiting for you: Mail to Kari"))
      << read_file(served.banners);
  const auto push = served.pushes().at(0);
  EXPECT_EQ(push["topic"], topic);
  EXPECT_EQ(push["title"], "Scout");
  EXPECT_TRUE(push["message"].get<std::string>().starts_with("Waiting for you: Mail to Kari"));

  // One connection says the user is looking (twice): nothing goes out.
  const auto second = [&] {
    orbrandd_test::Client looking(orbrand_ipc::socket_path());
    EXPECT_TRUE(looking.send(presence_line(1, true) + presence_line(2, true)));
    EXPECT_TRUE(looking.read_line().has_value());
    EXPECT_TRUE(looking.read_line().has_value());
    return served.propose();
  }();  // and closes
  ASSERT_FALSE(second.empty());

  // Once it closed, the next one is sent again; the one in between never was. The daemon sees
  // the close a moment after it happened, so a proposal made before that is held back too.
  std::string later;
  bool sent_again = false;
  for (int attempt = 0; attempt < 5 && !sent_again; ++attempt) {
    later = served.propose();
    ASSERT_FALSE(later.empty());
    sent_again = eventually([&] { return served.pushed().size() >= 2; }, 20s);
  }
  ASSERT_TRUE(sent_again) << served.daemon->err();
  const auto ids = served.pushed();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), second), 0);
  EXPECT_EQ(ids.back(), later);
  EXPECT_TRUE(eventually([&] { return served.banner_count() == ids.size(); }));

  // A push stuck at the server does not hold back the proposal's event.
  orbrandd_test::Client app(orbrand_ipc::socket_path());
  ASSERT_TRUE(app.send(R"({"id":1,"method":"subscribe"})" "\n"));
  ASSERT_TRUE(app.read_line().has_value());
  testing_support::http_fake::script(served.ntfy.url(), R"([{"status":200,"json":{},"delay":8}])");
  const auto stuck = served.propose();
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    const auto line = app.read_line(5s);  // well within the server's stall
    if (!line) break;
    seen = line->find(R"("event":"action")") != std::string::npos && line->find(stuck) != std::string::npos;
  }
  EXPECT_TRUE(seen);

  // Pushes off: the setting is gone.
  const auto off = served.orbrandd({"ntfy", "off"});
  EXPECT_EQ(off.exit_code, 0) << off.out << off.err;
  EXPECT_EQ(off.out, "off\n");
  EXPECT_EQ(testing_support::run({"/usr/bin/sqlite3", "-readonly", orbrand_ipc::database_path().string(),
                                  "SELECT count(*) FROM settings WHERE key = 'ntfy';"})
                .out,
            "0\n");
}

}  // namespace
