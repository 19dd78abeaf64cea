// Writing and reading protocol lines, each beside nlohmann's own parse and dump of the same
// bytes in the same run; one line of each request kind; the heap that reading a 10 MiB line
// takes at its peak.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "orbrand_ipc/protocol.hpp"
#include "../tests/protocol_fixtures.hpp"

// Counting allocator: every allocation carries its size in front, so the live and peak heap of
// this process are known at any moment.
namespace {
// Sum of the sizes asked for and not yet freed, without the headers. Only blocks from the
// operators below are counted; a direct malloc is not seen.
std::atomic<std::size_t> live_bytes{0};
// Highest value live_bytes has reached since the last reset. The peak-heap benchmark sets it back
// to the current live count before it measures.
std::atomic<std::size_t> peak_bytes{0};
// One full alignment step, so the address handed out is as well aligned as the one malloc gave,
// with room in front for the size. Where it is 16, a request for 100 bytes takes 116 from malloc
// and counts as 100.
constexpr std::size_t header = alignof(std::max_align_t);

// Writes the size into the header, raises the live count, then the peak. A failed malloc throws
// before either counter changes.
void* counted_alloc(std::size_t size) {
  auto* block = static_cast<unsigned char*>(std::malloc(size + header));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = size;
  // fetch_add returns the value from before the addition, so size is added again to get the total
  // that includes this block.
  const std::size_t now = live_bytes.fetch_add(size) + size;
  std::size_t peak = peak_bytes.load();
  // A failed exchange loads the current peak into the local variable and the test runs again. With
  // now at 500 and peak at 400, another thread storing 600 makes the exchange fail, and the loop
  // ends because 500 no longer beats 600.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  // The caller sees only the address past the header; counted_free steps back by the same
  // distance, so the two must agree.
  return block + header;
}

// Takes only pointers that came from counted_alloc, since it reads the size from the bytes in
// front of them.
void counted_free(void* p) noexcept {
  // Deleting null is legal, and null has no header to read.
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - header;
  // The size has to be read before free gives the block back.
  live_bytes.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}
}  // namespace

// These replace the global operators for the whole program, so allocations by nlohmann and the
// standard library are counted as well. New and delete must be replaced together: a block from a
// plain malloc would have no header for counted_free to read. Over-aligned types use other
// overloads and are not counted.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The size the compiler passes is ignored; the header already holds it.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace orbrand_ipc;
using namespace protocol_test;
using Json = nlohmann::ordered_json;

// Works on its own copy and drops the last character whatever it is. The line must not be empty,
// as pop_back on an empty string is undefined.
std::string without_feed(std::string line) {
  line.pop_back();
  return line;
}

// Quiet bots stand at even places and busy ones at odd, so the line mixes both shapes. The number
// added to the name keeps the 200 names apart.
std::string bots_line() {
  std::vector<Bot> bots;
  for (int i = 0; i < 200; ++i) {
    Bot bot = i % 2 ? records_test::busy_bot() : records_test::quiet_bot();
    bot.name += " " + std::to_string(i);
    bots.push_back(std::move(bot));
  }
  return write_server_message(Reply{1, Response::Bots{std::move(bots)}, {}});
}

// Builds a thousand items by reading JSON text, so an item the reader rejects stops the benchmark
// at value() before anything is timed.
std::string items_line() {
  std::vector<tavik_core::model::TranscriptItem> items;
  for (int i = 0; i < 1000; ++i) {
    // The counter is padded with zeros to the twelve digits of the last id group: 42 gives
    // 000000000042, with seq 43. The literals are raw, so \n reaches the reader as a JSON escape
    // and not as a line feed.
    items.push_back(base::json::read<tavik_core::model::TranscriptItem>(
        R"({"id":"0190a5c5-0000-7000-8000-)" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i) +
        R"(","thread_id":"0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d","seq":)" + std::to_string(i + 1) +
        R"(,"content":{"kind":"assistant","text":"Here is what I found in the inbox today: three invoices, )"
        R"(one reminder «Faktura 2025-031» and a note from Kari.\nShall I draft the answers?"},)"
        R"("created_at":"2025-03-01T09:00:00.120Z"})")
                        .value());
  }
  return write_server_message(Reply{1, Response::Items{std::move(items)}, {}});
}

