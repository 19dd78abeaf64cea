// The daemon link to Vendra through the daemon's socket: the built orbrandd with a memory vault
// and a short tick, against the fake Vendra daemon API (tests/fakes/vendra.py).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <string>

#include "child.hpp"
#include "serve_support.hpp"
#include "testing/fake_service.hpp"
#include "testing/http_fake.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace orbrandd_test;
using nlohmann::ordered_json;
namespace http_fake = testing_support::http_fake;

// The fake service is started with this token and the tests hand the same one to the daemon. The
// `vdt_` prefix matters: a token that starts otherwise is refused before anything is stored.
constexpr const char* token = "vdt_SOCKET4711";

// gtest builds a new fixture for each test, so the tests share no daemon, home or fake. SetUp
// starts the daemon and connects one client; the tests then speak to it through `ask`, or through
// further runs of the program, and look at the fake's record and the daemon's stderr for what the
// socket does not show.
class VendraLink : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.ok()) << fake.error();
    daemon = std::make_unique<Child>(ChildOptions{{daemon_program()},
                                                  {{"ORBRAND_LOGIN_PATH", "off"},
                                                   {"ORBRAND_SOCKET", std::nullopt},
                                                   {"ORBRAND_LOG_TO_FILE", std::nullopt},
                                                   {"ORBRAND_LOG_STYLE", "never"},
                                                   {"SPDLOG_LEVEL", std::nullopt},
                                                   {"ORBRAND_VAULT", "memory"},
                                                   {"ORBRAND_VENDRA_TICK_MS", "20"}}});
    // The client may connect only once the daemon has said that it listens; an earlier attempt
    // could find no socket.
    ASSERT_TRUE(daemon->wait_for_err(" listening on ")) << daemon->err();
    client = std::make_unique<Client>(run_folder() / "orbrandd.sock");
    ASSERT_TRUE(client->connected());
  }

  void TearDown() override {
    // gtest runs TearDown even when an ASSERT in SetUp failed, so there may be no daemon to stop.
    if (!daemon) return;
    // The client goes before the signal, so the daemon stops without this connection open. SIGTERM
    // has to lead to an orderly exit with status 0, not to death by the signal.
    client.reset();
    daemon->signal(SIGTERM);
    const auto status = daemon->wait_exit();
    ASSERT_TRUE(status) << daemon->err();
    EXPECT_EQ(*status, 0) << daemon->err();
  }

  // The reply to one request line.
  ordered_json ask(const ordered_json& request) {
    // The newline ends the request; `dump` without an indent escapes line breaks inside strings,
    // so a request stays on one line. A failed send or read gives JSON null.
    if (!client->send(request.dump() + "\n")) return nullptr;
    const auto line = client->read_line();
    if (!line) return nullptr;
    return ordered_json::parse(*line);
  }

  // Counts over the fake's whole record. With a tick of 20 ms the number keeps growing, so callers
  // compare two counts and never expect a fixed one.
  std::size_t heartbeats() const {
    std::size_t n = 0;
    for (const auto& request : ordered_json::parse(http_fake::requests(fake.url())))
      if (request["path"] == "/api/daemon/heartbeat") ++n;
    return n;
  }

  // ASSERT needs a function that returns void, so the checks here are EXPECT and the data is
  // returned even after a mismatch.
  static ordered_json status_of(const ordered_json& reply) {
    EXPECT_FALSE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["result"]["type"], "vendra") << reply.dump();
    return reply["result"]["data"];
  }

  testing_support::TempHome home;
  testing_support::FakeService fake{"vendra", {"--token", token}};
  // Held by pointer because the daemon starts in SetUp, after the fake has been checked. Members
  // go in reverse order, so the client and the daemon are gone before the fake and the home.
  std::unique_ptr<Child> daemon;
  std::unique_ptr<Client> client;
};

