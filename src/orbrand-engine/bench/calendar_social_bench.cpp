// X's weighted count of a 25,000-character post against counting its code points (good: at most
// 3 times as long), and the card of a booking that overlaps meetings in a test calendar of 1,000
// meetings against reading that calendar alone (good: at most 1.5 times as long).

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "orbrand_engine/calendar.hpp"
#include "orbrand_engine/social.hpp"
#include "orbrand_engine/testpost_slot.hpp"
#include "shared_support.hpp"
#include "testing/must.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Words, links, Norwegian letters, CJK and emoji, 25,000 code points.
const std::string& long_post() {
  static const std::string made = [] {
    const std::string piece = "Møte om budsjettet https://example.com/agenda 日本 😀 ok. ";
    std::string out;
    std::size_t count = 0;
    while (count < 25'000) {
      std::size_t pos = 0;
      while (pos < piece.size() && count < 25'000) {
        const std::size_t at = pos;
        base::utf8::decode(piece, pos);
        out.append(piece, at, pos - at);
        ++count;
      }
    }
    return out;
  }();
  return made;
}

void XLength(benchmark::State& state) {
  const auto& post = long_post();
  for (auto _ : state) benchmark::DoNotOptimize(orbrand_engine::social::length(true, post));
}
BENCHMARK(XLength)->Unit(benchmark::kMicrosecond);

void CodePoints(benchmark::State& state) {
  const auto& post = long_post();
  for (auto _ : state) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < post.size(); ++count) base::utf8::decode(post, pos);
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(CodePoints)->Unit(benchmark::kMicrosecond);

// A test calendar of 1,000 half-hour meetings, one every 90 minutes from 2026-10-01.
struct Calendar : shared_test::World {
  testing_support::ScopedTz oslo{"Europe/Oslo"};
  std::string ada = bot("Ada");
  std::shared_ptr<orbrand_connectors::testpost::Testpost> testpost = opened(home.path(), store);
  orbrand_engine::calendar::Calendar connector{{testpost}};
  static std::shared_ptr<orbrand_connectors::testpost::Testpost> opened(
      const std::filesystem::path& home, const std::shared_ptr<orbrand_store::SharedStore>& store) {
    return MUST(orbrand_engine::open_testpost(home, store));
  }
  Calendar() {
    const auto first = MUST(base::Instant::parse_rfc3339("2026-10-01T06:00:00Z"));
    Json entries = Json::array();
    for (int i = 0; i < 1000; ++i) {
      const auto start = *first.plus_seconds(i * 90 * 60);
      entries.push_back({{"id", "c" + std::to_string(i + 1)}, {"subject", "Møte " + std::to_string(i)},
                         {"start", start.to_rfc3339()}, {"end", start.plus_seconds(30 * 60)->to_rfc3339()},
                         {"attendees", {"kari@x.example"}}, {"notes", std::string(200, 'n')}});
    }
    std::ofstream(home.path() / "testpost" / "calendar.json") << entries.dump();
  }
};

Calendar& calendar() {
  static Calendar made;
  return made;
}

// A booking in the middle of the calendar that overlaps two of its meetings.
void BookingCard(benchmark::State& state) {
  auto& c = calendar();
  const auto start = *MUST(base::Instant::parse_rfc3339("2026-10-01T06:00:00Z")).plus_seconds(500 * 90 * 60 + 20 * 60);
  const auto args = base::json::from_raw(Json{{"subject", "Lunsj"},
                                              {"start", start.to_rfc3339()},
                                              {"minutes", 90},
                                              {"attendees", {"ola@x.example"}}});
  for (auto _ : state) {
    auto card = c.connector.describe(c.ada, "calendar_book", args);
    if (card.body.find("⚠ Overlaps") == std::string::npos) state.SkipWithError("no overlap on the card");
    benchmark::DoNotOptimize(card);
  }
}
BENCHMARK(BookingCard)->Unit(benchmark::kMillisecond);

void CalendarAlone(benchmark::State& state) {
  auto& c = calendar();
  for (auto _ : state) {
    auto meetings = c.testpost->calendar();
    if (meetings.size() != 1000) state.SkipWithError("wrong calendar");
    benchmark::DoNotOptimize(meetings);
  }
}
BENCHMARK(CalendarAlone)->Unit(benchmark::kMillisecond);

}  // namespace