// Makes 256000 characters of base64 alphabet, none of which needs escaping in JSON, so this line
// measures one long plain string. It is not a real picture.
std::string frame_line() {
  std::string jpeg;
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 7919 leaves 47 when divided by 64, and 47 is odd, so the index passes through all 64 letters
  // before it repeats: 0, 47, 30 and so on.
  for (std::size_t i = 0; jpeg.size() < 250 * 1024; ++i) jpeg += alphabet[(i * 7919) % 64];
  return write_server_message(ServerMessage(Event(Event::Frame{bot_id, jpeg, 1280, 800})));
}

// The size is a lower bound for the pack text before escaping. The line comes out longer, since
// each repeated piece holds a line feed and two quotes that gain a backslash.
std::string install_pack_line(std::size_t bytes) {
  // A pack file's text: JSON inside a JSON string, so quotes and line feeds are escaped.
  std::string pack = R"({"orbrand_pack":1,"payload":")";
  while (pack.size() < bytes) pack += "eyJuYW1lIjoiQWNjb3VudGluZyIsImJvdHMiOlt7Im5hbWUiOiJQb3N0In1dfQ==\n\"æøå\"";
  pack += "\"}";
  return encode({66, Request::InstallPack{pack, true}}).value();
}

// Gives the library the total bytes handled, from which it reports throughput. Call it after the
// timed loop, when the iteration count is complete.
void set_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// One sample: read and write with the wire model, and nlohmann's parse and dump of the same.
void server_read(benchmark::State& state, const std::string& line) {
  // The copy is made before the loop so that only the reading is timed.
  const std::string text = without_feed(line);
  for (auto _ : state) benchmark::DoNotOptimize(read_server_message(text));
  set_bytes(state, text.size());
}
void server_write(benchmark::State& state, const std::string& line) {
  // The message is read once, outside the timing; a line that cannot be read fails here.
  const ServerMessage message = read_server_message(without_feed(line)).value();
  // DoNotOptimize makes the result count as used, so the compiler cannot drop the work being
  // measured.
  for (auto _ : state) benchmark::DoNotOptimize(write_server_message(message));
  set_bytes(state, line.size());
}
void client_read(benchmark::State& state, const std::string& line) {
  const std::string text = without_feed(line);
  for (auto _ : state) benchmark::DoNotOptimize(read_client_message(text));
  set_bytes(state, text.size());
}
void client_write(benchmark::State& state, const std::string& line) {
  const ClientMessage message = read_client_message(without_feed(line)).value();
  for (auto _ : state) benchmark::DoNotOptimize(encode(message));
  set_bytes(state, line.size());
}
// Builds nlohmann's generic tree from the same bytes as the typed readers, as the baseline for
// them. The ordered type keeps the keys in the order of the line.
void plain_parse(benchmark::State& state, const std::string& line) {
  const std::string text = without_feed(line);
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  set_bytes(state, text.size());
}
void plain_dump(benchmark::State& state, const std::string& line) {
  const Json value = Json::parse(without_feed(line));
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
  // dump adds no line feed, but the full line size is counted, so the throughput has the same base
  // as in server_write and client_write.
  set_bytes(state, line.size());
}

// Each line is built on the first call and kept until exit. The call is evaluated before the timed
// loop starts, so building it is not part of a sample, and benchmarks of the same line share the
// same bytes.
const std::string& bots() {
  static const std::string line = bots_line();
  return line;
}
const std::string& items() {
  static const std::string line = items_line();
  return line;
}
const std::string& frame() {
  static const std::string line = frame_line();
  return line;
}
const std::string& pack_1() {
  // 1 << 20 is 1048576 bytes of pack text; 10 << 20 below is 10485760.
  static const std::string line = install_pack_line(1 << 20);
  return line;
}
const std::string& pack_10() {
  static const std::string line = install_pack_line(10 << 20);
  return line;
}

