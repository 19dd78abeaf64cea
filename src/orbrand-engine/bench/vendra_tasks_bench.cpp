// Figures for Vendra tasks against the fake Vendra daemon API on loopback: one step over 50 held
// running tasks, each with a message to send, against the same 50 `messages` calls made with the
// bare client; and the details text of 100 pending proposals with 8 KiB bodies against joining
// the same texts.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

#include "orbrand_engine/shared.hpp"
#include "orbrand_engine/vendra.hpp"
#include "orbrand_ipc/event.hpp"
#include "orbrand_vault/vault.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "testing/fake_service.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
namespace vendra = orbrand_engine::vendra;

constexpr const char* token = "vdt_BENCH";
constexpr int held = 50;

testing_support::FakeService& fake() {
  static testing_support::FakeService service{"vendra", {"--token", token}};
  return service;
}

// 50 running tasks of 50 busy bots, a session over them whose clock stands still, and the
// engine's calls wired so that the tasks are stepped.
struct Rig {
  Rig() {
    auto opened = orbrand_store::Store::open(home.path() / "orbrand.db", {});
    store = std::make_shared<orbrand_store::SharedStore>(std::move(opened).value());
    shared = orbrand_engine::Shared::make(store, std::make_shared<orbrand_engine::Notifier>()).shared;
    vendra::Options options;
    options.tick = 20ms;
    const auto frozen = std::chrono::steady_clock::now();
    options.clock = [frozen] { return frozen; };
    link = std::make_unique<vendra::Link>(home.path(), vault, shared, options);
    vendra::EngineCalls calls;
    calls.turn_with = [](const std::string&, const std::string&, const std::string&) { return base::Result<void>{}; };
    link->use_engine(std::move(calls));
    if (!link->connect(fake().url(), token).ok()) return;
    for (int i = 0; i < held; ++i) {
      orbrand_ipc::NewBot made;
      made.name = "Bot " + std::to_string(i);
      auto bot = store->lock()->create_bot(made);
      if (!bot) return;
      bots.push_back(bot.value().id);
      shared->set_run(bots.back(), "run-" + std::to_string(i));
      (void)store->lock()->save_vendra_task(
          {.ulid = "01T" + std::to_string(i), .bot_id = bots.back(), .lease = "l", .status = "running", .seq = 0,
           .prompt = "p"});
    }
    auto started = vendra::Session::start(*link, *vendra::settings(home.path()), handled);
    if (!started.ok()) return;
    session = std::move(started).value();
    (void)session->pass();  // the first pass's heartbeat and claim are not what is measured
  }

  testing_support::TempHome home;
  std::shared_ptr<orbrand_store::SharedStore> store;
  std::shared_ptr<orbrand_engine::Shared> shared;
  std::shared_ptr<orbrand_vault::Vault> vault = std::make_shared<orbrand_vault::Memory>();
  std::unique_ptr<vendra::Link> link;
  std::set<std::string> handled;
  std::vector<std::string> bots;
  std::unique_ptr<vendra::Session> session;
};

// One pass whose step sends each of the 50 tasks' one mirrored message, saving each task.
void step_held_tasks(benchmark::State& state) {
  if (!fake().ok()) return state.SkipWithError(fake().error().c_str());
  Rig rig;
  if (!rig.session) return state.SkipWithError("the session did not start");
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& bot : rig.bots) {
      orbrand_ipc::event::Item item;
      item.bot = bot;
      item.item.content = tavik_core::model::Assistant{"Working on the invoices for March.", std::nullopt};
      rig.shared->emit(orbrand_ipc::Event(std::move(item)));
    }
    state.ResumeTiming();
    auto passed = rig.session->pass();
    if (!passed.ok() || !passed.value()) return state.SkipWithError("the pass ended the session");
  }
  state.counters["per_task_us"] = benchmark::Counter(held, benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
}
BENCHMARK(step_held_tasks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 50 `messages` calls with the bare client.
void bare_messages_calls(benchmark::State& state) {
  if (!fake().ok()) return state.SkipWithError(fake().error().c_str());
  auto client = orbrand_vendra::Client::create(fake().url(), token, "bench");
  if (!client) return state.SkipWithError("client");
  const std::vector<orbrand_vendra::Message> one{
      {.seq = 1, .type = "assistant", .tool = std::nullopt, .content = "Working on the invoices for March."}};
  for (auto _ : state) {
    for (int i = 0; i < held; ++i) {
      auto sent = client.value().messages("01T" + std::to_string(i), std::optional<std::string>("l"), one);
      if (!sent.ok()) return state.SkipWithError("messages");
    }
  }
  state.counters["per_task_us"] = benchmark::Counter(held, benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
}
BENCHMARK(bare_messages_calls)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<orbrand_ipc::Action> hundred_pending() {
  std::vector<orbrand_ipc::Action> out(100);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].tool = "testpost_send";
    out[i].klass = orbrand_policy::ActionClass::Send;
    out[i].proposal.title = "Send mail to person" + std::to_string(i) + "@example.com";
    out[i].proposal.recipients = {"person" + std::to_string(i) + "@example.com"};
    out[i].proposal.subject = "March invoices";
    out[i].proposal.body = std::string(8192, 'x');
  }
  return out;
}

void details_of_hundred(benchmark::State& state) {
  const auto pending = hundred_pending();
  for (auto _ : state) benchmark::DoNotOptimize(vendra::details(pending));
}
BENCHMARK(details_of_hundred)->Unit(benchmark::kMicrosecond);

// Joining the same titles, recipients, subjects and bodies, uncut.
void joined_texts_of_hundred(benchmark::State& state) {
  const auto pending = hundred_pending();
  for (auto _ : state) {
    std::string out;
    for (const auto& action : pending) {
      out += "\n\n" + action.proposal.title + "\nTo: " + action.proposal.recipients[0] + "\nSubject: " +
             *action.proposal.subject + "\n\n" + action.proposal.body;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(joined_texts_of_hundred)->Unit(benchmark::kMicrosecond);

}  // namespace
