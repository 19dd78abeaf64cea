// The time from Engine::send_with to the agent having the prompt, against the session's own send
// of the same prompt in the same run, with the scripted stand-in for Claude Code as the warm agent
// (under the real sandbox). Both wait for the agent's acknowledgement to come back as a thread
// item, so the difference is what send_with adds. Then the same with five 1 MB text files.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "orbrand_engine/chat_files.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "tavik_provider/session.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Warm {
  testing_support::TempHome home;
  testing_support::TempHome user;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  testing_support::ScopedEnv user_home{"HOME", user.path().c_str()};
  testing_support::ScopedEnv agent{
      "ORBRAND_AGENT_CLAUDE", (testing_support::source_dir() / "src/orbrandd/tests/fixtures/scripted_claude.py").c_str()};
  testing_support::ScopedEnv confine{"ORBRAND_CONFINE",
                                     (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").c_str()};
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::string bot;
  std::shared_ptr<orbrandd::Engine> engine;
  std::optional<base::Broadcast<orbrandd::EventLine>::Receiver> events;
  int tag = 0;

  Warm() {
    auto store = orbrand_store::Store::open(home.path() / "orbrand.db").value();
    bot = store.create_bot(orbrand_ipc::NewBot{"Bench", "", "", orbrand_ipc::AgentKind::Claude, std::nullopt})
              .value()
              .id;
    auto start = orbrandd::Engine::start(home.path(), std::move(store));
    engine = runtime.block_on(std::move(start)).value();
    events = engine->channels().events.subscribe();
    // The run stays open: every later prompt reaches a warm session.
    if (!engine->send_with(bot, R"(emit: [{"ack":"0"}])", {})) throw std::runtime_error("no first turn");
    wait("ack 0");
  }
  ~Warm() {
    engine->shutdown();
    engine.reset();
    runtime.leave();
  }
  bool wait(const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      auto got = events->receive_for(100ms);
      if (!got) continue;
      if (const auto* line = std::get_if<orbrandd::EventLine>(&*got); line && (**line).find(text) != std::string::npos)
        return true;
    }
    return false;
  }
  std::string next() { return std::to_string(++tag); }
};

// Files of about 1 MB of mail-like prose: lines of words, amounts, a link and an address, as the
// readers see in real documents. (One letter repeated a million times instead makes every pattern
// run to its work limit: about 90 ms per 200 KB.)
std::vector<fs::path> megabyte_files(const fs::path& folder, int count) {
  const std::string line =
      "Hei Kari, takk for møtet i går. Tilbudet gjelder 12 stk. à kr 1 250,00, totalt 15 000,00 kr "
      "inkl. mva.; se https://example.com/tilbud/42 eller svar til ola@example.com innen fredag.\n";
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    files.push_back(folder / ("part" + std::to_string(i) + ".txt"));
    std::ofstream out(files.back());
    for (std::size_t written = 0; written < 1'048'576; written += line.size()) out << line;
  }
  return files;
}

void BM_SendWith(benchmark::State& state) {
  Warm warm;
  const auto files = megabyte_files(warm.user.path(), static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const std::string tag = warm.next();
    if (!warm.engine->send_with(warm.bot, R"(emit: [{"ack":")" + tag + R"("}])", files) ||
        !warm.wait("ack " + tag))
      state.SkipWithError("the agent did not answer");
  }
}

void BM_SessionSend(benchmark::State& state) {
  Warm warm;
  // The prompt send_with makes of the same files (each text cut to what a model takes).
  std::string body;
  if (state.range(0) > 0) {
    const auto files = megabyte_files(warm.user.path(), static_cast<int>(state.range(0)));
    const auto kept = orbrand_engine::chat_files::keep(warm.home.path(), warm.bot,
                                                       orbrand_engine::chat_files::check(files).value());
    body = "\n\n" + orbrand_engine::chat_files::block(kept.value()).text;
  }
  auto session = warm.engine->live().lock()->at(warm.bot).session;
  for (auto _ : state) {
    const std::string tag = warm.next();
    const tavik_provider::events::Prompt prompt{R"(emit: [{"ack":")" + tag + R"("}])" + body, {}};
    if (!session->send(prompt) || !warm.wait("ack " + tag)) state.SkipWithError("the agent did not answer");
  }
}

BENCHMARK(BM_SendWith)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionSend)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The files' part alone: kept copies, their texts read and fenced.
void BM_KeepAndBlock(benchmark::State& state) {
  testing_support::TempHome home;
  const auto files = megabyte_files(home.path(), 5);
  for (auto _ : state) {
    const auto kept = orbrand_engine::chat_files::keep(home.path(), "b1", orbrand_engine::chat_files::check(files).value());
    benchmark::DoNotOptimize(orbrand_engine::chat_files::block(kept.value()));
  }
}
BENCHMARK(BM_KeepAndBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// What marking one file's text as read outside costs in the gateway (a text cut at 200 KB).
void BM_OutsideText(benchmark::State& state) {
  Warm warm;
  const std::string text(204'800, 'a');
  for (auto _ : state) warm.engine->gateway().core()->outside_text(warm.bot, std::string("r"), "label", text);
}
BENCHMARK(BM_OutsideText)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
