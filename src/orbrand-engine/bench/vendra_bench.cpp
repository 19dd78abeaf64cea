// Figures for the daemon link against the fake Vendra daemon API on loopback: one session pass
// with 50 held tasks and 1,000 waiting item events against an empty pass, and how late a timer
// on an Asio runtime fires while the link thread waits on a slow service, against no link.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "orbrand_engine/shared.hpp"
#include "orbrand_engine/vendra.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrand_vault/vault.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "testing/fake_service.hpp"
#include "testing/http_fake.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace vendra = orbrand_engine::vendra;

constexpr const char* token = "vdt_BENCH";

testing_support::FakeService& fake() {
  static testing_support::FakeService service{"vendra", {"--token", token}};
  return service;
}

// A home with a store, the shared state, a memory vault and a link connected to the fake.
struct Rig {
  explicit Rig(std::chrono::milliseconds tick, vendra::Clock clock = {}) {
    auto opened = orbrand_store::Store::open(home.path() / "orbrand.db", {});
    store = std::make_shared<orbrand_store::SharedStore>(std::move(opened).value());
    shared = orbrand_engine::Shared::make(store, std::make_shared<orbrand_engine::Notifier>()).shared;
    vendra::Options options;
    options.tick = tick;
    if (clock) options.clock = std::move(clock);
    link = std::make_unique<vendra::Link>(home.path(), vault, shared, options);
    connected = link->connect(fake().url(), token).ok();
  }

  testing_support::TempHome home;
  std::shared_ptr<orbrand_store::SharedStore> store;
  std::shared_ptr<orbrand_engine::Shared> shared;
  std::shared_ptr<orbrand_vault::Vault> vault = std::make_shared<orbrand_vault::Memory>();
  std::unique_ptr<vendra::Link> link;
  bool connected = false;
};

// One pass with `tasks` running tasks and `events` item events of their bots waiting. The
// session's clock stands still, so no call to the service is due and the pass is the link's
// own work: the settings read, the events mirrored, the bookkeeping.
void session_pass(benchmark::State& state) {
  if (!fake().ok()) return state.SkipWithError(fake().error().c_str());
  const auto tasks = static_cast<int>(state.range(0));
  const auto events = static_cast<int>(state.range(1));
  const auto frozen = std::chrono::steady_clock::now();
  Rig rig(20ms, [frozen] { return frozen; });
  if (!rig.connected) return state.SkipWithError("connect failed");
  std::vector<std::string> bots;
  for (int i = 0; i < tasks; ++i) {
    orbrand_ipc::NewBot made;
    made.name = "Bot " + std::to_string(i);
    auto bot = rig.store->lock()->create_bot(made);
    if (!bot) return state.SkipWithError("create_bot");
    bots.push_back(bot.value().id);
    (void)rig.store->lock()->save_vendra_task({.ulid = "01T" + std::to_string(i),
                                               .bot_id = bots.back(),
                                               .lease = "l",
                                               .status = "running",
                                               .seq = 0,
                                               .prompt = "p"});
  }
  std::set<std::string> handled;
  auto settings = vendra::settings(rig.home.path());
  auto started = vendra::Session::start(*rig.link, *settings, handled);
  if (!started.ok()) return state.SkipWithError(started.error().to_string().c_str());
  auto& session = *started.value();
  (void)session.pass();  // the first pass's calls are due; they are not what is measured

  std::vector<orbrand_ipc::Event> waiting;
  for (int i = 0; i < events; ++i) {
    orbrand_ipc::event::Item item;
    item.bot = bots.empty() ? std::string("nobody") : bots[static_cast<std::size_t>(i) % bots.size()];
    tavik_core::model::Assistant text;
    text.text = "Working on item " + std::to_string(i) + " of the invoices for March.";
    item.item.content = std::move(text);
    waiting.emplace_back(std::move(item));
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& event : waiting) rig.shared->emit(event);
    state.ResumeTiming();
    auto passed = session.pass();
    if (!passed.ok() || !passed.value()) return state.SkipWithError("the pass ended the session");
  }
  state.counters["events"] = events;
  state.counters["tasks"] = tasks;
}
BENCHMARK(session_pass)->Args({0, 0})->Args({50, 1000})->Unit(benchmark::kMicrosecond);

// How late a 5 ms timer on a runtime thread fires, on average, while the link thread waits on
// heartbeats the fake holds for a second each (range 1), or with no link at all (range 0).
void runtime_timer_lateness(benchmark::State& state) {
  if (!fake().ok()) return state.SkipWithError(fake().error().c_str());
  const bool with_link = state.range(0) != 0;
  std::unique_ptr<Rig> rig;
  if (with_link) {
    rig = std::make_unique<Rig>(1ms);
    if (!rig->connected) return state.SkipWithError("connect failed");
    std::string slow = "[";
    for (int i = 0; i < 200; ++i)
      slow += std::string(i ? "," : "") + R"({"status":200,"json":{"answers":[]},"delay":1,"path":"/api/daemon/heartbeat"})";
    slow += "]";
    testing_support::http_fake::script(fake().url(), slow);
    if (!rig->link->start()) return state.SkipWithError("the link thread did not start");
    std::this_thread::sleep_for(100ms);  // the session is waiting on its first heartbeat
  }
  boost::asio::io_context runtime;
  double late_total_us = 0;
  std::int64_t fired = 0;
  for (auto _ : state) {
    boost::asio::steady_timer timer(runtime, 5ms);
    const auto due = std::chrono::steady_clock::now() + 5ms;
    timer.async_wait([&](const boost::system::error_code&) {
      late_total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - due).count();
      ++fired;
    });
    runtime.run();
    runtime.restart();
  }
  state.counters["late_us"] = fired ? late_total_us / static_cast<double>(fired) : 0;
  if (rig) rig->link->stop();
  testing_support::http_fake::reset(fake().url());
}
BENCHMARK(runtime_timer_lateness)->Arg(0)->Arg(1)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
