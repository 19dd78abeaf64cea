// The browser tools with Debian's Chromium on a fixture form: a browser_snapshot call through the
// gateway against evaluating the snapshot script directly in the same run, a proposed click's
// work (class, prepare, card) against an internal click, and the state key the ledger asks for.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/json_nlohmann.hpp"
#include "orbrand_browser/page.hpp"
#include "orbrand_engine/browser_tools.hpp"
#include "orbrand_engine/browsers.hpp"
#include "orbrand_gateway/gateway.hpp"
#include "shared_support.hpp"
#include "testing/fake_service.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

struct Bench {
  Bench() {
    ::setenv("ORBRAND_CHROME", (testing_support::source_dir() / "tests/peers/chromium").c_str(), 1);
    ::setenv("FONTCONFIG_PATH", "/etc/fonts", 1);
    ::setenv("ORBRAND_BRREG_API", "http://127.0.0.1:9", 1);
    orbrand_engine::BrowsersOptions options;
    options.tick = 1h;
    browsers = orbrand_engine::Browsers::make(world.shared, world.home.path(), std::move(options)).value();
    tools = std::make_shared<orbrand_engine::BrowserTools>(browsers, world.shared);
    bot = world.bot("Ada", {.browser_domains = std::vector<std::string>{"127.0.0.1"}});
    gateway.emplace(MUST(orbrand_gateway::Gateway::start(world.store, {tools}, world.shared)));
    (void)MUST(tools->call(bot, "browser_open", base::json::from_raw(Json{{"url", pages.url() + "/form"}})));
    browser = MUST(browsers->get(bot));
  }
  ~Bench() {
    gateway.reset();
    browsers->close_all();
  }
  std::string ref_of(const std::string& words) {
    for (const auto& element : MUST(browser->snapshot()).elements)
      if (element.name.find(words) != std::string::npos) return element.ref;
    std::abort();
  }

  shared_test::World world;
  testing_support::FakeService pages{"pages"};
  std::shared_ptr<orbrand_engine::Browsers> browsers;
  std::shared_ptr<orbrand_engine::BrowserTools> tools;
  std::string bot;
  std::optional<orbrand_gateway::Gateway> gateway;
  std::shared_ptr<orbrand_browser::Browser> browser;
};

void SnapshotThroughTheGateway(benchmark::State& state) {
  Bench b;  // a browser and fixture server of its own, stopped when the round ends
  auto& core = *b.gateway->core();
  for (auto _ : state) benchmark::DoNotOptimize(MUST(core.call(b.bot, "browser_snapshot", base::json::Value())));
}
BENCHMARK(SnapshotThroughTheGateway)->Unit(benchmark::kMillisecond);

void SnapshotThroughTheTools(benchmark::State& state) {
  Bench b;  // a browser and fixture server of its own, stopped when the round ends
  for (auto _ : state) benchmark::DoNotOptimize(MUST(b.tools->call(b.bot, "browser_snapshot", base::json::Value())));
}
BENCHMARK(SnapshotThroughTheTools)->Unit(benchmark::kMillisecond);

// The page work of the tool without the bot's browser look-up and the announcement after it.
void SnapshotReadAndRendered(benchmark::State& state) {
  Bench b;  // a browser and fixture server of its own, stopped when the round ends
  for (auto _ : state) benchmark::DoNotOptimize(MUST(b.browser->snapshot()).render());
}
BENCHMARK(SnapshotReadAndRendered)->Unit(benchmark::kMillisecond);

void SnapshotScriptDirectly(benchmark::State& state) {
  Bench b;  // a browser and fixture server of its own, stopped when the round ends
  for (auto _ : state) benchmark::DoNotOptimize(MUST(b.browser->eval(orbrand_browser::scripts::snapshot)));
}
BENCHMARK(SnapshotScriptDirectly)->Unit(benchmark::kMillisecond);

void ProposedClickWork(benchmark::State& state) {
  Bench b;  // a browser and fixture server of its own, stopped when the round ends
  const auto args = base::json::from_raw(Json{{"ref", b.ref_of("Send")}, {"label", "Send"}});
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.tools->class_of(b.bot, "browser_click", args));
    const auto prepared = b.tools->prepare(b.bot, "browser_click", args);
    benchmark::DoNotOptimize(b.tools->describe(b.bot, "browser_click", prepared));
  }
}
BENCHMARK(ProposedClickWork)->Unit(benchmark::kMillisecond);

void InternalClick(benchmark::State& state) {
  Bench b;  // a browser and fixture server of its own, stopped when the round ends
  // A field: clicking it changes nothing on the page, so every round clicks the same element.
  const auto args = base::json::from_raw(Json{{"ref", b.ref_of("Name")}, {"label", ""}});
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.tools->class_of(b.bot, "browser_click", args));
    benchmark::DoNotOptimize(MUST(b.tools->call(b.bot, "browser_click", args)));
  }
}
BENCHMARK(InternalClick)->Unit(benchmark::kMillisecond);

void StateKey(benchmark::State& state) {
  Bench b;  // a browser and fixture server of its own, stopped when the round ends
  for (auto _ : state) benchmark::DoNotOptimize(b.tools->state_key(b.bot));
}
BENCHMARK(StateKey)->Unit(benchmark::kMicrosecond);

}  // namespace
