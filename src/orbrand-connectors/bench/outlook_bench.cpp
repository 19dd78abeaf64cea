// The Outlook connector's cost per call: `outlook_list_inbox` with a cached token against the fake
// Microsoft's Graph, beside a bare libcurl GET of the same URL with the same token, and the same
// listing from 16 threads of one bot at once (throughput over one thread).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/curl.hpp"
#include "base/json_value.hpp"
#include "orbrand_connectors/outlook.hpp"
#include "testing/fake_service.hpp"
#include "testing/support.hpp"

namespace {

namespace outlook = orbrand_connectors::outlook;

// Measures a whole inbox listing through the Outlook connector against a bare GET of the same URL.
// Fake starts the server with its messages and token answer; Client adds a vault, the account
// below and a first listing that fetches the token, so timed calls start with it cached. In the
// threaded benchmark thread 0 makes and deletes the one Client that all threads use. Failures in
// set-up are kept as text in Client and reported from inside the timing loop.
class OneAccount final : public orbrand_connectors::Accounts {
 public:
  std::optional<std::string> account_for(std::string_view) const override { return "kari@firma.no"; }
  std::optional<std::string> alias_for(std::string_view) const override { return std::nullopt; }
  std::optional<std::filesystem::path> folder_for(std::string_view) const override { return std::nullopt; }
};

// The fake Microsoft with twenty messages and its token endpoint answering one fixed token.
struct Fake {
  // Outlives the fake below it, which was started with two files from this folder.
  testing_support::TempHome home;
  std::unique_ptr<testing_support::FakeService> microsoft;
  Fake() {
    std::ofstream(home.path() / "token.json")
        << R"([{"method":"POST","path":"/token$","json":{"access_token":"bench-token","expires_in":3600}}])";
    std::string messages;
    // Joins the JSON by hand, with a comma before every message but the first; the ids run from m0
    // to m19. Twenty messages match the page of 20 that BM_LibcurlSameUrl asks for.
    for (int i = 0; i < 20; ++i) {
      messages += std::string(i ? "," : "") + R"({"id":"m)" + std::to_string(i) +
                  R"(","subject":"Kvittering","from":{"emailAddress":{"address":"ola@x.no","name":"Ola"}},)"
                  R"("bodyPreview":"Takk for handelen","receivedDateTime":"2026-12-01T10:00:00Z","hasAttachments":true})";
    }
    std::ofstream(home.path() / "graph.json") << R"({"messages":[)" + messages + "]}";
    microsoft = std::make_unique<testing_support::FakeService>(
        "microsoft", std::vector<std::string>{"--scenario", (home.path() / "token.json").string(), "--graph",
                                              (home.path() / "graph.json").string()});
  }
};

// One client over the fake, its token already cached.
struct Client {
  // First, so that the server is still there while graph and the environment variable are taken
  // down.
  Fake fake;
  std::unique_ptr<testing_support::ScopedEnv> api;
  std::unique_ptr<outlook::Outlook> graph;
  // Empty means ready to use. When the fake did not start, graph is null as well, so this must be
  // checked before list is called.
  std::string failure;
  Client() {
    if (!fake.microsoft->ok()) {
      failure = fake.microsoft->error();
      return;
    }
    // In place before the connector is made, so it holds the fake's address whenever the connector
    // reads it.
    api = std::make_unique<testing_support::ScopedEnv>("ORBRAND_GRAPH_API", fake.microsoft->url().c_str());
    auto vault = std::make_shared<orbrand_vault::Memory>();
    (void)vault->set(outlook::vault_service, "kari@firma.no", "refresh");
    graph = std::make_unique<outlook::Outlook>(
        orbrand_connectors::oauth::OAuthClient{.client_id = "bench",
                                               .token_url = fake.microsoft->url() + "/common/oauth2/v2.0/token",
                                               .redirect_host = "localhost"},
        vault, std::make_shared<OneAccount>());
    // The first listing pays for the token request, and shows before any timing that the whole
    // path works.
    if (auto first = list(); !first) failure = first.error().to_string();
  }
  base::Result<orbrand_connectors::Outcome> list() const {
    // Initialised once, even when several threads arrive together, and then only read, so parsing
    // is not part of later calls.
    static const base::json::Value none = base::json::Value::parse("{}").value();
    return graph->call("bot", "outlook_list_inbox", none);
  }
};

void BM_ListInboxCachedToken(benchmark::State& state) {
  // Static so that every thread of a run sees the same client, and with it the same cached token.
  static Client* client = nullptr;
  if (state.thread_index() == 0) client = new Client();
  // The other threads wait for the set-up at the first iteration's barrier.
  for (auto _ : state) {
    // Checked inside the loop because the other threads may read client only after the start
    // barrier, by which time thread 0 has set it.
    if (!client->failure.empty()) {
      state.SkipWithError(client->failure.c_str());
      break;
    }
    auto answer = client->list();
    if (!answer) {
      state.SkipWithError(answer.error().to_string().c_str());
      break;
    }
  }
  // Threads that run the loop to its end also meet there, so none is still listing when the client
  // goes. The pointer is cleared because the function runs again for other iteration and thread
  // counts.
  if (state.thread_index() == 0) {
    delete client;
    client = nullptr;
  }
}
// With 16 threads the wall clock is what shows throughput; processor time says little about calls
// that mostly wait for an answer.
BENCHMARK(BM_ListInboxCachedToken)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(16);

void BM_LibcurlSameUrl(benchmark::State& state) {
  Fake fake;
  if (!fake.microsoft->ok()) return state.SkipWithError(fake.microsoft->error().c_str());
  base::curl::global_init();
  std::unique_ptr<CURL, base::curl::EasyClose> easy(curl_easy_init());
  std::unique_ptr<curl_slist, base::curl::ListFree> headers(
      curl_slist_append(nullptr, "Authorization: Bearer bench-token"));
  // Uses the connector's own path builder, so both benchmarks ask for the same inbox listing of
  // 20.
  const std::string url =
      fake.microsoft->url() + "/v1.0/me/" + outlook::search_path(orbrand_connectors::MailSearch{}, 20);
  std::string answer;
  // The header list and answer are held by pointer, not copied, and so have to outlive the loop.
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &base::curl::collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
  for (auto _ : state) {
    answer.clear();
    if (curl_easy_perform(easy.get()) != CURLE_OK) return state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_LibcurlSameUrl)->Unit(benchmark::kMicrosecond);

}  // namespace
