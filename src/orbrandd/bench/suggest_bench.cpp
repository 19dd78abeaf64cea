// The time from Engine::suggest_bot to its suggestion with the designer stand-in answering at
// once (preparation, the sandbox start and the daemon's reading included), beside the stand-in's
// own start and answer without the daemon and the sandbox in the same run; and the time from
// giving back control of a bot's browser after a demonstration to the bot's turn having its
// prompt (Engine::browser returning), with the bot's agent warm.

#include <benchmark/benchmark.h>

#include <map>
#include <mutex>

#include "orbrandd/browser_control.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "tavik_provider/session.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path stand_in() { return testing_support::source_dir() / "src/orbrandd/tests/fixtures/designer_stand_in.py"; }

// Every `control` off hands over the same three-entry demonstration.
class Demonstrating final : public orbrandd::BrowserControl {
 public:
  boost::asio::awaitable<base::Result<orbrand_ipc::BrowserState>> command(std::string bot,
                                                                          orbrand_ipc::BrowserCommand) override {
    std::lock_guard lock(mutex_);
    kept_[bot] = {"Started at https://x.test/", "Clicked «Send» (a link)", "Pressed Enter"};
    co_return orbrand_ipc::BrowserState{};
  }
  std::optional<std::vector<std::string>> take_demonstration(const std::string& bot) override {
    std::lock_guard lock(mutex_);
    auto found = kept_.find(bot);
    if (found == kept_.end()) return std::nullopt;
    auto steps = std::move(found->second);
    kept_.erase(found);
    return steps;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> kept_;
};

struct World {
  testing_support::TempHome user;
  testing_support::TempHome home;
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv webhook{"ORBRAND_WEBHOOK_PORT", "0"};
  testing_support::ScopedEnv local{"ORBRAND_LOCAL_MODEL", "off"};
  testing_support::ScopedEnv user_home{"HOME", user.path().c_str()};
  testing_support::ScopedEnv agent{"ORBRAND_AGENT_TAVIK", stand_in().c_str()};
  testing_support::ScopedEnv script{"MOCK_DESIGNER", R"({"messages": ["{\"name\": \"Inbox\"}"]})"};
  testing_support::ScopedEnv confine{"ORBRAND_CONFINE",
                                     (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").c_str()};
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::string bot;
  std::shared_ptr<orbrandd::Engine> engine;

  World() {
    fs::create_directories(user.path() / ".tavik" / "agent");
    auto store = orbrand_store::Store::open(home.path() / "orbrand.db").value();
    bot = store.create_bot(orbrand_ipc::NewBot{"Bench", "", "", orbrand_ipc::AgentKind::Tavik, std::nullopt})
              .value()
              .id;
    orbrandd::StartOptions options;
    options.browsers = std::make_shared<Demonstrating>();
    auto start = orbrandd::Engine::start(home.path(), std::move(store), std::move(options));
    engine = runtime.block_on(std::move(start)).value();
  }
  ~World() {
    engine->shutdown();
    engine.reset();
    runtime.leave();
  }
};

void BM_StandInOwnAnswer(benchmark::State& state) {
  testing_support::ScopedEnv script{"MOCK_DESIGNER", R"({"messages": ["{\"name\": \"Inbox\"}"]})"};
  const testing_support::TempHome folder;
  for (auto _ : state) {
    tavik_provider::SessionConfig config;
    config.cwd = folder.path();
    config.program = stand_in();
    auto started = tavik_provider::start_session(tavik_provider::ProviderKind::Tavik, std::move(config)).value();
    if (!started.session->send({"The user's description:\n\nsort my mail", {}})) state.SkipWithError("send failed");
    for (;;) {
      auto event = started.events.receive();
      if (!event || std::holds_alternative<tavik_provider::events::ProviderEvent::TurnEnded>(
                        static_cast<const tavik_provider::events::ProviderEvent::Variant&>(*event)))
        break;
    }
    started.session.reset();
  }
}
BENCHMARK(BM_StandInOwnAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_SuggestBot(benchmark::State& state) {
  World world;
  for (auto _ : state) {
    auto asked = world.engine->suggest_bot("sort my mail");
    auto got = world.runtime.block_on(std::move(asked));
    if (!got) state.SkipWithError(got.error().to_string().c_str());
  }
}
BENCHMARK(BM_SuggestBot)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_ControlOffToTurn(benchmark::State& state) {
  World world;
  const orbrand_ipc::BrowserCommand off = orbrand_ipc::browser_command::Control{false, false};
  // The bot's agent is launched by the first hand-over; the timed ones find it warm.
  auto first = world.runtime.block_on(world.engine->browser(world.bot, off));
  if (!first) state.SkipWithError(first.error().to_string().c_str());
  for (auto _ : state) {
    auto got = world.runtime.block_on(world.engine->browser(world.bot, off));
    if (!got) state.SkipWithError(got.error().to_string().c_str());
  }
}
BENCHMARK(BM_ControlOffToTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