TEST_F(VendraLink, ConnectStatusAndDisconnectThroughTheSocket) {
  // The status without a login, used before connecting and again after disconnecting. Whole
  // objects are compared, so a missing or additional field fails too.
  const ordered_json empty = {{"server", nullptr}, {"workspace", nullptr}, {"connected", false},
                              {"error", nullptr},  {"tasks", 0}};
  EXPECT_EQ(status_of(ask({{"id", 1}, {"method", "vendra_status"}})), empty);

  // A token of another form changes nothing.
  const auto refused = ask(
      {{"id", 2}, {"method", "vendra_connect"}, {"params", {{"server", fake.url()}, {"token", "vd_0123456789"}}}});
  // A reply without an error gives the empty string here, which fails the match and prints the
  // reply.
  EXPECT_THAT(std::string(refused.value("error", "")), testing::EndsWith("vdt_")) << refused.dump();
  EXPECT_FALSE(std::filesystem::exists(home.path() / "vendra.json"));

  // Server and token come padded, as a paste may be: blanks around both and three slashes after
  // the address. The status must show the bare address, exactly `fake.url()`.
  const auto connected = status_of(ask({{"id", 3},
                                        {"method", "vendra_connect"},
                                        {"params", {{"server", " " + fake.url() + "/// "}, {"token", std::string(" ") + token + " "}}}}));
  EXPECT_EQ(connected["server"], fake.url());
  EXPECT_EQ(connected["workspace"], "acme");
  EXPECT_EQ(connected["connected"], true);
  EXPECT_EQ(connected["error"], nullptr);
  EXPECT_TRUE(std::filesystem::exists(home.path() / "vendra.json"));

  // The link thread's session takes over with the stored token.
  ASSERT_TRUE(daemon->wait_for_err("vendra: connected to " + fake.url())) << daemon->err();
  // Asked after the log line, so the answer describes the thread's session and not just the
  // connect call.
  const auto status = status_of(ask({{"id", 4}, {"method", "vendra_status"}}));
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["server"], fake.url());
  EXPECT_EQ(status["workspace"], "acme");

  const auto disconnected = ask({{"id", 5}, {"method", "vendra_disconnect"}});
  // The disconnect reply has the same form as a status, so `status_of` reads it as well.
  EXPECT_EQ(status_of(disconnected), empty);
  EXPECT_FALSE(std::filesystem::exists(home.path() / "vendra.json"));
  // Counted over the daemon's whole life: the times without a login, before connecting and after
  // disconnecting, must not fill the log with this line.
  EXPECT_EQ(daemon->count_in_err("vendra: no Vendra login"), 0u);
}

// The command line's words against the daemon: the token piped in, never shown.
TEST_F(VendraLink, TheCommandLineWords) {
  // Points the command at the fixture's daemon; the same program serves as daemon and as command,
  // depending on its words.
  const std::vector<std::string> env{"ORBRAND_SOCKET=" + (run_folder() / "orbrandd.sock").string()};
  const std::string linked = "connected to " + fake.url() + " (workspace acme), 0 task(s) in hand\n";
  struct Row {
    std::vector<std::string> words;
    std::string input;
    std::string out;
  };
  // The order matters: each row starts from the state the previous one left in the daemon. The
  // status after `connect` therefore prints the same line as `connect` itself.
  const std::vector<Row> rows = {
      {{"vendra", "status"}, "", "not connected\n"},
      {{"vendra", "connect", fake.url()}, std::string("  ") + token + " \n", linked},
      {{"vendra", "status"}, "", linked},
      {{"vendra", "disconnect"}, "", "not connected\n"},
      {{"vendra", "status"}, "", "not connected\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.words));
    std::vector<std::string> argv{daemon_program()};
    argv.insert(argv.end(), row.words.begin(), row.words.end());
    const auto ran = testing_support::run(argv, row.input, env);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(ran.out, row.out);
    // Both streams are searched, since a token could also slip out through an error message.
    EXPECT_EQ(ran.out.find(token), std::string::npos);
    EXPECT_EQ(ran.err.find(token), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(home.path() / "vendra.json"));
}

TEST_F(VendraLink, ASlowServiceHoldsOnlyTheLinkThread) {
  (void)status_of(ask({{"id", 1}, {"method", "vendra_connect"}, {"params", {{"server", fake.url()}, {"token", token}}}}));
  ASSERT_TRUE(daemon->wait_for_err("vendra: connected to " + fake.url())) << daemon->err();

  // The next heartbeat is answered after eight seconds.
  const auto before = heartbeats();
  http_fake::script(fake.url(), R"([{"status":200,"json":{"answers":[]},"delay":8,"path":"/api/daemon/heartbeat"}])");
  // The poll gives up after 30 seconds, so a link thread that no longer sends fails the assertion
  // below instead of hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (heartbeats() <= before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GT(heartbeats(), before);
  const auto held_from = std::chrono::steady_clock::now();

  // Meanwhile the daemon's runtime answers at once: hello is answered by the connection itself,
  // and a status on the blocking pool.
  const auto asked = std::chrono::steady_clock::now();
  const auto hello = ask({{"id", 2}, {"method", "hello"}, {"params", {{"version", 1}}}});
  EXPECT_EQ(hello["result"]["type"], "hello") << hello.dump();
  const auto status = status_of(ask({{"id", 3}, {"method", "vendra_status"}}));
  EXPECT_EQ(status["connected"], true);
  const auto answered = std::chrono::steady_clock::now();
  // The limit is the scripted delay itself and not a tight figure, so a slow machine does not fail
  // it. The message shows the time the two replies took, measured from `asked`.
  EXPECT_LT(answered - held_from, 8s) << "answered only after the heartbeat, in "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(answered - asked).count()
                                      << " ms";
}

}  // namespace
