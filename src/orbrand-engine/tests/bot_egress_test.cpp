// The per-bot allow-list, alone and as the real egress proxy's policy with curl as the client:
// what it lets through, the secret of each launch, and what the egress log task makes of the
// proxy's events.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "orbrand_engine/bot_egress.hpp"
#include "orbrand_engine/engine_tasks.hpp"
#include "engine_runtime.hpp"
#include "engine_log.hpp"
#include "testing/must.hpp"
#include "testing/peers.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using orbrand_engine::BotEgress;
namespace egress = orbrand_sandbox::egress;

TEST(BotEgress, Allows) {
  BotEgress table;
  table.set("exact", {"api.example.com"}, "s-exact");
  table.set("wild", {" *.Example.COM. "}, "s-wild");
  table.set("empty", {}, "s-empty");
  struct Row {
    const char* name;
    std::optional<std::string> bot, secret;
    const char* host;
    std::uint16_t port;
    bool allowed;
  };
  const Row rows[] = {
      {"no bot", std::nullopt, "s-exact", "api.example.com", 443, false},
      {"a bot never launched", "other", "s-exact", "api.example.com", 443, false},
      {"an empty list", "empty", "s-empty", "api.example.com", 443, false},
      {"the host, other case and a trailing dot", "exact", "s-exact", "API.Example.com.", 443, true},
      {"the host on port 80", "exact", "s-exact", "api.example.com", 80, false},
      {"another host", "exact", "s-exact", "www.example.com", 443, false},
      {"no secret", "exact", std::nullopt, "api.example.com", 443, false},
      {"an empty secret", "exact", "", "api.example.com", 443, false},
      {"another bot's secret", "exact", "s-wild", "api.example.com", 443, false},
      {"the secret's prefix", "exact", "s-exac", "api.example.com", 443, false},
      {"one label below the domain", "wild", "s-wild", "api.example.com", 443, true},
      {"two labels below the domain", "wild", "s-wild", "eu.api.example.com", 443, true},
      {"the domain itself", "wild", "s-wild", "example.com", 443, false},
      {"a name that only ends alike", "wild", "s-wild", "notexample.com", 443, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(table.allows(row.bot, row.secret, egress::normalize(row.host), row.port), row.allowed) << row.name;
}

TEST(BotEgress, ASetReplacesListAndSecret) {
  BotEgress table;
  table.set("b1", {"old.example"}, "first");
  table.set("b1", {"new.example"}, "second");
  EXPECT_FALSE(table.allows("b1", std::string("second"), "old.example", 443));
  EXPECT_FALSE(table.allows("b1", std::string("first"), "new.example", 443));
  EXPECT_TRUE(table.allows("b1", std::string("second"), "new.example", 443));
}

TEST(BotEgress, ConcurrentReadersSeeOneWholeEntry) {
  // A reader that saw the first launch's secret with the second launch's list (or the other way
  // round) would be let through here.
  BotEgress table;
  table.set("b1", {"a.example"}, "sa");
  std::atomic<bool> done{false};
  std::atomic<int> mixtures{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!done.load()) {
        if (table.allows("b1", std::string("sa"), "b.example", 443)) ++mixtures;
        if (table.allows("b1", std::string("sb"), "a.example", 443)) ++mixtures;
      }
    });
  for (int i = 0; i < 20000; ++i) {
    table.set("b1", {"b.example"}, "sb");
    table.set("b1", {"a.example"}, "sa");
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(mixtures.load(), 0);
}

TEST(BotEgress, NewSecret) {
  const std::regex form("[0-9a-f]{64}");
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string secret = MUST(BotEgress::new_secret());
    EXPECT_TRUE(std::regex_match(secret, form)) << secret;
    seen.insert(secret);
  }
  EXPECT_EQ(seen.size(), 8u);
}

// The egress log task's handling of events, without a proxy.
TEST(EgressLog, RecordsOnlyAllowedFailures) {
  const engine_test::EngineLog capture;
  orbrand_engine::UnreachableMap unreachable;
  const egress::EgressEvent events[] = {
      {"b1", "api.example.com", 443, true, 0, 0, "connection refused"},
      {"b1", "cdn.example.com", 443, true, 0, 0, "timed out"},           // the later failure stays
      {"b2", "api.example.com", 443, false, 0, 0, "not on the allow-list"},  // refused: not kept
      {"b3", "api.example.com", 443, true, 120, 4000, std::nullopt},      // moved bytes: not kept
      {"b4", "api.example.com", 443, true, 0, 0, std::nullopt},           // no reason: not kept
      {std::nullopt, "", 0, false, 0, 0, "malformed request line: \"x\""},
  };
  for (const auto& event : events) orbrand_engine::note_egress(event, unreachable);
  {
    auto map = unreachable.lock();
    ASSERT_EQ(map->size(), 1u);
    EXPECT_EQ(map->at("b1"), (orbrand_engine::Unreached{"cdn.example.com", "timed out"}));
  }
  const std::vector<std::string> expected = {
      "info egress allowed api.example.com:443 for Some(\"b1\") (0 up, 0 down): connection refused",
      "info egress allowed cdn.example.com:443 for Some(\"b1\") (0 up, 0 down): timed out",
      "info egress REFUSED api.example.com:443 for Some(\"b2\") (0 up, 0 down): not on the allow-list",
      "info egress allowed api.example.com:443 for Some(\"b3\") (120 up, 4000 down)",
      "info egress allowed api.example.com:443 for Some(\"b4\") (0 up, 0 down)",
      "info egress REFUSED :0 for None (0 up, 0 down): malformed request line: \"x\"",
  };
  EXPECT_EQ(capture.lines(), expected);
}

