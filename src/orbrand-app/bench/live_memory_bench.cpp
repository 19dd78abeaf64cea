// A live view left open on a streaming browser: 1280×800 JPEG frames at 15 a second from the fake
// daemon, three different pictures in turn, into the real main window under a virtual display
// (tests/e2e/xvfb.py) with software GL. Resident memory is read at minute 1 and at the end (minute
// 10 unless ORBRAND_LIVE_BENCH_MINUTES says otherwise); a view that releases every replaced
// picture stays flat between the two.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QQuickWindow>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "orbrand_app/ui/app.hpp"
#include "orbrand_app/ui/routing.hpp"
#include "orbrand_app/ui/view_model.hpp"
#include "support/fake_daemon.hpp"
#include "testing/support.hpp"

namespace {

using nlohmann::json;

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A page-like picture: bands of colour and text, different for each `n`.
std::string frame_line(int n) {
  QImage image(1280, 800, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < 800; y += 40) painter.fillRect(0, y, 1280, 20, QColor::fromHsv((y / 40 * 17 + n * 90) % 360, 80, 240));
  painter.setPen(Qt::black);
  for (int y = 30; y < 800; y += 40) painter.drawText(40, y, QString("Frame %1 line %2 of a page the bot reads").arg(n).arg(y));
  painter.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 70);
  const json event = {{"kind", "event"}, {"event", "frame"}, {"bot", "a"},
                      {"jpeg", bytes.toBase64().toStdString()}, {"width", 1280}, {"height", 800}};
  return event.dump();
}

std::string script(int seconds) {
  const json bot = {{"id", "a"}, {"name", "Innboks"}, {"role", ""}, {"instructions", ""}, {"agent", "tavik"},
                    {"color", 1}, {"status", "running"}, {"created_at", "2025-03-01T08:00:00Z"},
                    {"browser_domains", {"example.com"}}};
  const json state = {{"kind", "event"}, {"event", "browser"}, {"bot", "a"},
                      {"state", {{"open", true}, {"url", "https://example.com/"}, {"title", "Example"},
                                 {"user_in_control", false}}}};
  // Three streams of 5 a second, a third of their interval apart: 15 frames a second in turn.
  json steps = json::array({{{"line", state.dump()}}});
  for (int n = 0; n < 3; ++n) {
    steps.push_back({{"line", frame_line(n)}, {"repeat", seconds * 5 + 10}, {"every", 0.2}});
    steps.push_back({{"sleep", 0.2 / 3}});
  }
  return json{{"replies", {{"list_bots", {{"result", {{"type", "bots"}, {"data", {bot}}}}}},
                           {"items", {{"result", {{"type", "items"}, {"data", json::array()}}}}}}},
              {"when", {{{"method", "browser"}, {"params", {{"command", {{"do", "watch"}, {"on", true}}}}},
                         {"steps", steps}}}}}
      .dump();
}

void stream(benchmark::State& state) {
  const char* minutes_text = std::getenv("ORBRAND_LIVE_BENCH_MINUTES");
  const double minutes = minutes_text != nullptr ? std::atof(minutes_text) : 10.0;
  const int seconds = static_cast<int>(minutes * 60);
  for (auto _ : state) {
    testing_support::TempHome home;
    app_testing::FakeDaemon fake(home.path(), script(seconds));
    if (!fake.ok()) {
      state.SkipWithError(fake.error().c_str());
      return;
    }
    auto app = ui_testing::start_app(home.path());
    const auto& recorded = app->router().main_window();
    orbrand::ViewModel* view = recorded ? recorded->view.data() : nullptr;
    if (view == nullptr || !ui_testing::wait_until([&] { return view->page() == "thread"; }, std::chrono::seconds(60))) {
      state.SkipWithError("the window did not connect");
      return;
    }
    view->view().open_computer("a");
    const auto idle = [] { return false; };
    const std::uint64_t start = view->view().messages();
    ui_testing::wait_until(idle, std::chrono::seconds(60));
    const double first = resident_mb();
    ui_testing::wait_until(idle, std::chrono::seconds(std::max(0, seconds - 60)));
    const double last = resident_mb();
    const auto frames = view->view().messages() - start;
    state.counters["rss_minute_1_MB"] = first;
    state.counters["rss_end_MB"] = last;
    state.counters["growth_pct"] = first > 0 ? (last - first) / first * 100 : 0;
    state.counters["frames_per_s"] = static_cast<double>(frames) / std::max(1, seconds);
    view->view().close_computer();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Under a virtual display of its own with software GL, unless already there.
  if (std::getenv("ORBRAND_LIVE_BENCH_DISPLAY") == nullptr) {
    setenv("ORBRAND_LIVE_BENCH_DISPLAY", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("ORBRAND_TEST", "1", 1);
    const std::string xvfb = testing_support::source_dir() / "tests/e2e/xvfb.py";
    std::vector<char*> args = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(xvfb.c_str()),
                               const_cast<char*>("1440x900x24")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv("/usr/bin/python3", args.data());
    fmt::print(stderr, "live memory bench: starting the virtual display failed\n");
    return 1;
  }
  QApplication application(argc, argv);
  benchmark::RegisterBenchmark("live_view/stream_15fps", stream)->Iterations(1)->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
