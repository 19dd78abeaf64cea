// Events per second from a child's output to an awaiting consumer, against reading and parsing
// the same bytes in-process; and one 10 MiB line end to end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tavik_provider/process.hpp"
#include "tavik_provider/receiver_awaitable.hpp"

namespace {

using tavik_provider::events::ProviderEvent;

constexpr int line_count = 100'000;

// A file of output lines, written once; the child is /bin/cat, so the figures are ours.
const std::string& lines_file() {
  static const std::string path = [] {
    std::string p = std::filesystem::temp_directory_path() / ("tavik-bench-lines-" + std::to_string(::getpid()));
    std::ofstream out(p, std::ios::binary);
    for (int i = 0; i < line_count; ++i) out << R"({"type":"text_delta","index":)" << i << R"(,"text":"hello there"})" << '\n';
    return p;
  }();
  return path;
}

const std::string& big_line_file() {
  static const std::string path = [] {
    std::string p = std::filesystem::temp_directory_path() / ("tavik-bench-big-" + std::to_string(::getpid()));
    std::ofstream out(p, std::ios::binary);
    out << R"({"type":"tool_result","content":")" << std::string(10 << 20, 'x') << "\"}\n";
    return p;
  }();
  return path;
}

std::vector<ProviderEvent> to_event(base::json::Value line) {
  std::vector<ProviderEvent> out;
  out.push_back(ProviderEvent::TextDelta{line.is_object() ? "text" : ""});
  return out;
}

// Spawns cat on the file and awaits every event; returns the number of events before Exited.
std::size_t run_child(const std::string& file) {
  tavik_provider::process::Spawn spawn;
  spawn.program = "/bin/cat";
  spawn.args = {file};
  spawn.on_line = to_event;
  auto spawned = tavik_provider::process::JsonlProcess::spawn(std::move(spawn));
  if (!spawned.ok()) return 0;
  boost::asio::io_context io;
  std::size_t count = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (auto event = co_await tavik_provider::receive(spawned->events))
          if (!std::holds_alternative<ProviderEvent::Exited>(event->variant())) ++count;
      },
      boost::asio::detached);
  io.run();
  return count;
}

void BM_ChildToAwaitingConsumer(benchmark::State& state) {
  const auto& file = lines_file();
  for (auto _ : state) {
    const auto count = run_child(file);
    if (count != line_count) state.SkipWithError("lost events");
  }
  state.SetItemsProcessed(state.iterations() * line_count);
}
BENCHMARK(BM_ChildToAwaitingConsumer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the same bytes, split and parsed in this thread, one event made per line.
void BM_InProcessBaseline(benchmark::State& state) {
  std::ifstream in(lines_file(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state) {
    std::size_t count = 0, pos = 0;
    while (pos < bytes.size()) {
      const auto lf = bytes.find('\n', pos);
      auto value = base::json::Value::parse(std::string_view(bytes).substr(pos, lf - pos));
      pos = lf + 1;
      if (value.ok()) count += to_event(std::move(value).value()).size();
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * line_count);
}
BENCHMARK(BM_InProcessBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TenMegabyteLine(benchmark::State& state) {
  const auto& file = big_line_file();
  for (auto _ : state) {
    if (run_child(file) != 1) state.SkipWithError("the line was lost");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(file)));
}
BENCHMARK(BM_TenMegabyteLine)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    std::filesystem::remove(lines_file(), ec);
    std::filesystem::remove(big_line_file(), ec);
  }
} cleanup;

}  // namespace
