// Proposals told to the phone by the real daemon (orbrandd-testing, banners off): for each new
// proposal, the time from its creation (its created_at) to the fake ntfy server's delivery of its
// push to a subscriber of the topic, beside the time to its `action` event at a socket client,
// both seen in this process in the same run (p50/p99).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/curl.hpp"
#include "base/instant.hpp"
#include "child.hpp"
#include "test_tool_daemon.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/store.hpp"
#include "serve_support.hpp"
#include "testing/fake_service.hpp"
#include "testing/mcp_script.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Proposals asked for in one round; it is also the number of pushes and of events the round waits
// for.
constexpr int proposals = 50;


// Wall-clock milliseconds since the Unix epoch, not a steady clock, because the result is
// subtracted from created_at, which the daemon writes as a calendar time.
std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Takes a copy so that the caller's order is kept, sorts it and picks one real sample without
// interpolating. With 50 values, part 0.50 gives index 25 and 0.99 gives 49.5, cut to 49, the
// largest. The min keeps a part of 1.0 inside the vector, and no values give 0.
double percentile(std::vector<double> values, double part) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(part * static_cast<double>(values.size())))];
}

// When each proposal's push or event was seen, by proposal id.
struct Arrivals {
  std::mutex mutex;
  std::map<std::string, std::int64_t> at;
  // emplace leaves an id that is already there alone, so the first sighting counts and a repeated
  // push or event can't move the time later.
  void note(const std::string& id) {
    std::lock_guard lock(mutex);
    at.emplace(id, now_millis());
  }
  // Takes the lock because the benchmark thread polls the count while another thread is still
  // noting arrivals.
  std::size_t size() {
    std::lock_guard lock(mutex);
    return at.size();
  }
};

// Reads the topic's stream until told to stop, noting each push by the proposal in its button.
struct Subscriber {
  Arrivals pushes;
  // Set by the benchmark thread and read by curl's progress callback on the stream's thread, hence
  // atomic.
  std::atomic<bool> stop{false};
  // Bytes received after the last complete line; only the stream's thread touches them.
  std::string pending;

  // curl's write callback. A chunk may end in the middle of a line or hold several, so bytes
  // gather in pending and only lines closed by a newline are parsed; the rest waits for the next
  // chunk.
  static std::size_t write(char* data, std::size_t size, std::size_t count, void* self) {
    auto* me = static_cast<Subscriber*>(self);
    me->pending.append(data, size * count);
    for (auto end = me->pending.find('\n'); end != std::string::npos; end = me->pending.find('\n')) {
      // With exceptions off, text that isn't JSON gives a discarded value, which fails is_object
      // below, so nothing is thrown through curl's C code for it.
      const auto line = Json::parse(me->pending.substr(0, end), nullptr, false);
      me->pending.erase(0, end + 1);
      if (line.is_object() && line.value("event", "") == "message" && line.contains("actions")) {
        // The first button's body reads "approve " and the proposal's id; cutting those 8
        // characters leaves the same id that the socket event carries.
        const std::string body = line["actions"][0]["body"];
        me->pushes.note(body.substr(std::string("approve ").size()));
      }
    }
    // Any other count would make curl treat the write as failed and end the transfer.
    return size * count;
  }
  // A nonzero return makes curl abort the transfer. This is how a stream that the server holds
  // open is ended from outside, even when no data comes.
  static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Subscriber*>(self)->stop.load() ? 1 : 0;
  }
  // Blocks its thread until the server closes the stream or progress() aborts it. Being aborted is
  // the normal end here, so the result of the transfer is not looked at.
  void run(const std::string& url) {
    base::curl::global_init();
    std::unique_ptr<CURL, base::curl::EasyClose> easy(curl_easy_init());
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &Subscriber::write);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, this);
    // curl calls the progress function only when NOPROGRESS is off; without this line stop would
    // go unseen and the join would wait on the stream.
    curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, &Subscriber::progress);
    curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, this);
    curl_easy_perform(easy.get());
  }
};

