#pragma once
// A service that ends at the worst moment while a connector carries out an approved call, the same
// table for every connector that sends over HTTP: the peer takes the request and closes the
// connection without answering, or answers 200 and closes halfway through the body, or answers
// 500 once and then takes the next try (both answers queued by the table). The send reaches the service exactly once per approval
// (libcurl must not send it again on its own), and a send that went out without a whole answer is
// a failure whose outcome is marked unknown, never a plain failure the user would redo.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/result.hpp"

namespace peer_endings {

struct Peer {
  std::string service;  // as the connector names it in its errors ("Gmail")
  std::string path;     // the target the send goes to, query included, as the fake records it
  // Queues answers at the fake (the http_fake's /__fake__/script).
  std::function<void(const nlohmann::ordered_json& answers)> script;
  // How many times the fake recorded the send so far.
  std::function<std::size_t()> sent;
  // A read through the connector's own client, so that the send can find a connection to reuse.
  std::function<void()> read;
  // Carries out the approved call once.
  std::function<base::Result<std::string>()> send;
};

inline void check(const Peer& peer) {
  const std::string unknown = "whether " + peer.service + " carried it out is not known";
  struct Case {
    const char* name;
    nlohmann::ordered_json answer;
  };
  const Case cut[] = {
      {"closed after taking the request", {{"path", peer.path}, {"cut", "before_answer"}}},
      {"answered 200 and closed halfway through the body",
       {{"path", peer.path}, {"status", 200}, {"cut", "mid_body"},
        {"json", {{"id", "half-1"}, {"padding", std::string(200, 'x')}}}}},
  };
  for (const auto& c : cut) {
    SCOPED_TRACE(c.name);
    peer.read();
    peer.script(nlohmann::ordered_json::array({c.answer}));
    const std::size_t before = peer.sent();
    const auto sent = peer.send();
    EXPECT_EQ(peer.sent() - before, 1u) << "the service got the send once";
    ASSERT_FALSE(sent.ok()) << sent.value();
    EXPECT_TRUE(sent.error().outcome_unknown()) << sent.error().to_string();
    EXPECT_NE(sent.error().to_string().find(unknown), std::string::npos) << sent.error().to_string();
  }

  SCOPED_TRACE("500, then taken");
  peer.read();
  peer.script(nlohmann::ordered_json::array(
      {{{"path", peer.path}, {"status", 500}, {"body", "down for a moment"}},
       {{"path", peer.path}, {"status", 200}, {"json", {{"id", "ok-1"}, {"html_url", "https://example.test/ok-1"}}}}}));
  const std::size_t before = peer.sent();
  const auto refused = peer.send();
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().outcome_unknown()) << "the service said it failed: " << refused.error().to_string();
  EXPECT_EQ(peer.sent() - before, 1u);
  const auto again = peer.send();
  EXPECT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(peer.sent() - before, 2u) << "each approval sends once";
}

}  // namespace peer_endings
