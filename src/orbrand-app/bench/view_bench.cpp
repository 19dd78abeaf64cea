// The main view's dispatch: 100,000 daemon lines of a busy day (70% deltas, 20% items, 10%
// actions and bots) applied to the view, against reading the same lines with the wire model alone;
// and an item that replaces one in a 10,000-item thread against one appended to a 10-item thread.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <time.h>

#include <string>
#include <vector>

#include "orbrand_app/client.hpp"
#include "orbrand_app/view.hpp"

namespace {

using orbrand::client::Incoming;

// The view calls out through its platform; here those calls do nothing, so the time measured is
// the view's own work without drawing, timers or a connection.
class QuietPlatform : public orbrand::view::Platform {
 public:
  void start_connection() override {}
  void set_pending(std::size_t) override {}
  void open_url(std::string) override {}
  void open_path(std::filesystem::path) override {}
  base::Instant now() override { return base::Instant(); }
  void start_clock(std::function<bool()>) override {}
  void choose_save_path(std::filesystem::path, std::string,
                        std::function<void(std::optional<std::filesystem::path>)>) override {}
  void render(const orbrand::view::Changes&) override {}
};

// `bot` has to be a single digit: it also fills the last digit of the seconds in
// `last_activity_at`, where 12 would give "09:00:012Z".
std::string bot_line(int bot, bool running) {
  return fmt::format(
      R"({{"kind":"event","event":"bot","bot":{{"id":"b{0}","name":"Bot {0}","role":"Answers mail","instructions":"",)"
      R"("agent":"tavik","color":{0},"status":"{1}","last_line":"Sent the invoice to Kari.","pending":1,)"
      R"("last_activity_at":"2025-03-02T09:00:0{0}Z","created_at":"2025-03-01T08:15:30Z"}}}})",
      bot, running ? "running" : "idle");
}

// `kind` and `text` go into the JSON unescaped, so they must hold no quotes, backslashes or line
// breaks. The id comes from `seq` alone, padded to twelve digits (42 ends in 000000000042), so a
// later line with the same `seq` carries the same id.
std::string item(std::int64_t seq, std::string_view kind, std::string_view text) {
  return fmt::format(
      R"({{"id":"0190a5c5-0000-7000-8000-{:012}","thread_id":"0190a5c2-7f3e-7b1a-9c4d-2e5f6a7b8c9d","seq":{},)"
      R"("content":{{"kind":"{}","text":"{}"}},"created_at":"2025-03-01T09:00:00Z"}})",
      seq, seq, kind, text);
}

std::string item_line(int bot, std::int64_t seq, std::string_view kind) {
  return fmt::format(R"({{"kind":"event","event":"item","bot":"b{}","item":{}}})", bot,
                     item(seq, kind, "Here is the answer to the question about the invoice from Kari."));
}

std::string action_line(int id, bool pending) {
  return fmt::format(
      R"({{"kind":"event","event":"action","action":{{"id":"p{}","bot":"b{}","run":null,"tool":"gmail_send",)"
      R"("class":"send","payload":{{"to":["kari@example.no"],"subject":"Hei","body":"Takk!"}},)"
      R"("proposal":{{"title":"Send mail to Kari","recipients":["kari@example.no"],"body":"Takk!",)"
      R"("attachments":[],"flags":[]}},"status":"{}","result":null,"created_at":"2025-03-01T10:00:00Z",)"
      R"("decided_at":null,"executed_at":null,"execute_at":null}}}})",
      id, id % 5, pending ? "pending" : "done");
}

// The day's lines, the same in every run.
const std::vector<std::string>& mixed_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    constexpr int count = 100000;
    out.reserve(count);
    // The last `seq` handed out for each of the five bots.
    std::int64_t seq[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < count; ++i) {
      const int bot = (i / 10) % 5;
      // Slots 0 to 6 are deltas, 7 and 8 items, and 9 an action or a bot, which gives the 70, 20
      // and 10 percent.
      const int slot = i % 10;
      if (slot < 7) {
        out.push_back(fmt::format(R"({{"kind":"event","event":"delta","bot":"b{}","text":"the answer, {} "}})", bot, i));
      } else if (slot < 9) {
        // Now and then an item is a change of an earlier one.
        if (i % 50 == 8 && seq[bot] > 3) {
          // Lines with i % 50 == 8 all belong to b0. At 8 and 58 its thread is still too short and
          // the line appends; at 108 its last `seq` is 5, so item 3 is sent again.
          out.push_back(item_line(bot, seq[bot] - 2, "assistant"));
        } else {
          out.push_back(item_line(bot, ++seq[bot], (i % 20 == 7) ? "assistant" : "user"));
        }
      } else if (i % 20 == 9) {
        out.push_back(action_line(i % 1000, (i / 20) % 3 != 0));
      } else {
        out.push_back(bot_line(bot, (i / 100) % 2 == 0));
      }
    }
    return out;
  }();
  return lines;
}