void ProposalToPushBesideItsEvent(benchmark::State& state) {
  if (!testing_support::have_program("/usr/bin/node")) return state.SkipWithError("no /usr/bin/node");
  orbrandd_test::TestToolDaemon served({"--keepalive", "1"});
  if (!served.ntfy.ok()) return state.SkipWithError(served.ntfy.error().c_str());
  if (!served.start({{"ORBRAND_NOTIFY", "off"}})) return state.SkipWithError("the daemon did not start");
  const auto chosen = served.ntfy_on();
  if (!chosen) return state.SkipWithError("ntfy on failed");
  const std::string topic = *chosen;
  auto& daemon = *served.daemon;
  auto& ntfy = served.ntfy;
  const std::string& gateway_url = served.gateway_url;
  const std::string& token = served.gateway_token;

  // Samples in milliseconds, kept outside the loop so that the percentiles cover the whole run.
  std::vector<double> to_push, to_event;
  for (auto _ : state) {
    // Declared before the threads that use it by reference, and both threads are joined before
    // this scope ends.
    Subscriber subscriber;
    std::thread stream([&] { subscriber.run(ntfy.url() + "/" + topic + "/json"); });
    Arrivals events;
    std::map<std::string, std::int64_t> created;
    std::atomic<bool> reading{true};
    orbrandd_test::Client app(orbrand_ipc::socket_path());
    app.send(R"({"id":1,"method":"subscribe"})" "\n");
    std::thread reader([&] {
      while (reading.load()) {
        // The short timeout lets the thread look at the reading flag again when no events come.
        const auto line = app.read_line(200ms);
        // A plain text search drops other lines before the cost of parsing them.
        if (!line || line->find(R"("event":"action")") == std::string::npos) continue;
        const auto message = Json::parse(*line, nullptr, false);
        if (!message.is_object() || !message.contains("action")) continue;
        const auto& action = message["action"];
        // Only the pending state marks a new proposal; events for its later states are passed
        // over.
        if (action.value("status", "") != "pending") continue;
        events.note(action["id"]);
        // note() has already released this mutex, which is not recursive, so it can be taken again
        // here to guard created.
        std::lock_guard lock(events.mutex);
        created[action["id"]] = base::Instant::parse_rfc3339(action["created_at"].get<std::string>()).value().unix_millis();
      }
    });
    std::this_thread::sleep_for(300ms);  // the stream and the subscription are open

    Json steps = Json::array({{{"connect", token}}});
    // The round number goes into each body, so the first round sends "1-0" to "1-49" and a second
    // would send "2-0" onwards, with no text repeated.
    static int round = 0;
    ++round;
    for (int i = 0; i < proposals; ++i)
      steps.push_back({{"call", "testpost_send"},
                       {"arguments", {{"to", "kari@example.com"}, {"body", std::to_string(round) + "-" + std::to_string(i)}}}});
    const auto ran = testing_support::run_mcp_script(gateway_url, steps.dump());
    // The script has ended by now, but pushes and events may still be on their way. Waits until
    // both counts reach 50, or at most 600 times 50 ms, 30 seconds.
    for (int i = 0; i < 600 && (subscriber.pushes.size() < proposals || events.size() < proposals); ++i)
      std::this_thread::sleep_for(50ms);
    // Both flags are set before either join, so the two threads wind down at the same time.
    subscriber.stop = true;
    reading = false;
    stream.join();
    reader.join();
    // Checked only after the joins: returning while a std::thread is still joinable would end the
    // process.
    if (ran.exit_code != 0) return state.SkipWithError(("the MCP client failed: " + ran.err).c_str());

    std::lock_guard push_lock(subscriber.pushes.mutex);
    std::lock_guard event_lock(events.mutex);
    // Starts from the proposals whose creation time is known. One without a push or an event adds
    // no sample to that list instead of a made-up time.
    for (const auto& [id, made] : created) {
      if (auto push = subscriber.pushes.at.find(id); push != subscriber.pushes.at.end())
        to_push.push_back(static_cast<double>(push->second - made));
      if (auto event = events.at.find(id); event != events.at.end())
        to_event.push_back(static_cast<double>(event->second - made));
    }
  }
  // Shows how many samples the push percentiles rest on; fewer than 50 means that some pushes were
  // not seen in time.
  state.counters["pushes"] = static_cast<double>(to_push.size());
  state.counters["push_p50_ms"] = percentile(to_push, 0.50);
  state.counters["push_p99_ms"] = percentile(to_push, 0.99);
  state.counters["event_p50_ms"] = percentile(to_event, 0.50);
  state.counters["event_p99_ms"] = percentile(to_event, 0.99);
  daemon.signal(SIGTERM);
  daemon.wait_exit(120s);
}
// One iteration is one round of 50 proposals. Its own time includes the fixed sleeps and the
// polling, so the counters are the figures to read.
BENCHMARK(ProposalToPushBesideItsEvent)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
