// A message's way through the app and the built orbrandd to a claude bot's scripted stand-in and
// back, on the offscreen platform: the time from Enter in the composer to the user item in the
// window's thread, and from Enter to the agent's first pieces of its answer drawn on screen.
// The daemon and the window are made once; each round sends one message and stops the turn
// outside the timing.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QThreadPool>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "orbrand_app/view.hpp"
#include "real_daemon.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The daemon, its one claude bot and the app's window with the bot's thread open.
class Conversation {
 public:
  bool open(std::string& error) {
    const fs::path user = home_.path() / "user";
    fs::create_directories(user);
    set("HOME", user.string());
    set("ORBRAND_AGENT_CLAUDE", (testing_support::source_dir() / "src/orbrandd/tests/fixtures/scripted_claude.py").string());
    set("ORBRAND_CONFINE", (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").string());
    set("ORBRAND_UNDO_SECONDS", "0");
    set("ORBRAND_LOCAL_MODEL", "off");
    set("ORBRAND_WEBHOOK_PORT", "0");
    if (!daemon_.start(home_.path(), error)) return false;
    const auto made = daemon_.ask(
        {R"({"id":2,"method":"create_bot","params":{"name":"Bench","role":"","instructions":"","agent":"claude"}})"});
    if (made.size() != 2 || !made[1].contains("result")) {
      error = "create_bot failed";
      return false;
    }
    bot_ = made[1]["result"]["data"]["id"].get<std::string>();
    app_ = ui_testing::start_app(home_.path());
    QQuickItem* row = ui_testing::wait_for_item(window(), QString::fromStdString("bot-" + bot_), 60s);
    if (row == nullptr) {
      error = "the bot did not show";
      return false;
    }
    ui_testing::click(row);
    composer_ = ui_testing::wait_for_item(window(), "composer");
    if (composer_ == nullptr) error = "no composer";
    return composer_ != nullptr;
  }

  // Sends the text with Enter and waits for the condition; the time from Enter until it held.
  std::optional<Clock::duration> send_until(const std::string& text, const std::function<bool()>& holds) {
    composer_->setProperty("text", QString::fromStdString(text));
    composer_->forceActiveFocus();
    const auto entered = Clock::now();
    QTest::keyClick(window(), Qt::Key_Return);
    if (!ui_testing::wait_until(holds, 60s)) return std::nullopt;
    return Clock::now() - entered;
  }

  std::size_t users() const {
    const auto& threads = view()->view().state().threads;
    const auto found = threads.find(bot_);
    if (found == threads.end()) return 0;
    std::size_t count = 0;
    for (const auto& item : found->second.items)
      count += std::holds_alternative<tavik_core::model::User>(item.content) ? 1 : 0;
    return count;
  }
  bool streaming(const QString& text) const {
    QQuickItem* shown = ui_testing::find(window(), "streaming");
    return shown != nullptr && shown->isVisible() && shown->property("text").toString().contains(text);
  }
  bool running() const {
    for (const auto& bot : view()->view().state().bots)
      if (bot.id == bot_) return bot.status == orbrand_ipc::BotStatus::Running;
    return false;
  }
  // Stops the held turn and waits until the bot is idle again.
  bool stop() {
    QQuickItem* button = ui_testing::wait_for_item(window(), "bot-stop");
    if (button == nullptr) return false;
    QMetaObject::invokeMethod(button, "clicked");
    return ui_testing::wait_until([&] { return !running(); }, 60s);
  }

 private:
  void set(const char* name, const std::string& value) {
    env_.push_back(std::make_unique<testing_support::ScopedEnv>(name, value.c_str()));
  }
  QQuickWindow* window() const { return app_->router().main_window()->window.data(); }
  orbrand::ViewModel* view() const { return app_->router().main_window()->view.data(); }

  testing_support::TempHome home_;
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> env_;
  ui_testing::RealDaemon daemon_;
  std::string bot_;
  std::unique_ptr<orbrand::App> app_;
  QQuickItem* composer_ = nullptr;
};

json delta(const std::string& text) {
  return {{"line",
           {{"type", "stream_event"},
            {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}},
            {"parent_tool_use_id", nullptr}}}};
}

void BM_EnterToUserItemAndStreamedText(benchmark::State& state) {
  Conversation conversation;
  std::string error;
  if (!conversation.open(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const bool streamed = state.range(0) == 1;
  int round = 0;
  for (auto _ : state) {
    ++round;
    const std::string mark = "piece " + std::to_string(round);
    const json steps = json::array({delta(mark), {{"until_interrupt", "stopped"}}});
    const std::size_t before = conversation.users();
    const auto took = conversation.send_until("Round " + std::to_string(round) + "\nemit: " + steps.dump(), [&] {
      return streamed ? conversation.streaming(QString::fromStdString(mark)) : conversation.users() > before;
    });
    if (!took) {
      state.SkipWithError("the message did not come back");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
    if (!conversation.stop()) {
      state.SkipWithError("the turn did not stop");
      break;
    }
  }
  state.SetLabel(streamed ? "Enter to the first delta on screen" : "Enter to the user item");
}
BENCHMARK(BM_EnterToUserItemAndStreamedText)->Arg(0)->Arg(1)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // One screen on the offscreen platform, drawn in software as in the UI tests.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("ORBRAND_TEST", "1", 1);
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QApplication application(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  QThreadPool::globalInstance()->waitForDone(30000);
  return 0;
}
