// Mutated protocol lines into both readers: no crash, one line per refusal, accepted lines read
// back equal after writing, and no text from a line in the log rendering of its refusal.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "orbrand_ipc/protocol.hpp"
#include "protocol_fixtures.hpp"

namespace {

using namespace orbrand_ipc;
using namespace protocol_test;

constexpr std::string_view marker = "zqxSECRETzqx";

// Every string value (not member names) of a compact line replaced by the marker.
std::string plant_marker(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] != '"') {
      out += line[i++];
      continue;
    }
    std::size_t end = i + 1;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    const bool is_key = end + 1 < line.size() && line[end + 1] == ':';
    if (is_key) {
      out.append(line.substr(i, end + 1 - i));
    } else {
      out += '"';
      out += marker;
      out += '"';
    }
    i = end + 1;
  }
  return out;
}

std::vector<std::string> seed_lines() {
  std::vector<std::string> lines;
  const auto add = [&](std::string line) {
    line.pop_back();  // the line feed
    lines.push_back(line);
    lines.push_back(plant_marker(line));
  };
  for (const char* file : {"requests.jsonl", "bare_requests.jsonl", "replies.jsonl", "bare_replies.jsonl",
                           "events.jsonl", "bare_events.jsonl"}) {
    for (auto& line : golden_lines(file)) add(std::move(line));
  }
  return lines;
}

std::string mutate(std::string line, std::mt19937& random) {
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(random); };
  const std::size_t at = pick(line.size());
  switch (pick(7)) {
    case 0:  // flip a byte
      if (!line.empty()) line[at % line.size()] ^= static_cast<char>(1 << pick(7));
      break;
    case 1:  // cut the line short
      line.resize(at);
      break;
    case 2: {  // repeat a stretch: repeated keys and members
      const std::size_t from = pick(line.size());
      line.insert(at, line.substr(from, pick(40)));
      break;
    }
    case 3:  // deep nesting
      line.insert(at, std::string(pick(300), pick(1) ? '[' : '{'));
      break;
    case 4:  // a huge or odd number
      line.insert(at, pick(1) ? "184467440737095516160000" : "-1e999");
      break;
    case 5:  // bytes that are not UTF-8
      line.insert(at, pick(1) ? "\xff" : "\xc3(");
      break;
    case 6: {  // a repeated member right after an object opens
      const std::size_t open = line.find('{', at);
      if (open != std::string::npos) line.insert(open + 1, R"("id":1,"kind":"reply","event":"delta","bot":"b",)");
      break;
    }
    default:  // a marker where a value may stand
      line.insert(at, "\"" + std::string(marker) + "\"");
  }
  return line;
}

void check_refusal(const base::Error& error) {
  const std::string shown = error.to_string();
  const std::string logged = error.to_log_string();
  EXPECT_FALSE(shown.empty());
  EXPECT_FALSE(logged.empty());
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
  EXPECT_EQ(logged.find('\n'), std::string::npos) << logged;
  EXPECT_EQ(logged.find(marker), std::string::npos) << logged;
}

TEST(ProtocolFuzz, MutatedLinesNeverBreakEitherReader) {
  const auto seeds = seed_lines();
  std::mt19937 random(2024);  // fixed: every run tries the same lines
  std::size_t accepted = 0;
  std::size_t refused = 0;
  for (int round = 0; round < 250000; ++round) {
    std::string line = seeds[random() % seeds.size()];
    for (int k = 1 + static_cast<int>(random() % 3); k > 0; --k) line = mutate(std::move(line), random);
    SCOPED_TRACE(line.substr(0, 300));

    auto client = read_client_message(line);
    if (client.ok()) {
      ++accepted;
      auto again = encode(*client);
      ASSERT_TRUE(again.ok());
      auto reread = read_client_message(std::string_view(*again).substr(0, again->size() - 1));
      ASSERT_TRUE(reread.ok()) << *again << reread.error().to_string();
      EXPECT_PRED2(same_request, *reread, *client);
    } else {
      ++refused;
      check_refusal(client.error());
      // The daemon logs only this rendering, so it must never quote the line.
      EXPECT_EQ(client.error().to_string().find(marker), std::string::npos);
    }

    auto server = read_server_message(line);
    if (server.ok()) {
      ++accepted;
      const std::string again = write_server_message(*server);
      auto reread = read_server_message(std::string_view(again).substr(0, again.size() - 1));
      ASSERT_TRUE(reread.ok()) << again << reread.error().to_string();
      EXPECT_PRED2(same_message, *reread, *server);
    } else {
      ++refused;
      check_refusal(server.error());
    }
    if (HasFailure()) break;  // one broken line tells enough
  }
  // Both outcomes must be well represented for the test to mean anything.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(refused, 10000u);
}

}  // namespace
