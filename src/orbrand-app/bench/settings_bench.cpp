// Opening the Settings window's General pane against the fake daemon answering each of its five
// asks after 0, 50 and 500 ms, with Qt's global pool at 1 and at 8 threads: the time from opening
// the pane until every value shows, and that time less the daemon's delay (`over_answer_ms`, the
// app's own share). No thread waits for a reply, so one pool thread should do as well as eight.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThreadPool>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/settings_window.hpp"
#include "support/fake_daemon.hpp"
#include "testing/support.hpp"

namespace {

// Each ask answered by the script after `delay_ms`, on its own connection.
std::string delayed_script(int delay_ms) {
  const double seconds = delay_ms / 1000.0;
  const auto step = [&](const std::string& reply) {
    std::string escaped;
    for (char c : reply) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    return fmt::format(R"([{{"sleep":{}}},{{"line":"{}"}}])", seconds, escaped);
  };
  return fmt::format(
      R"({{"replies":{{"keep_awake":null,"waiting_times":null,"local_model":null,"mastodon_server":null,"x_premium":null}},)"
      R"("after":{{"keep_awake":{},"waiting_times":{},"local_model":{},"mastodon_server":{},"x_premium":{}}}}})",
      step(R"({"kind":"reply","id":2,"result":{"type":"keep_awake","data":true}})"),
      step(R"({"kind":"reply","id":2,"result":{"type":"waiting_times","data":{"remind_hours":4,"expire_hours":72}}})"),
      step(R"({"kind":"reply","id":2,"result":{"type":"local_model","data":{"available":true,"on":true}}})"),
      step(R"({"kind":"reply","id":2,"result":{"type":"mastodon_server","data":"mastodon.social"}})"),
      step(R"({"kind":"reply","id":2,"result":{"type":"x_premium","data":true}})"));
}

QString text_of(QQuickWindow* window, const char* name) {
  QQuickItem* item = ui_testing::find(window, name);
  return item != nullptr ? item->property("text").toString() : QString();
}

bool all_shown(QQuickWindow* window) {
  QQuickItem* remind = ui_testing::find(window, "remind-4");
  return text_of(window, "keep-awake") == "On" && text_of(window, "x-premium") == "On" &&
         text_of(window, "mastodon") == "mastodon.social" && remind != nullptr &&
         remind->property("selected").toBool() && text_of(window, "local-model") == "On";
}

void general_pane(benchmark::State& state) {
  const int delay_ms = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  QThreadPool::globalInstance()->setMaxThreadCount(threads);
  double over_answer_total = 0;
  for (auto _ : state) {
    testing_support::TempHome home;
    app_testing::FakeDaemon fake(home.path(), delayed_script(delay_ms));
    if (!fake.ok()) {
      state.SkipWithError(fake.error().c_str());
      return;
    }
    auto app = ui_testing::start_app(home.path());
    app->settings().open();
    QQuickWindow* window = app->settings().open_window();
    if (window == nullptr || ui_testing::wait_for_item(window, "appearance-pane") == nullptr) {
      state.SkipWithError("the settings window did not open");
      return;
    }
    QElapsedTimer timer;
    timer.start();
    app->settings().open_at("general");
    if (!ui_testing::wait_until([&] { return all_shown(window); }, std::chrono::seconds(30))) {
      state.SkipWithError("the values did not all show");
      return;
    }
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    state.SetIterationTime(seconds);
    over_answer_total += seconds * 1000.0 - delay_ms;
    app->settings().close();
    app.reset();
  }
  state.counters["over_answer_ms"] = over_answer_total / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("ORBRAND_TEST", "1", 1);
  QApplication application(argc, argv);
  benchmark::RegisterBenchmark("settings_general/delay_ms/pool_threads", general_pane)
      ->ArgsProduct({{0, 50, 500}, {1, 8}})
      ->Iterations(5)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