TEST(EgressLog, InfoOffStillRecords) {
  const engine_test::EngineLog capture;
  const auto logger = spdlog::get("orbrand_engine");
  logger->set_level(spdlog::level::warn);
  orbrand_engine::UnreachableMap unreachable;
  orbrand_engine::note_egress({"b1", "api.example.com", 443, true, 0, 0, "connection refused"}, unreachable);
  logger->set_level(spdlog::level::debug);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(unreachable.lock()->count("b1"), 1u);
}

// The allow-list as the real proxy's policy, curl as the agent, the log task draining the events.
TEST(BotEgress, WithTheProxyAndCurl) {
  REQUIRE_PROGRAM("/usr/bin/curl");
  const engine_test::EngineLog capture;
  engine_test::Runtime runtime(2);
  auto table = std::make_shared<BotEgress>();
  auto unreachable = std::make_shared<orbrand_engine::UnreachableMap>();
  auto [sender, receiver] = orbrand_engine::EgressEvents::make();
  auto sent = std::make_shared<std::atomic<int>>(0);
  auto proxy = MUST(egress::EgressProxy::start(runtime.executor(), table, [tx = sender, sent](egress::EgressEvent e) mutable {
    tx.send(std::move(e));
    ++*sent;
  }));
  { auto gone = std::move(sender); }  // the proxy's copy is the only one left
  auto task = orbrand_engine::egress_log_task(std::move(receiver), unreachable);
  boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::detached);

  const std::string secret = MUST(BotEgress::new_secret());
  table->set("b1", {"127.0.0.2"}, secret);
  table->set("b2", {"127.0.0.3"}, MUST(BotEgress::new_secret()));
  const std::string proxy_at = "127.0.0.1:" + std::to_string(proxy.port());
  struct Row {
    const char* name;
    std::vector<std::string> proxy_args;
    std::string target;
    bool allowed;
  };
  const Row rows[] = {
      {"wrong secret", {"--proxy", "http://b1:wrong@" + proxy_at}, "https://127.0.0.2:443/", false},
      {"no proxy authorisation", {"--proxy", "http://" + proxy_at}, "https://127.0.0.2:443/", false},
      {"another host", {"--proxy", "http://b1:" + secret + "@" + proxy_at}, "https://127.0.0.3:443/", false},
      {"port 80", {"--proxy", "http://b1:" + secret + "@" + proxy_at, "--proxytunnel"}, "http://127.0.0.2:80/",
       false},
      {"allowed, nothing listening", {"--proxy", "http://b1:" + secret + "@" + proxy_at}, "https://127.0.0.2:443/",
       true},
  };
  int expected_events = 0;
  for (const auto& row : rows) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "30", "-o", "/dev/null"};
    argv.insert(argv.end(), row.proxy_args.begin(), row.proxy_args.end());
    argv.push_back(row.target);
    const auto run = testing_support::run(argv);
    EXPECT_NE(run.exit_code, 0) << row.name;  // refused by the proxy, or nothing upstream
    ++expected_events;
    for (int i = 0; i < 600 && sent->load() < expected_events; ++i) std::this_thread::sleep_for(50ms);
    // The log task runs after the send; wait for its line.
    const std::string word = row.allowed ? "info egress allowed 127.0.0.2:443" : "info egress REFUSED";
    bool seen = false;
    for (int i = 0; i < 600 && !seen; ++i) {
      const auto lines = capture.lines();
      seen = lines.size() >= static_cast<std::size_t>(expected_events) && lines.back().starts_with(word);
      if (!seen) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(seen) << row.name;
    if (!row.allowed) {
      EXPECT_TRUE(unreachable->lock()->empty()) << row.name;
    }
  }
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  auto map = unreachable->lock();
  ASSERT_EQ(map->count("b1"), 1u);
  EXPECT_EQ(map->at("b1").host, "127.0.0.2");
  EXPECT_FALSE(map->at("b1").reason.empty());
  EXPECT_NE(capture.lines().back().find(": " + map->at("b1").reason), std::string::npos);
}

}  // namespace
