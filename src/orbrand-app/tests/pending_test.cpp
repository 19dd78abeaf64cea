// The number of waiting proposals the tray and the main view show, past the newest 500 that the
// daemon's list holds: the reply's count of every waiting proposal, moved by the `action` events
// that follow, and a list alone where the daemon sends no count.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "orbrand_app/pending.hpp"
#include "orbrand_app/view.hpp"
#include "support/view_fixture.hpp"
#include "support/wire.hpp"

namespace {

using app_testing::action_json;
using app_testing::event_line;
using app_testing::list;
using app_testing::Window;

// The newest listed proposal is a year past the oldest of those left out; decisions of those
// are stamped long after any reply, or long before it.
constexpr std::string_view left_out_created = "2024-06-01T08:00:00Z";
constexpr std::string_view decided_before_reply = "2024-07-01T08:00:00Z";
constexpr std::string_view decided_after_reply = "2099-01-01T00:00:00Z";

std::string action(std::string_view id, std::string_view status, std::string_view created,
                   std::string_view decided = "") {
  std::string json = action_json(id, status, created);
  if (!decided.empty()) {
    const std::string none = R"("decided_at":null)";
    json.replace(json.find(none), none.size(), fmt::format(R"("decided_at":"{}")", decided));
  }
  return json;
}

std::string action_event(std::string_view id, std::string_view status, std::string_view created,
                         std::string_view decided = "") {
  return event_line("action", fmt::format(R"("action":{})", action(id, status, created, decided)));
}

// Every bot's waiting proposals: the newest 500, listed one second apart from 2025-03-01, and
// the count of all of them when `pending` is given.
std::string list_reply(std::string_view pending) {
  std::vector<std::string> listed;
  for (int i = 0; i < 500; ++i) {
    listed.push_back(action(fmt::format("l{}", i), "pending", fmt::format("2025-03-01T{:02}:{:02}:{:02}Z", 10 + i / 3600,
                                                                           i / 60 % 60, i % 60)));
  }
  const std::string count = pending.empty() ? "" : fmt::format(R"(,"pending":{})", pending);
  return fmt::format(R"({{"kind":"reply","id":3,"result":{{"type":"actions","data":{}{}}}}})", list(listed), count);
}

struct Step {
  std::string_view what;
  std::string line;
  std::size_t count;
};

// From a reply of 500 listed with a count of 5,000.
std::vector<Step> past_the_list() {
  return {
      {"the reply's count", list_reply("5000"), 5000},
      {"a new proposal", action_event("n1", "pending", "2025-03-02T08:00:00Z"), 5001},
      {"the new one changed while waiting", action_event("n1", "pending", "2025-03-02T08:00:00Z"), 5001},
      {"a listed one decided", action_event("l7", "rejected", "2025-03-01T10:00:07Z", decided_after_reply), 5000},
      {"the listed one carried out", action_event("l7", "done", "2025-03-01T10:00:07Z", decided_after_reply), 5000},
      {"the new one decided", action_event("n1", "expired", "2025-03-02T08:00:00Z", decided_after_reply), 4999},
      {"one left out expired", action_event("u1", "expired", left_out_created, decided_after_reply), 4998},
      {"one left out approved", action_event("u2", "executing", left_out_created, decided_after_reply), 4997},
      {"and carried out", action_event("u2", "done", left_out_created, decided_after_reply), 4997},
      {"one left out changed while waiting", action_event("u3", "pending", left_out_created), 4997},
      {"and then decided", action_event("u3", "rejected", left_out_created, decided_after_reply), 4996},
      {"an action approved before the reply carried out now",
       action_event("s1", "executing", left_out_created, decided_before_reply), 4996},
      {"an action allowed by a rule", action_event("r1", "done", "2025-03-02T09:00:00Z", decided_after_reply), 4996},
      {"a later reply counts anew", list_reply("4990"), 4990},
      {"an earlier name is news again after it", action_event("u1", "expired", left_out_created, decided_after_reply),
       4989},
  };
}

// From a daemon that sends no count: the list is all there is.
std::vector<Step> without_a_count() {
  return {
      {"the list", list_reply(""), 500},
      {"a new proposal", action_event("n1", "pending", "2025-03-02T08:00:00Z"), 501},
      {"an older action decided", action_event("u1", "expired", left_out_created, decided_after_reply), 501},
      {"a listed one decided", action_event("l1", "rejected", "2025-03-01T10:00:01Z", decided_after_reply), 500},
      {"a count the list holds", list_reply("500"), 500},
      {"a count below the list's", list_reply("3"), 500},
  };
}

void run(const std::vector<Step>& steps, const std::function<std::size_t(const std::string&)>& take) {
  for (const auto& step : steps) EXPECT_EQ(take(step.line), step.count) << step.what;
}

TEST(WaitingCount, TheTrayWatcherCountsPastTheList) {
  for (const auto& steps : {past_the_list(), without_a_count()}) {
    orbrand::pending::Waiting waiting;
    run(steps, [&](const std::string& line) {
      EXPECT_EQ(waiting.apply(app_testing::incoming(line)), orbrand::pending::Waiting::Seen::Count);
      return waiting.count();
    });
  }
}

TEST(WaitingCount, TheMainViewCountsPastTheList) {
  for (const auto& steps : {past_the_list(), without_a_count()}) {
    Window w;
    run(steps, [&](const std::string& line) {
      w.take(line);
      EXPECT_EQ(w.platform.counts.back(), w.view.waiting_count());
      return w.view.waiting_count();
    });
  }
}

}  // namespace
