// Scrolling the conversation: a 5,000-item thread of mixed kinds (500 of them Markdown answers)
// against a 50-item thread of the same mix, in the same run, each in the real main window against
// the fake daemon. Every iteration moves the list by 60 px and waits for the frame to be shown;
// the frame times' 50th, 95th and 99th percentiles are printed beside Google Benchmark's mean.
// It runs itself under Xvfb with Mesa's software GL, as a desktop without a graphics card would.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/routing.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "support/fake_daemon.hpp"
#include "support/view_fixture.hpp"
#include "testing/support.hpp"

namespace {

// Item `seq` of the mix: every tenth a Markdown answer with a table and a link, the others user
// messages, tool calls and their results, notices and turn summaries.
std::string mixed_item(int seq) {
  std::string content;
  switch (seq % 10) {
    case 0:
      content = fmt::format(
          R"({{"kind":"assistant","text":"Answer {} with **bold** text and a [link](https://example.com/{}).\n\n)"
          R"(| Invoice | Sum |\n|---|---|\n| A-{} | {} |\n\n- one\n- two\n"}})",
          seq, seq, seq, seq * 7);
      break;
    case 1:
    case 6: content = fmt::format(R"({{"kind":"user","text":"Message number {} from the user"}})", seq); break;
    case 2:
    case 4:
      content = fmt::format(
          R"({{"kind":"tool_use","tool_use_id":"t{}","name":"mcp__orbrand__gmail_list_inbox","input":{{"query":"q{}"}}}})",
          seq, seq);
      break;
    case 3:
    case 5:
      content = fmt::format(R"({{"kind":"tool_result","tool_use_id":"t{}","content":"","is_error":{}}})", seq - 1,
                            seq % 20 == 5);
      break;
    case 7: content = fmt::format(R"({{"kind":"notice","text":"Checked the folder {}","is_error":false}})", seq); break;
    case 8: content = R"({"kind":"turn_summary","duration_ms":12345,"cost_usd":0.5,"is_error":false})"; break;
    default: content = R"({"kind":"thinking","text":"hm"})"; break;
  }
  return fmt::format(
      R"({{"id":"0190a5c5-0000-7000-8000-{:012}","thread_id":"0190a5c2-0000-7000-8000-000000000000","seq":{},)"
      R"("content":{},"created_at":"2025-03-01T09:00:00Z"}})",
      seq, seq, content);
}

std::string script(int items) {
  std::vector<std::string> all;
  all.reserve(static_cast<std::size_t>(items));
  for (int seq = 1; seq <= items; ++seq) all.push_back(mixed_item(seq));
  return fmt::format(
      R"({{"replies":{{"list_bots":{{"result":{{"type":"bots","data":[{}]}}}},)"
      R"("items":{{"result":{{"type":"items","data":{}}}}}}}}})",
      app_testing::bot_json("a"), app_testing::list(all));
}

// Waits, bounded, for the window to show its next frame.
bool next_frame(QQuickWindow* window) {
  QEventLoop loop;
  bool shown = false;
  const auto done = QObject::connect(window, &QQuickWindow::frameSwapped, &loop, [&] {
    shown = true;
    loop.quit();
  });
  QTimer::singleShot(2000, &loop, &QEventLoop::quit);
  loop.exec();
  QObject::disconnect(done);
  return shown;
}

double percentile(std::vector<double> values, double part) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(part * static_cast<double>(values.size() - 1));
  return values[at];
}

void scroll(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  testing_support::TempHome home;
  app_testing::FakeDaemon fake(home.path(), script(items));
  if (!fake.ok()) {
    state.SkipWithError(fake.error().c_str());
    return;
  }
  auto app = ui_testing::start_app(home.path());
  const auto& recorded = app->router().main_window();
  QQuickWindow* window = recorded ? recorded->window.data() : nullptr;
  orbrand::ViewModel* view = recorded ? recorded->view.data() : nullptr;
  if (window == nullptr || view == nullptr ||
      !ui_testing::wait_until([&] { return view->thread_list().rowCount() == items + 1; }, std::chrono::seconds(60))) {
    state.SkipWithError("the thread did not load");
    return;
  }
  QQuickItem* list = ui_testing::wait_for_item(window, "thread-list");
  if (list == nullptr) {
    state.SkipWithError("no thread list");
    return;
  }
  QMetaObject::invokeMethod(list, "positionViewAtBeginning");
  next_frame(window);
  std::vector<double> frames;
  qreal step = 60;
  for (auto _ : state) {
    const qreal top = list->property("originY").toReal();
    const qreal bottom = top + list->property("contentHeight").toReal() - list->height();
    qreal y = list->property("contentY").toReal() + step;
    if (y > bottom || y < top) {
      step = -step;
      y = list->property("contentY").toReal() + step;
    }
    QElapsedTimer timer;
    timer.start();
    list->setProperty("contentY", y);
    const bool shown = next_frame(window);
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    state.SetIterationTime(seconds);
    if (shown) frames.push_back(seconds * 1000);
  }
  state.counters["p50_ms"] = percentile(frames, 0.50);
  state.counters["p95_ms"] = percentile(frames, 0.95);
  state.counters["p99_ms"] = percentile(frames, 0.99);
  state.counters["frames"] = static_cast<double>(frames.size());
  static double small_p95 = 0;
  if (items <= 50) small_p95 = state.counters["p95_ms"];
  if (items > 50 && small_p95 > 0) state.counters["p95_vs_50"] = state.counters["p95_ms"] / small_p95;
}

}  // namespace

int main(int argc, char** argv) {
  // Under a virtual display of its own with software GL, unless already there.
  if (std::getenv("ORBRAND_SCROLL_BENCH_DISPLAY") == nullptr) {
    if (access("/usr/bin/xvfb-run", X_OK) != 0) {
      fmt::print(stderr, "thread scroll bench: /usr/bin/xvfb-run is missing (apt install xvfb)\n");
      return 1;
    }
    setenv("ORBRAND_SCROLL_BENCH_DISPLAY", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("ORBRAND_TEST", "1", 1);
    std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                               const_cast<char*>("-screen 0 1440x900x24")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv("/usr/bin/xvfb-run", args.data());
    fmt::print(stderr, "thread scroll bench: starting xvfb-run failed\n");
    return 1;
  }
  QApplication application(argc, argv);
  benchmark::RegisterBenchmark("thread_scroll/items", scroll)
      ->Arg(50)
      ->Arg(5000)
      ->Iterations(400)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
