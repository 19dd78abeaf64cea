// The main view's link over a real connection to the fake daemon: the start-up requests as the
// connection writes them, the end of the connection, and "Try again".

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "orbrand_app/client.hpp"
#include "orbrand_app/view.hpp"
#include "support/fake_daemon.hpp"
#include "support/view_fixture.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using orbrand::view::Link;

// Connects at once, on the test's thread, and applies the connection's messages when asked.
struct LinkedPlatform : app_testing::FakePlatform {
  orbrand::view::Orbrand* view = nullptr;
  orbrand::client::ConnectOptions options;
  std::optional<orbrand::client::Receiver> receiver;

  void start_connection() override {
    ++connections;
    receiver.reset();
    auto made = orbrand::client::Client::connect(options);
    if (!made.ok()) {
      view->connect_failed(made.error().to_string());
      return;
    }
    auto connection = std::move(made).value();
    receiver.emplace(std::move(connection.receiver));
    view->connected(orbrand::view::client_sender(std::move(connection.client)));
  }

  // Applies the connection's messages until the predicate holds or the limit passes.
  bool receive_until(const std::function<bool()>& holds, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
      if (std::chrono::steady_clock::now() > deadline || !receiver) return false;
      if (auto item = receiver->receive_for(100ms)) view->receive(std::move(*item));
    }
    return true;
  }
};

class ViewLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM("/usr/bin/python3");
    platform_.view = &view_;
    // Nothing beside the "app": a silent socket fails at once instead of starting a daemon.
    platform_.options.app_dir = app_testing::make_folder(home_.path(), "empty-app");
  }
  void TearDown() override {
    view_.state().sender.reset();
    platform_.receiver.reset();
    fake_.reset();
  }

  void start_fake(const std::string& script) {
    fake_ = std::make_unique<app_testing::FakeDaemon>(home_.path(), script);
    ASSERT_TRUE(fake_->ok()) << fake_->error();
  }

  testing_support::TempHome home_;
  std::unique_ptr<app_testing::FakeDaemon> fake_;
  LinkedPlatform platform_;
  orbrand::view::Orbrand view_{platform_};
};

const std::vector<std::string>& start_up = app_testing::start_up_requests();

TEST_F(ViewLinkTest, StartUpRequestsAsTheConnectionWritesThem) {
  start_fake("{}");
  view_.connect();
  EXPECT_EQ(view_.link(), Link::Connected);
  ASSERT_TRUE(app_testing::eventually([&] { return fake_->lines().size() >= start_up.size(); }));
  EXPECT_EQ(fake_->lines(), start_up);
  ASSERT_TRUE(platform_.receive_until([&] { return view_.messages() == 1; }));  // the hello reply
}

TEST_F(ViewLinkTest, NoDaemonFails) {
  view_.connect();
  EXPECT_EQ(view_.link(), Link::Failed);
  EXPECT_EQ(view_.failure(), "orbrandd was not found next to the app");
}

TEST_F(ViewLinkTest, TheEndLosesTheLinkAndTryAgainKeepsLoadedThreads) {
  std::vector<std::string> items;
  for (int seq = 1; seq <= 3; ++seq) items.push_back(app_testing::item_json(seq, "user", fmt::format("item {}", seq)));
  const std::string script = fmt::format(
      R"({{"replies":{{"list_bots":{{"result":{{"type":"bots","data":[{}]}}}},)"
      R"("items":{{"result":{{"type":"items","data":{}}}}}}},)"
      R"("after":{{"items":[{{"close":true}}]}}}})",
      app_testing::bot_json("a"), app_testing::list(items));
  start_fake(script);
  view_.connect();
  // hello and bots, then the items the selection asked for, then the end.
  ASSERT_TRUE(platform_.receive_until([&] { return view_.link() == Link::Lost; }));
  EXPECT_EQ(view_.state().selected, "a");
  ASSERT_EQ(view_.state().threads.count("a"), 1u);
  EXPECT_EQ(view_.state().threads.at("a").items.size(), 3u);
  EXPECT_TRUE(view_.state().threads.at("a").loaded);
  auto first = fake_->lines(1);
  ASSERT_EQ(first.size(), start_up.size() + 1);
  EXPECT_EQ(first.back(), R"({"id":14,"method":"items","params":{"bot":"a","before":null,"limit":200}})");
  EXPECT_EQ(platform_.connections, 1);  // no retry by itself

  // "Try again": the start-up requests once more, and the loaded thread is not fetched again.
  const auto before = view_.messages();
  view_.connect();
  EXPECT_EQ(view_.link(), Link::Connected);
  ASSERT_TRUE(platform_.receive_until([&] { return view_.messages() == before + 2; }));  // hello, bots
  ASSERT_TRUE(app_testing::eventually([&] { return fake_->lines(2).size() >= start_up.size(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake_->lines(2), start_up);
  EXPECT_EQ(view_.state().threads.at("a").items.size(), 3u);
  EXPECT_EQ(view_.link(), Link::Connected);
}

}  // namespace
