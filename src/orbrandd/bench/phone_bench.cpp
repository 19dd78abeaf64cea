// A paired phone's signed decision through the real daemon: the time from publishing it on the
// reply topic of the fake ntfy server to the proposal's `action` event on a subscribed socket
// client (p50/p99). node's Web Crypto is the phone; its signed messages are made beforehand so
// only the publish and what follows are timed.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "test_tool_daemon.hpp"
#include "orbrand_engine/notify.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/store.hpp"
#include "serve_support.hpp"
#include "testing/fake_service.hpp"
#include "testing/mcp_script.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;


double percentile(std::vector<double> values, double part) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(part * static_cast<double>(values.size())))];
}

// Runs the phone script once per call and returns what it printed. Nothing stays in memory between
// calls, so the phone's state has to travel in the file that the callers name.
std::string node_phone(const std::vector<std::string>& words) {
  std::vector<std::string> argv{"/usr/bin/node",
                                (testing_support::source_dir() / "src/orbrand-engine/tests/fixtures/phone.mjs").string()};
  argv.insert(argv.end(), words.begin(), words.end());
  return testing_support::run(argv).out;
}

void SignedDecisionToActionEvent(benchmark::State& state) {
  if (!testing_support::have_program("/usr/bin/node")) return state.SkipWithError("no /usr/bin/node");
  constexpr int decisions = 20;
  orbrandd_test::TestToolDaemon served;
  if (!served.ntfy.ok()) return state.SkipWithError(served.ntfy.error().c_str());
  if (!served.start({{"ORBRAND_NOTIFY", "off"}})) return state.SkipWithError("the daemon did not start");
  const auto chosen = served.ntfy_on();
  if (!chosen) return state.SkipWithError("ntfy on failed");
  const std::string topic = *chosen;
  auto& daemon = *served.daemon;
  auto& ntfy = served.ntfy;
  const auto& home = served.home;
  const std::string& gateway_url = served.gateway_url;
  const std::string& token = served.gateway_token;

  // This one client both subscribes and asks for the pairing, so the reply and the events arrive
  // mixed on the same connection.
  orbrandd_test::Client app(orbrand_ipc::socket_path());
  app.send(R"({"id":1,"method":"subscribe"})" "\n");
  app.send(R"({"id":2,"method":"pair_phone"})" "\n");
  std::string link;
  // Reads up to 50 lines for the answer to request 2 and passes over the rest; a line without an
  // id counts as 0. Ten seconds of silence ends the search, and the link stays empty.
  for (int i = 0; i < 50 && link.empty(); ++i) {
    const auto line = app.read_line(10s);
    if (!line) break;
    const auto message = Json::parse(*line, nullptr, false);
    if (message.is_object() && message.value("id", 0) == 2 && message.contains("result"))
      link = message["result"]["data"]["url"];
  }
  if (link.empty()) return state.SkipWithError("no pairing link");
  // Written when pairing and read again for each signature, which makes all of them come from the
  // same phone.
  const auto phone_state = (home.path() / "phone.json").string();
  node_phone({"pair", link, "Pixel", phone_state});
  // The script's output isn't looked at; the daemon's own line on stderr is the proof that the
  // pairing went through.
  if (!daemon.wait_for_err("phone: paired", 30s)) return state.SkipWithError("the phone did not pair");

  // The proposals, and a signed approval of each made beforehand.
  Json steps = Json::array({{{"connect", token}}});
  for (int i = 0; i < decisions; ++i)
    steps.push_back({{"call", "testpost_send"}, {"arguments", {{"to", "kari@example.com"}, {"body", std::to_string(i)}}}});
  if (testing_support::run_mcp_script(gateway_url, steps.dump()).exit_code != 0)
    return state.SkipWithError("the MCP client failed");
  // Read straight from the daemon's database, read-only, with one id on each line.
  const auto ids = testing_support::run({"/usr/bin/sqlite3", "-readonly", orbrand_ipc::database_path().string(),
                                         "SELECT id FROM actions WHERE status = 'pending';"})
                       .out;
  std::vector<std::string> messages;
  std::vector<std::string> proposals;
  // One time in Unix seconds is shared by all the messages, since they are signed in one go.
  const std::string now = std::to_string(base::Instant::now().unix_seconds());
  // Splits the output at newlines. start is the offset of the current id and also goes into the
  // message after "n", so no two messages end in the same word: with ids of 36 characters they
  // would be n0, n37, n74.
  for (std::size_t start = 0, end; (end = ids.find('\n', start)) != std::string::npos; start = end + 1) {
    proposals.push_back(ids.substr(start, end - start));
    auto signed_message = node_phone({"sign", phone_state,
                                      "decide approve " + proposals.back() + " " + now + " n" + std::to_string(start),
                                      "--print"});
    // Takes off the newline that ends the printed message; the check matters because pop_back on
    // an empty string is undefined.
    if (!signed_message.empty()) signed_message.pop_back();
    // messages[i] belongs to proposals[i]; the timed loop relies on the two lists growing
    // together.
    messages.push_back(std::move(signed_message));
  }

  orbrand_engine::notify::Notifier publisher;
  const orbrand_engine::NtfySettings reply_topic{ntfy.url(), topic + "-reply", std::nullopt};
  std::vector<double> latencies;
  // Lives outside the benchmark loop, so each signed message is published once, however many
  // iterations are run.
  std::size_t next = 0;
  for (auto _ : state) {
    for (; next < messages.size(); ++next) {
      // Read before the publish, so the request to the ntfy server is part of the latency.
      const auto started = std::chrono::steady_clock::now();
      // A publish that fails leaves no sample, and the loop moves on to the next message.
      if (!publisher.publish(reply_topic, {"", messages[next], std::nullopt})) continue;
      bool seen = false;
      // Other lines may come first, so up to 200 are read. Five seconds without a line gives up on
      // this decision, which then adds no latency.
      for (int i = 0; i < 200 && !seen; ++i) {
        const auto line = app.read_line(5s);
        if (!line) break;
        seen = line->find(R"("event":"action")") != std::string::npos && line->find(proposals[next]) != std::string::npos;
      }
      if (seen)
        latencies.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
  }
  // The number of samples behind the percentiles; below 20, some decisions were not published or
  // not seen.
  state.counters["decided"] = static_cast<double>(latencies.size());
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  daemon.signal(SIGTERM);
  daemon.wait_exit(120s);
}
// A single iteration goes through all the decisions, so the latencies are in the counters and not
// in the iteration's time.
BENCHMARK(SignedDecisionToActionEvent)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main(), which runs the benchmarks that the BENCHMARK lines registered during static
// initialisation.
BENCHMARK_MAIN();
