// Figures for the daemon link: a `messages` call against a bare libcurl POST of the same body to
// the same fake service, and `answers` over a 1 MiB heartbeat reply against parsing it alone.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json_answer.hpp"
#include "orbrand_vendra/client.hpp"
#include "testing/fake_service.hpp"

namespace {

using namespace orbrand_vendra;

testing_support::FakeService& fake() {
  static testing_support::FakeService service{"vendra"};
  return service;
}

std::vector<Message> some_messages() {
  std::vector<Message> out;
  for (std::uint32_t i = 0; i < 8; ++i) out.push_back({i, "text", std::nullopt, std::string(200, 'm')});
  return out;
}

void messages_call(benchmark::State& state) {
  if (!fake().ok()) return state.SkipWithError(fake().error().c_str());
  auto made = Client::create(fake().url(), "token", "0.38.2");
  const Client& client = made.value();
  const auto list = some_messages();
  for (auto _ : state) {
    auto reply = client.messages("01JTASK", std::string("lease"), list);
    if (!reply.ok()) return state.SkipWithError(reply.failure().to_string().c_str());
    benchmark::DoNotOptimize(reply.value());
  }
}
BENCHMARK(messages_call)->UseRealTime();

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The same request by hand: one reused handle, the same headers and body.
void bare_curl_post(benchmark::State& state) {
  if (!fake().ok()) return state.SkipWithError(fake().error().c_str());
  const std::string url = fake().url() + "/api/daemon/tasks/01JTASK/messages";
  const std::string body = messages_body(some_messages());
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const char* h : {"Authorization: Bearer token", "X-Vendra-Client: orbrandd/0.38.2",
                        "X-Vendra-Client-Capabilities: await,actors,answers", "Accept: application/json",
                        "X-Vendra-Lease: lease", "Content-Type: application/json", "Expect:"}) {
    headers = curl_slist_append(headers, h);
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  for (auto _ : state) {
    if (curl_easy_perform(easy) != CURLE_OK) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(bare_curl_post)->UseRealTime();

// A heartbeat reply of 5,000 answers, about 1 MiB.
const std::string& big_reply() {
  static const std::string text = [] {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (int i = 0; i < 5000; ++i) {
      list.push_back({{"task", "01JTASK" + std::to_string(i)},
                      {"waiting_for", "approval:" + std::to_string(i)},
                      {"decision", i % 2 ? "approve" : "deny"},
                      {"comment", std::string(90, 'c')},
                      {"answered_by", {{"name", "Kari Nordmann"}}},
                      {"answered_at", "2026-12-14T00:00:00Z"}});
    }
    return nlohmann::ordered_json{{"answers", list}}.dump();
  }();
  return text;
}

void parse_reply_alone(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::json::parse_last_value_wins(big_reply()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_reply().size()));
}
BENCHMARK(parse_reply_alone);

void parse_and_read_answers(benchmark::State& state) {
  for (auto _ : state) {
    auto value = base::json::parse_last_value_wins(big_reply());
    benchmark::DoNotOptimize(answers(value.value()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_reply().size()));
}
BENCHMARK(parse_and_read_answers);

}  // namespace
