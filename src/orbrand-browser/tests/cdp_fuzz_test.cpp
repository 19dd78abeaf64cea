// No byte stream from the browser crashes or stalls the reader: each bad message is skipped and
// the next good one delivered.

#include <gtest/gtest.h>

#include <random>

#include "fake_browser.hpp"
#include "orbrand_browser/cdp.hpp"
#include "testing/log_capture.hpp"
#include "testing/must.hpp"

namespace {

using browser_testing::FakeBrowser;
using orbrand_browser::Cdp;
using orbrand_browser::CdpOptions;
using namespace std::chrono_literals;

// The next event called "Good"; other events that garbage happened to form are passed over.
std::string next_good(orbrand_browser::cdp::Subscription& events) {
  for (;;) {
    auto got = events.receive_for(30s);
    if (!got || got->index() == 2) return "<ended>";
    if (got->index() == 1) return "<lost>";
    if (std::get<0>(*got).method == "Good") return std::get<0>(*got).params.dump();
  }
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(CdpFuzz, BadMessagesAreSkipped) {
  spdlog::drop("orbrand_browser");
  testing_support::LogCapture log("orbrand_browser", 64);
  FakeBrowser fake;
  auto cdp = MUST(Cdp::attach(fake.from_browser(), fake.to_browser(), CdpOptions{.max_message = 4096}));
  auto events = cdp->events();
  const std::string good_event = R"({"method":"Good","params":{"n":1,"s":"\u00e9"}})";
  std::mt19937 random(2718);
  for (int round = 0; round < 3000; ++round) {
    std::string bad;
    switch (round % 7) {
      case 0: {  // random bytes, NULs among them
        const int length = static_cast<int>(random() % 200);
        for (int i = 0; i < length; ++i) bad += static_cast<char>(random() % 256);
        break;
      }
      case 1:  // a good message cut short
        bad = good_event.substr(0, random() % good_event.size());
        break;
      case 2:  // invalid UTF-8 in a string
        bad = std::string(R"({"method":"Bad","params":")") + "\xC3\x28\xFF" + "\"}";
        break;
      case 3:  // nesting past the reader's depth cap
        bad = R"({"method":"Deep","params":)" + nested(130 + static_cast<int>(random() % 400)) + "}";
        break;
      case 4:  // longer than the connection takes, arriving in pieces
        bad = R"({"method":"Big","params":")" + std::string(4096 + random() % 20000, 'x') + "\"}";
        break;
      case 5:  // a reply nobody waits for, numbers out of range, duplicate members
        bad = random() % 2 ? R"({"id":99999,"result":{}})" : R"({"method":"Dup","method":"Dup"})";
        break;
      default:  // only the NUL
        break;
    }
    // Written in random pieces, so messages are cut at every place across reads.
    bad += '\0';
    bad += R"({"method":"Good","params":)" + std::to_string(round) + "}";
    bad += '\0';
    std::size_t at = 0;
    while (at < bad.size()) {
      const std::size_t piece = 1 + random() % 700;
      fake.write_raw(std::string_view(bad).substr(at, piece));
      at += piece;
    }
    ASSERT_EQ(next_good(events), std::to_string(round)) << "round " << round;
  }
  EXPECT_TRUE(log.logged("browser message longer than 4096 bytes skipped"));
  // The connection still answers calls.
  auto reply = cdp->call("X.y", MUST(orbrand_browser::Json::parse("{}")));
  ASSERT_TRUE(fake.wait_for_commands(1));
  fake.reply(1, "fine");
  EXPECT_EQ(MUST(reply.receive()).dump(), R"("fine")");
}

// A message of exactly the largest size is read; one byte more is skipped.
TEST(CdpFuzz, LargestMessage) {
  FakeBrowser fake;
  auto cdp = MUST(Cdp::attach(fake.from_browser(), fake.to_browser(), CdpOptions{.max_message = 4096}));
  auto events = cdp->events();
  const std::string head = R"({"method":"Good","params":")";
  const std::string fits = head + std::string(4096 - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(fits.size(), 4096u);
  const std::string over = head + std::string(4096 - head.size() - 1, 'b') + "\"}";
  fake.write(over);
  fake.write(fits);
  EXPECT_EQ(next_good(events), "\"" + std::string(4096 - head.size() - 2, 'a') + "\"");
}

}  // namespace
