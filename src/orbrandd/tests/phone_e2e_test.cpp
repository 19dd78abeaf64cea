// The phone through the real daemon (orbrandd-testing with a send-class test tool), the fake ntfy
// server and node's Web Crypto as the phone page: plain answers while no phone is paired, the
// pairing, signed decisions and chat refused while the user has not allowed it, and removing the
// phone bringing the plain buttons back.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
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

std::string phone_script() {
  return (testing_support::source_dir() / "src/orbrand-engine/tests/fixtures/phone.mjs").string();
}

struct PhoneDaemon : orbrandd_test::TestToolDaemon {
  int calls = 0;

  PhoneDaemon() = default;

  bool start() {
    return TestToolDaemon::start({{"ORBRAND_NOTIFY", "off"}, {"ORBRAND_PHONE_PAGE", "https://phone.test/orbrand/phone"}});
  }

  // The bot's agent calls the outward tool: one new pending proposal, its id.
  std::string propose() {
    ++calls;
    EXPECT_TRUE(call_send({std::to_string(calls)}));
    return sql("SELECT id FROM actions WHERE payload LIKE '%\"body\":\"" + std::to_string(calls) + "\"%';");
  }
  std::string status_of(const std::string& id) { return sql("SELECT status FROM actions WHERE id = '" + id + "';"); }

  // The pushes the server was sent, oldest first.
  std::vector<Json> pushes() {
    std::vector<Json> out;
    for (const auto& request : Json::parse(testing_support::http_fake::requests(ntfy.url())))
      if (request["method"] == "POST" && request["path"] == "/") out.push_back(Json::parse(request["body"].get<std::string>()));
    return out;
  }
  std::optional<Json> push_for(const std::string& proposal) {
    for (const auto& push : pushes()) {
      const auto actions = push.find("actions");
      if (actions == push.end()) continue;
      for (const auto& action : *actions) {
        const std::string where = action.value("url", "") + " " + action.value("body", "");
        if (where.find(proposal) != std::string::npos) return push;
      }
    }
    return std::nullopt;
  }