// Each benchmark has a twin ending in _nlohmann that gets the same line, so the two figures can be
// compared directly.
void BM_bots_read(benchmark::State& s) { server_read(s, bots()); }
void BM_bots_read_nlohmann(benchmark::State& s) { plain_parse(s, bots()); }
void BM_bots_write(benchmark::State& s) { server_write(s, bots()); }
void BM_bots_write_nlohmann(benchmark::State& s) { plain_dump(s, bots()); }
void BM_items_read(benchmark::State& s) { server_read(s, items()); }
void BM_items_read_nlohmann(benchmark::State& s) { plain_parse(s, items()); }
void BM_items_write(benchmark::State& s) { server_write(s, items()); }
void BM_items_write_nlohmann(benchmark::State& s) { plain_dump(s, items()); }
void BM_frame_read(benchmark::State& s) { server_read(s, frame()); }
void BM_frame_read_nlohmann(benchmark::State& s) { plain_parse(s, frame()); }
void BM_frame_write(benchmark::State& s) { server_write(s, frame()); }
void BM_frame_write_nlohmann(benchmark::State& s) { plain_dump(s, frame()); }
void BM_install_pack_1MiB_read(benchmark::State& s) { client_read(s, pack_1()); }
void BM_install_pack_1MiB_read_nlohmann(benchmark::State& s) { plain_parse(s, pack_1()); }
void BM_install_pack_1MiB_write(benchmark::State& s) { client_write(s, pack_1()); }
void BM_install_pack_1MiB_write_nlohmann(benchmark::State& s) { plain_dump(s, pack_1()); }
void BM_install_pack_10MiB_read(benchmark::State& s) { client_read(s, pack_10()); }
void BM_install_pack_10MiB_read_nlohmann(benchmark::State& s) { plain_parse(s, pack_10()); }
void BM_install_pack_10MiB_write(benchmark::State& s) { client_write(s, pack_10()); }
void BM_install_pack_10MiB_write_nlohmann(benchmark::State& s) { plain_dump(s, pack_10()); }

BENCHMARK(BM_bots_read);
BENCHMARK(BM_bots_read_nlohmann);
BENCHMARK(BM_bots_write);
BENCHMARK(BM_bots_write_nlohmann);
BENCHMARK(BM_items_read);
BENCHMARK(BM_items_read_nlohmann);
BENCHMARK(BM_items_write);
BENCHMARK(BM_items_write_nlohmann);
BENCHMARK(BM_frame_read);
BENCHMARK(BM_frame_read_nlohmann);
BENCHMARK(BM_frame_write);
BENCHMARK(BM_frame_write_nlohmann);
// The unit changes only how the time is shown; lines of this size take too long to read well in
// nanoseconds.
BENCHMARK(BM_install_pack_1MiB_read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_install_pack_1MiB_read_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_install_pack_1MiB_write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_install_pack_1MiB_write_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_install_pack_10MiB_read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_install_pack_10MiB_read_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_install_pack_10MiB_write)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_install_pack_10MiB_write_nlohmann)->Unit(benchmark::kMillisecond);

// Nanoseconds per line for one line of each request kind (the golden fixtures).
void BM_request_kinds(benchmark::State& state) {
  // The benchmark's argument is the index of a line in the fixture file. at() throws if the file
  // has fewer lines than the range registered below.
  const std::string text = without_feed(golden_lines("requests.jsonl").at(static_cast<std::size_t>(state.range(0))));
  const ClientMessage message = read_client_message(text).value();
  for (auto _ : state) benchmark::DoNotOptimize(read_client_message(text));
  // The label puts the method's name beside the index in the report.
  state.SetLabel(std::string(message.request.method()));
}
BENCHMARK(BM_request_kinds)->DenseRange(0, 76);

// The heap that reading the 10 MiB line holds at its peak, as a multiple of the line.
void BM_install_pack_10MiB_peak_heap(benchmark::State& state) {
  // The cached line and this copy are allocated before the baseline is taken, so neither counts
  // towards the peak.
  const std::string text = without_feed(pack_10());
  double ratio = 0;
  for (auto _ : state) {
    const std::size_t before = live_bytes.load();
    // Starting the peak at the live count forgets earlier, higher peaks. It also means the peak
    // cannot lie below before, so the unsigned subtraction does not wrap.
    peak_bytes.store(before);
    // The message is freed at the end of each pass, so the next baseline does not include it.
    auto message = read_client_message(text);
    benchmark::DoNotOptimize(message);
    // Covers the finished message and whatever the reader held at the same time. A peak 30 MiB
    // above the baseline for a 10 MiB text gives 3.0. The value from the last pass is the one
    // reported.
    ratio = static_cast<double>(peak_bytes.load() - before) / static_cast<double>(text.size());
  }
  state.counters["line_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_heap_per_line_byte"] = ratio;
}
// Three fixed passes, because the figure of interest is the heap and not a time that needs many
// samples to settle.
BENCHMARK(BM_install_pack_10MiB_peak_heap)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
