// Installing a pack of 500 files (4 MiB) and 5 recipes, by its parts: opening the text, writing
// the files (beside the same files written by a plain loop), making the bots; and describing 50
// installed 1 MiB packs, with and without a waiting update to compare against.

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>

#include "orbrand_engine/packs.hpp"
#include "orbrand_ipc/pack.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

// Adds the quotes and escapes what needs it, so that any text can be spliced into JSON built by
// hand.
std::string json_text(std::string_view text) { return base::json::Value(text).dump(); }

// Builds the payload as JSON text and then embeds that text as a string in the outer object, so
// file contents are escaped twice. files must be above zero and bytes at least as large as files,
// or the division or the subtraction below breaks.
std::string pack_text(const std::string& id, const std::string& version, std::size_t files, std::size_t bytes,
                      std::size_t recipes) {
  std::string payload = R"({"id":")" + id + R"(","version":")" + version + R"(","name":"Bench","recipes":[)";
  for (std::size_t i = 0; i < recipes; ++i)
    payload += (i ? "," : "") + std::string(R"({"orbrand_recipe":1,"name":"Bot )") + std::to_string(i) + "\"}";
  payload += R"(],"files":{)";
  // One byte is left for the newline added to each file. The big pack has 4128768 / 500 = 8257
  // bytes per file: 8256 letters and the newline. The remainder of the division is dropped.
  const std::string body(bytes / files - 1, 'x');
  for (std::size_t i = 0; i < files; ++i)
    payload += (i ? "," : "") + json_text("knowledge/f" + std::to_string(i) + ".md") + ":" + json_text(body + "\n");
  payload += "}}";
  return R"({"orbrand_pack":1,"payload":)" + json_text(payload) + "}";
}

// Built once and handed out by reference, so the benchmarks share the same text.
const std::string& big_pack() {
  static const std::string text = pack_text("no.bench.big", "1.0", 500, 4 * 1024 * 1024 - 64 * 1024, 5);
  return text;
}

// A whole engine on a temporary home. Members are built in this order and destroyed in reverse:
// the home and the environment are in place before the engine starts and outlive both it and the
// runtime.
struct Started {
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::shared_ptr<orbrandd::Engine> engine;
  Started() {
    auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db", {}));
    auto start = orbrandd::Engine::start(home.path(), std::move(store));
    // Starting is asynchronous; block_on runs it on the runtime and waits for the engine.
    engine = MUST(runtime.block_on(std::move(start)));
  }
  ~Started() {
    // Lets go of the engine while the runtime it was started on is still there.
    engine.reset();
    runtime.leave();
  }
};

void BM_install_open(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MUST(orbrand_ipc::pack::open(big_pack())));
}

void BM_install_files(benchmark::State& state) {
  testing_support::TempHome home;
  // Opened outside the loop, so that only the writing is timed.
  const auto files = MUST(orbrand_ipc::pack::open(big_pack())).pack.files;
  for (auto _ : state) MUST(orbrand_engine::packs::write_files(home.path(), files));
}

void BM_install_files_plain_loop(benchmark::State& state) {
  testing_support::TempHome home;
  const auto files = MUST(orbrand_ipc::pack::open(big_pack())).pack.files;
  for (auto _ : state) {
    // Each pass begins with an empty folder; the removal is part of the measured time.
    fs::remove_all(home.path() / "plain");
    for (const auto& [path, text] : files) {
      const auto target = home.path() / "plain" / path;
      fs::create_directories(target.parent_path());
      std::ofstream(target, std::ios::binary) << text;
    }
  }
}

// A pack is installed into a new engine and home every time, so no iteration meets the bots or
// files of the one before. Starting and tearing down happen with the timer paused.
void BM_install_whole_with_bots(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto started = std::make_unique<Started>();
    state.ResumeTiming();
    MUST(started->engine->install_pack(big_pack(), true));
    state.PauseTiming();
    started.reset();
    state.ResumeTiming();
  }
}

// The argument chooses whether an update file lies beside each installed pack. Setting up the 50
// packs happens before the loop and is not timed.
void BM_packs_50(benchmark::State& state) {
  const bool waiting = state.range(0) != 0;
  Started started;
  for (int i = 0; i < 50; ++i) {
    const auto id = "no.bench.p" + std::to_string(i);
    MUST(started.engine->install_pack(pack_text(id, "1.0", 20, 1024 * 1024, 1), true));
    // The temporary stream is closed at the end of the statement, so the update is fully written
    // before packs() reads the folder.
    if (waiting)
      std::ofstream(started.home.path() / "packs" / id / "update.orbrandpack", std::ios::binary)
          << pack_text(id, "0.9", 1, 64, 1);
  }
  for (auto _ : state) benchmark::DoNotOptimize(MUST(started.engine->packs()));
}

}  // namespace

BENCHMARK(BM_install_open)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_install_files)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_install_files_plain_loop)->Unit(benchmark::kMillisecond);
// A few fixed iterations, because each one starts and stops a whole engine outside the timer.
BENCHMARK(BM_install_whole_with_bots)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_packs_50)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
