// Clients that write and go, against the daemon as it is built: what they asked that changes
// something is carried out and kept in the store, whether the client closed its socket at once
// or could no longer be written to.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orbrand_ipc/paths.hpp"
#include "serve_support.hpp"
#include "test_tool_daemon.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrandd_test;
using namespace std::chrono_literals;

// Twenty clients each write one save_memory and go; the store holds twenty memories. A client that
// shut its reading side says hello first, so that the hello's reply is a write that fails before
// its save is read.
TEST(LeavingClients, TheirRequestsThatChangeSomethingAreCarriedOut) {
  REQUIRE_PROGRAM("/usr/bin/sqlite3");
  TestToolDaemon d;
  ASSERT_TRUE(d.start({})) << (d.daemon ? d.daemon->err() : "");
  const auto socket = orbrand_ipc::socket_path();
  struct Case {
    std::string_view name;
    bool unread;  // shut its reading side before it wrote
    bool stays;   // keeps its socket open until the memories are there
  };
  const Case cases[] = {
      {"closed at once", false, false},
      {"unread then closed", true, false},
      {"unread and still there", true, true},
  };
  constexpr int clients = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name(c.name);
    std::vector<std::unique_ptr<Client>> staying;
    for (int i = 0; i < clients; ++i) {
      auto client = std::make_unique<Client>(socket);
      ASSERT_TRUE(client->connected());
      std::string lines;
      if (c.unread) {
        ASSERT_TRUE(client->shut(SHUT_RD));
        lines += hello_request;
      }
      lines += R"({"id":2,"method":"save_memory","params":{"bot":")" + d.bot + R"(","id":null,"text":")" + name + " " +
               std::to_string(i) + "\"}}\n";
      ASSERT_TRUE(client->send(lines));
      if (c.stays) staying.push_back(std::move(client));
    }
    const std::string count = "SELECT count(*) FROM memories WHERE text LIKE '" + name + " %'";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (d.sql(count) != std::to_string(clients) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(d.sql(count), std::to_string(clients));
  }
}

}  // namespace