std::vector<Incoming> decode(const std::vector<std::string>& lines) {
  std::vector<Incoming> out;
  out.reserve(lines.size());
  // The result is taken without a check, so the lines passed in must all be readable.
  for (const auto& line : lines) out.push_back(std::move(orbrand::client::read_line(line)).value());
  return out;
}

// This thread's processor time in milliseconds: on a machine shared with builds the wall clock
// mostly measures the waiting.
double cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Per iteration, in the same run: each line read and dropped, then each line read and applied
// (which drops it in the end).
void BM_DispatchAgainstReading(benchmark::State& state) {
  const auto& lines = mixed_lines();
  double reading = 0;
  double applying = 0;
  for (auto _ : state) {
    QuietPlatform platform;
    // A fresh view for each iteration, so no threads or actions from the last one make this one
    // slower.
    orbrand::view::Orbrand view(platform);
    const double t0 = cpu_ms();
    for (const auto& line : lines) {
      auto message = orbrand::client::read_line(line);
      benchmark::DoNotOptimize(message);
    }
    const double t1 = cpu_ms();
    // The lines are read again here, so this loop's time holds reading and applying together. A
    // ratio of 1.5 therefore means that applying adds half the cost of reading.
    for (const auto& line : lines) view.receive(std::move(orbrand::client::read_line(line)).value());
    const double t2 = cpu_ms();
    reading += t1 - t0;
    applying += t2 - t1;
    benchmark::DoNotOptimize(view.state().threads.size());
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["read_ms"] = reading / runs;
  state.counters["read_and_apply_ms"] = applying / runs;
  state.counters["ratio"] = applying / reading;
}
BENCHMARK(BM_DispatchAgainstReading)->Unit(benchmark::kMillisecond)->Iterations(5);

constexpr int events_per_run = 2000;

// A view holding bot b0's thread with `items` items, and `events_per_run` item events read.
struct ThreadRun {
  // Declared before `view`, which is constructed with a reference to it, so the platform is made
  // first and destroyed last.
  QuietPlatform platform;
  orbrand::view::Orbrand view{platform};
  std::vector<Incoming> events;
};

std::unique_ptr<ThreadRun> thread_run(int items, bool replacing) {
  auto run = std::make_unique<ThreadRun>();
  std::string page = R"({"kind":"reply","id":1,"result":{"type":"items","data":[)";
  for (int seq = 1; seq <= items; ++seq) {
    if (seq > 1) page += ',';
    page += item(seq, "user", "An item of the thread, as long as a short message.");
  }
  page += "]}}";
  // The page below is the reply to request 1 and names no bot; this entry ties that id to b0, so
  // it has to be there before `receive`.
  run->view.state().items_requests[1] = "b0";
  run->view.receive(std::move(orbrand::client::read_line(page)).value());
  std::vector<std::string> lines;
  // A xorshift generator with a fixed start gives the same order of replaced items in every run.
  // The start must not be zero, or every value after it would be zero too.
  std::uint64_t random = 88172645463325252ull;
  for (int i = 0; i < events_per_run; ++i) {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    // Replacing picks a `seq` from 1 to `items`, so the thread keeps its length. Appending to 10
    // items goes on with 11, 12 and so on up to 2010.
    const std::int64_t seq = replacing ? 1 + static_cast<std::int64_t>(random % static_cast<std::uint64_t>(items))
                                       : items + 1 + i;
    lines.push_back(item_line(0, seq, "user"));
  }
  // Read ahead of time, so the measured loop holds only the view's work and no JSON parsing.
  run->events = decode(lines);
  return run;
}

void item_events(benchmark::State& state, int items, bool replacing) {
  for (auto _ : state) {
    state.PauseTiming();
    auto run = thread_run(items, replacing);
    state.ResumeTiming();
    // The events are moved into the view, so a run can be used once only and each iteration builds
    // its own.
    for (auto& event : run->events) run->view.receive(std::move(event));
    benchmark::DoNotOptimize(run->view.state().threads.size());
    // Freeing the view and its thread is not part of the cost of an event. The timer has to run
    // again before the iteration ends, because the next one starts by pausing it.
    state.PauseTiming();
    run.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * events_per_run);
}

void BM_ItemReplacingIn10000(benchmark::State& state) { item_events(state, 10000, true); }
void BM_ItemAppendedTo10(benchmark::State& state) { item_events(state, 10, false); }
BENCHMARK(BM_ItemReplacingIn10000)->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_ItemAppendedTo10)->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace
