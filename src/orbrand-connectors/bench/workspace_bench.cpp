// Tavik Workspace on loopback against tests/fakes/workspace_mcp.py: one `call_tool` beside a bare
// libcurl POST of the same body with the same headers (the connector adds building the body and
// reading the answer's JSON), and 100 follow-ups waiting in the app at once, with the threads and
// the resident memory they take.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "base/curl.hpp"
#include "base/json_nlohmann.hpp"
#include "orbrand_connectors/workspace.hpp"
#include "orbrand_vault/vault.hpp"
#include "testing/fake_service.hpp"
#include "testing/http_fake.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrand_connectors::workspace;
using Json = nlohmann::ordered_json;

// The same string starts the fake and goes into the requests, so the two always agree.
const std::string token(64, 'a');

class OneBot final : public orbrand_connectors::Accounts {
 public:
  std::optional<std::string> account_for(std::string_view) const override { return "Tavik Workspace"; }
  std::optional<std::string> alias_for(std::string_view) const override { return std::nullopt; }
  std::optional<std::filesystem::path> folder_for(std::string_view) const override { return std::nullopt; }
};

// Started on first use, which also means after the global token above has been built.
testing_support::FakeService& app() {
  static testing_support::FakeService made{"workspace_mcp", {"--token", token}};
  return made;
}

std::string endpoint() { return app().url() + "/mcp"; }

void BM_CallTool(benchmark::State& state) {
  // These arguments must match the ones written out in the body of BM_BarePost, or the two
  // benchmarks would ask for different work.
  const auto arguments = base::json::from_raw(Json{{"thread_id", "th-1"}, {"max_chars", 12000}});
  for (auto _ : state) {
    auto got = call_tool(endpoint(), token, "read_thread", arguments);
    if (!got) state.SkipWithError(got.error().message().c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_CallTool)->Unit(benchmark::kMicrosecond);

void BM_BarePost(benchmark::State& state) {
  base::curl::global_init();
  const std::string url = endpoint();
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_thread","arguments":{"thread_id":"th-1","max_chars":12000}}})";
  // Appending returns the head of the list. release() gives up the old head first; otherwise
  // reset() would free the very list that was just extended.
  std::unique_ptr<curl_slist, base::curl::ListFree> headers;
  // A header name with nothing after the colon tells libcurl to leave out the header it would add
  // by itself.
  for (const std::string& line : {"Authorization: Bearer " + token, std::string("Content-Type: application/json"),
                                 std::string("Accept:"), std::string("Expect:")})
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  // Keeps connections outside the handles, so the new handle of each turn can reuse the one an
  // earlier turn opened. Only this thread uses the share, so it needs no lock functions.
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  for (auto _ : state) {
    std::string answer;
    // Declared after `answer`, so the handle goes before the string it writes to. It also ends
    // with the turn, and so has left the share before the clean-up below.
    std::unique_ptr<CURL, base::curl::EasyClose> easy(curl_easy_init());
    curl_easy_setopt(easy.get(), CURLOPT_SHARE, share);
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    // libcurl keeps this pointer without copying the text, so `body` must outlive the request.
    // Setting it also makes the request a POST.
    curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, base::curl::collect);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
    if (curl_easy_perform(easy.get()) != CURLE_OK) state.SkipWithError("the bare POST failed");
    benchmark::DoNotOptimize(answer);
  }
  curl_share_cleanup(share);
}
BENCHMARK(BM_BarePost)->Unit(benchmark::kMicrosecond);

// Resident memory of the process in KiB.
double resident_kib() {
  // The first two numbers are the total and the resident size, both counted in pages. With pages
  // of 4,096 bytes, 5,000 resident pages make 20,000 KiB.
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

// 100 follow-ups waiting at once in an app that holds every wait for 30 s; the figures are taken
// once all 100 requests are in, then the waits are stopped.
void BM_HundredFollowUpsWaiting(benchmark::State& state) {
  constexpr int count = 100;
  // Neither Workspace nor follow() is given an address below; this variable carries the fake's.
  testing_support::ScopedEnv at("ORBRAND_WORKSPACE_MCP", endpoint().c_str());
  auto vault = std::make_shared<orbrand_vault::Memory>();
  (void)vault->set(vault_service, vault_account, secret(token, std::nullopt));
  double threads = 0, kib = 0;
  for (auto _ : state) {
    // The fake is shared with the benchmarks above, and the loop below counts its requests, so it
    // is reset before the new script goes in.
    testing_support::http_fake::reset(app().url());
    Json waits = Json::array();
    // One scripted answer for each follow-up, so that all 100 are held.
    for (int i = 0; i < count; ++i) waits.push_back({{"status", 200}, {"delay", 30}, {"json", Json::object()}});
    testing_support::http_fake::script(app().url(), waits.dump());
    Workspace workspace(vault, std::make_shared<OneBot>(), [](Finished) {});
    // Taken after the Workspace exists and before the first follow-up, so the differences leave
    // out what the Workspace costs by itself.
    const auto threads_before = testing_support::own_resources().threads;
    const double kib_before = resident_kib();
    for (int i = 0; i < count; ++i) workspace.follow("b1", "th-" + std::to_string(i), "Task");
    // Looks up to 600 times with 50 ms between, about 30 s in all, and stops as soon as the fake
    // has seen 100 requests. When the time runs out, the figures are taken with those that came.
    for (int i = 0; i < 600; ++i) {
      if (Json::parse(testing_support::http_fake::requests(app().url())).size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Must be read before stop(), while the waits still hold their threads and memory.
    threads = static_cast<double>(testing_support::own_resources().threads - threads_before);
    kib = resident_kib() - kib_before;
    workspace.stop();
  }
  state.counters["threads"] = threads;
  // The growth is shared out over the follow-ups: 3,200 KiB more would be reported as 32 each.
  state.counters["resident_KiB_each"] = kib / count;
}
// A single turn, because the figures are differences around one batch and a turn may take many
// seconds.
BENCHMARK(BM_HundredFollowUpsWaiting)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