  // The phone fixture with its state file; its standard output.
  testing_support::RunOutput phone(std::vector<std::string> words) {
    words.insert(words.begin(), {"/usr/bin/node", phone_script()});
    return testing_support::run(words);
  }
  // Waits for a log line (counting only those after `skip` bytes of the log).
  bool logged(const std::string& text, std::size_t after, std::chrono::milliseconds limit = 60s) {
    for (auto waited = 0ms; waited < limit; waited += 50ms) {
      if (daemon->err().find(text, after) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::size_t mark() { return daemon->err().size(); }
};

std::optional<std::string> ask(orbrandd_test::Client& client, const std::string& line) {
  if (!client.send(line + "\n")) return std::nullopt;
  for (int i = 0; i < 50; ++i) {
    auto reply = client.read_line(60s);
    if (!reply) return std::nullopt;
    if (reply->starts_with(R"({"kind":"reply")")) return reply;
  }
  return std::nullopt;
}

TEST(PhoneEndToEnd, APairedPhoneDecidesOnlyWithSignedReplies) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  REQUIRE_PROGRAM("/usr/bin/node");
  REQUIRE_PEER(testing_support::peers::mcp_sdk);
  PhoneDaemon served;
  ASSERT_TRUE(served.ntfy.ok()) << served.ntfy.error();
  ASSERT_TRUE(served.start()) << served.daemon->err();
  const auto on = served.orbrandd({"ntfy", "on", served.ntfy.url()});
  ASSERT_EQ(on.exit_code, 0) << on.out << on.err;
  const std::string topic = on.out.substr(served.ntfy.url().size() + 1, 40);
  const auto state = (served.home.path() / "phone.json").string();
  const auto publish = [&](const std::string& text) {
    // An unsigned reply, as a button of the ntfy app publishes it.
    const std::string fake = "{\"s\":\"" + served.ntfy.url() + "\",\"t\":\"" + topic + "\"}";
    std::ofstream(served.home.path() / "plain.json") << fake;
    const auto ran = served.phone({"publish", (served.home.path() / "plain.json").string(), text});
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
  };

  // No phone paired: the push has the plain buttons, and a plain "approve" decides.
  const auto first = served.propose();
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1200; ++i, std::this_thread::sleep_for(50ms))
      if (served.push_for(first)) return true;
    return false;
  }());
  EXPECT_EQ((*served.push_for(first))["actions"][0]["body"], "approve " + first);
  auto mark = served.mark();
  publish("approve " + first);
  EXPECT_TRUE(served.logged("decided " + first + " from the phone: Scheduled", mark)) << served.daemon->err();
  EXPECT_EQ(served.status_of(first), "scheduled");  // sent after the undo window

  // Pairing: asked over the socket, completed by the phone through the reply topic.
  orbrandd_test::Client app(orbrand_ipc::socket_path());
  ASSERT_TRUE(ask(app, R"({"id":1,"method":"subscribe"})"));
  const auto pairing = ask(app, R"({"id":2,"method":"pair_phone"})");
  ASSERT_TRUE(pairing);
  const auto link = Json::parse(*pairing)["result"]["data"]["url"].get<std::string>();
  ASSERT_TRUE(link.starts_with("https://phone.test/orbrand/phone#s=")) << link;
  mark = served.mark();
  const auto paired = served.phone({"pair", link, "Pixel", state});
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  ASSERT_TRUE(served.logged("phone: paired «Pixel»", mark)) << served.daemon->err();
  bool announced = false;
  for (int i = 0; i < 50 && !announced; ++i) {
    const auto line = app.read_line(60s);
    if (!line) break;
    announced = line->find(R"("event":"phones")") != std::string::npos && line->find("Pixel") != std::string::npos;
  }
  EXPECT_TRUE(announced);
  const auto listed = ask(app, R"({"id":3,"method":"phones"})");
  ASSERT_TRUE(listed);
  const auto phones = Json::parse(*listed)["result"]["data"];
  ASSERT_EQ(phones.size(), 1u);
  const std::string phone_id = phones[0]["id"];

  // Paired: the push opens the phone page, and an unsigned answer is refused.
  const auto second = served.propose();
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1200; ++i, std::this_thread::sleep_for(50ms))
      if (served.push_for(second)) return true;
    return false;
  }());
  const auto push = *served.push_for(second);
  EXPECT_EQ(push["actions"].size(), 1u);
  EXPECT_EQ(push["actions"][0]["action"], "view");
  EXPECT_EQ(push["click"], "https://phone.test/orbrand/phone#a=" + second);
  mark = served.mark();
  publish("approve " + second);
  EXPECT_TRUE(served.logged("phone: an unsigned reply was refused, as a phone is paired", mark));
  EXPECT_EQ(served.status_of(second), "pending");

  // A signed decision counts, once.
  const std::string now = std::to_string(base::Instant::now().unix_seconds());
  mark = served.mark();
  const auto signed_decision = served.phone({"sign", state, "decide approve " + second + " " + now + " nonce-1"});
  ASSERT_EQ(signed_decision.exit_code, 0) << signed_decision.err;
  EXPECT_TRUE(served.logged("decided " + second + " from the phone: Scheduled", mark)) << served.daemon->err();
  EXPECT_EQ(served.status_of(second), "scheduled");
  EXPECT_EQ(served.sql("SELECT decided_via FROM actions WHERE id = '" + second + "';"), "phone");
  mark = served.mark();
  served.phone({"sign", state, "decide approve " + second + " " + now + " nonce-1"});
  EXPECT_TRUE(served.logged("phone: a signed reply sent again was refused", mark));

  // Chat is off until the user allows it.
  mark = served.mark();
  served.phone({"sign", state, "say " + now + " nonce-2 scout: what is waiting?"});
  EXPECT_TRUE(served.logged("a message from the phone, but the phone may not write to the bots", mark));
  // The switch from the command line.
  const auto chat_on = served.orbrandd({"ntfy", "chat", "on"});
  EXPECT_EQ(chat_on.out, "The phone may write to the bots.\n") << chat_on.err;
  EXPECT_EQ(served.sql("SELECT value FROM settings WHERE key = 'phone_chat';"), "1");
  EXPECT_EQ(served.orbrandd({"ntfy", "chat"}).out, "The phone may write to the bots.\n");
  EXPECT_EQ(served.orbrandd({"ntfy", "chat", "off"}).out, "The phone may not write to the bots.\n");
  EXPECT_EQ(served.sql("SELECT count(*) FROM settings WHERE key = 'phone_chat';"), "0");

  // Removing the phone brings the buttons back.
  const auto unknown = ask(app, R"({"id":4,"method":"remove_phone","params":{"id":"x"}})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(Json::parse(*unknown)["error"], "no phone x");
  mark = served.mark();
  const auto removed = ask(app, R"({"id":5,"method":"remove_phone","params":{"id":")" + phone_id + "\"}}");
  ASSERT_TRUE(removed);
  EXPECT_EQ(Json::parse(*removed)["result"]["data"], Json::array());
  EXPECT_TRUE(served.logged("phone: no phone is paired; the buttons are back", mark));
  EXPECT_EQ(served.sql("SELECT count(*) FROM settings WHERE key = 'phone_keys';"), "0");
  const auto third = served.propose();
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1200; ++i, std::this_thread::sleep_for(50ms))
      if (served.push_for(third)) return true;
    return false;
  }());
  EXPECT_EQ((*served.push_for(third))["actions"].size(), 2u);
}

}  // namespace
