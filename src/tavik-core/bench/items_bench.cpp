// Opening a long thread: the store reads a page of 100 stored item contents and the daemon
// writes them into one reply. Measured against nlohmann's own parse and dump of the same texts,
// which is the floor for any reader that builds a tree; ours should stay within 2x of it.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "tavik_core/model/transcript_item.hpp"

namespace {

using namespace tavik_core::model;

// About 1 KB of ordinary text with the characters that need escaping now and then.
std::string prose(std::size_t size, int seed) {
  static const char* const words[] = {"the",     "invoice", "«Rapport»", "for",  "March", "was",
                                      "sent",    "to",      "æøå",       "Ann",  "—",     "and",
                                      "\"paid\"", "on",      "time.\n",   "🎉",   "path\\to", "ok"};
  std::string out;
  for (int i = seed; out.size() < size; ++i) {
    out += words[(i * 7) % std::size(words)];
    out += ' ';
  }
  return out;
}

std::vector<std::string> stored_page() {
  std::vector<ItemContent> items;
  for (int i = 0; i < 100; ++i) {
    switch (i % 6) {
      case 0: items.push_back(User{.text = prose(1000, i)}); break;
      case 1: items.push_back(Assistant{.text = prose(1000, i)}); break;
      case 2: items.push_back(Thinking{.text = prose(1000, i)}); break;
      case 3: {
        auto input = base::json::Value::parse(R"({"query":)" + base::json::write(prose(200, i)) +
                                              R"(,"limit":25,"folders":["INBOX","Archive"],"flags":{"unread":true}})");
        items.push_back(ToolUse{.tool_use_id = "toolu_" + std::to_string(i), .name = "mail_search", .input = *input});
        break;
      }
      case 4: {
        // A few large tool results (about 50 KB), the rest ordinary.
        const std::size_t size = i % 24 == 4 ? 50'000 : 1000;
        items.push_back(ToolResult{.tool_use_id = "toolu_" + std::to_string(i - 1), .content = prose(size, i), .is_error = false});
        break;
      }
      default:
        items.push_back(TurnSummary{.duration_ms = 15230, .cost_usd = 0.0123, .is_error = false});
    }
  }
  std::vector<std::string> texts;
  for (const auto& item : items) texts.push_back(*write_content(item));
  return texts;
}

const std::vector<std::string>& page() {
  static const std::vector<std::string> texts = stored_page();
  return texts;
}

std::size_t page_bytes() {
  std::size_t total = 0;
  for (const auto& text : page()) total += text.size();
  return total;
}

void BM_ReadPageAndWriteReply(benchmark::State& state) {
  const auto thread = base::Uuid::v7();
  const auto now = base::Instant::now();
  for (auto _ : state) {
    std::string reply = R"({"id":1,"ok":true,"items":[)";
    std::int64_t seq = 0;
    for (const auto& text : page()) {
      auto content = read_content(text);
      if (!content.ok()) state.SkipWithError("a stored item did not read");
      const TranscriptItem item{.id = thread, .thread_id = thread, .seq = ++seq, .content = std::move(*content), .created_at = now};
      if (seq > 1) reply += ',';
      if (!item.serialize(reply).ok()) state.SkipWithError("an item did not write");
    }
    reply += "]}";
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_bytes()));
}
BENCHMARK(BM_ReadPageAndWriteReply)->Unit(benchmark::kMicrosecond);

void BM_NlohmannParseAndDump(benchmark::State& state) {
  for (auto _ : state) {
    std::string reply = R"({"id":1,"ok":true,"items":[)";
    bool first = true;
    for (const auto& text : page()) {
      const auto json = nlohmann::ordered_json::parse(text);
      if (!first) reply += ',';
      first = false;
      reply += json.dump();
    }
    reply += "]}";
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_bytes()));
}
BENCHMARK(BM_NlohmannParseAndDump)->Unit(benchmark::kMicrosecond);

// Writing alone: what adding an item or sending an event pays.
void BM_WriteContent(benchmark::State& state) {
  std::vector<ItemContent> contents;
  for (const auto& text : page()) contents.push_back(*read_content(text));
  for (auto _ : state) {
    for (const auto& content : contents) benchmark::DoNotOptimize(write_content(content));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_bytes()));
}
BENCHMARK(BM_WriteContent)->Unit(benchmark::kMicrosecond);

}  // namespace
