// What Outlook's mailbox questions and outgoing files cost beyond the bytes they move:
// `find_mail` gathering 3,000 hits over 30 pages of the fake Microsoft, beside 30 bare libcurl
// GETs of the same pages with the same token; and the upload bodies of three 3 MiB files (Base64
// and JSON) beside plain Base64 of the same 9 MiB.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/curl.hpp"
#include "base/json_held.hpp"
#include "base/json_value.hpp"
#include "orbrand_connectors/outlook.hpp"
#include "testing/fake_service.hpp"
#include "testing/support.hpp"

namespace {

namespace outlook = orbrand_connectors::outlook;
using Json = nlohmann::ordered_json;

// Separates what the connector adds from the cost of moving and encoding bytes. Pages writes a
// scenario of linked pages, starts the fake on it and fetches a token; find_mail then gathers
// every page, while the bare variant requests the same paths on one libcurl handle, with or
// without parsing. The upload half turns generated files into request bodies and compares that
// with one Base64 pass over the same bytes. Page paths come from page_path in both the scenario
// and the bare requests, so the two cannot drift apart.
constexpr int pages = 30;
constexpr int per_page = 100;

class OneAccount final : public orbrand_connectors::Accounts {
 public:
  // The same address is used for the vault entry and for the token fetched in Pages; the three
  // have to agree.
  std::optional<std::string> account_for(std::string_view) const override { return "kari@firma.no"; }
  std::optional<std::string> alias_for(std::string_view) const override { return std::nullopt; }
  std::optional<std::filesystem::path> folder_for(std::string_view) const override { return std::nullopt; }
};

// The page path of page `n`: the first is the search's own, the rest follow Graph's next links.
std::string page_path(int n) {
  if (n == 0) return outlook::search_path(orbrand_connectors::MailSearch{}, per_page);
  // %24 is an escaped dollar sign; page 2 gives messages?%24skip=200.
  return "messages?%24skip=" + std::to_string(n * per_page);
}

// The fake Microsoft answering 30 pages of 100 messages, each page linking the next, and its
// token endpoint one fixed token.
struct Pages {
  // Members go in reverse order, so the connector is gone before the variable and the server it
  // uses, and this folder goes last.
  testing_support::TempHome home;
  std::unique_ptr<testing_support::FakeService> microsoft;
  std::unique_ptr<testing_support::ScopedEnv> api;
  std::unique_ptr<outlook::Outlook> graph;
  std::string failure;

  Pages() {
    Json routes = Json::array();
    routes.push_back({{"method", "POST"}, {"path", "/token$"}, {"json", {{"access_token", "bench-token"}, {"expires_in", 3600}}}});
    for (int n = 0; n < pages; ++n) {
      Json value = Json::array();
      for (int i = 0; i < per_page; ++i) {
        // Ids run on across the pages, from m0 to 29 × 100 + 99 = m2999, so no two hits are the
        // same message.
        value.push_back({{"id", "m" + std::to_string(n * per_page + i)},
                         {"subject", "Kvittering " + std::to_string(i)},
                         {"from", {{"emailAddress", {{"address", "butikk@x.no"}, {"name", "Butikken"}}}}},
                         {"receivedDateTime", "2026-12-01T10:00:00Z"},
                         {"bodyPreview", "Takk for handelen"},
                         {"toRecipients", Json::array({{{"emailAddress", {{"address", "kari@firma.no"}}}}})},
                         {"ccRecipients", Json::array()},
                         {"hasAttachments", true}});
      }
      Json page = {{"value", std::move(value)}};
      // The last page gets no link, which is what ends the gathering. The link names graph.example
      // and not the fake, whose routes match on the path alone.
      if (n + 1 < pages) page["@odata.nextLink"] = "https://graph.example/v1.0/me/" + page_path(n + 1);
      // The closing dollar sign keeps pages apart: without it skip=100, for page 1, would also
      // match skip=1000, for page 10.
      const std::string path = n == 0 ? "^/v1\\.0/me/mailFolders/inbox/messages\\?" : "skip=" + std::to_string(n * per_page) + "$";
      routes.push_back({{"method", "GET"}, {"path", path}, {"json", std::move(page)}});
    }
    std::ofstream(home.path() / "pages.json") << routes.dump();
    microsoft = std::make_unique<testing_support::FakeService>(
        "microsoft", std::vector<std::string>{"--scenario", (home.path() / "pages.json").string()});
    // Leaves graph null with the reason in failure, which both benchmarks check before anything
    // else.
    if (!microsoft->ok()) {
      failure = microsoft->error();
      return;
    }
    api = std::make_unique<testing_support::ScopedEnv>("ORBRAND_GRAPH_API", microsoft->url().c_str());
    auto vault = std::make_shared<orbrand_vault::Memory>();
    (void)vault->set(outlook::vault_service, "kari@firma.no", "refresh");
    graph = std::make_unique<outlook::Outlook>(
        orbrand_connectors::oauth::OAuthClient{.client_id = "bench",
                                               .token_url = microsoft->url() + "/common/oauth2/v2.0/token",
                                               .redirect_host = "localhost"},
        vault, std::make_shared<OneAccount>());
    // Asks for the token directly, so the timed search starts with it cached and no page is
    // requested beforehand.
    if (auto token = graph->token("kari@firma.no"); !token) failure = token.error().to_string();
  }
};

void BM_FindMail3000Hits(benchmark::State& state) {
  Pages fake;
  if (!fake.failure.empty()) return state.SkipWithError(fake.failure.c_str());
  for (auto _ : state) {
    // The limit, 30 × 100 = 3000, equals all the messages there are, so every page has to be read
    // to reach it.
    auto hits = fake.graph->find_mail("bot", {}, pages * per_page);
    // Anything short of the full count is a failure, as a search that stopped early would look
    // fast.
    if (!hits || !*hits || hits->value().size() != pages * per_page) return state.SkipWithError("find_mail failed");
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_FindMail3000Hits)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 30 pages by bare GETs; with `parsed`, each page also read by the project's JSON reader
// as find_mail reads it (in place, a name given twice counting once), so what find_mail adds
// beyond reading JSON shows.
void BM_Bare30PageGets(benchmark::State& state) {
  Pages fake;
  if (!fake.failure.empty()) return state.SkipWithError(fake.failure.c_str());
  base::curl::global_init();
  std::unique_ptr<CURL, base::curl::EasyClose> easy(curl_easy_init());
  std::unique_ptr<curl_slist, base::curl::ListFree> headers(
      curl_slist_append(nullptr, "Authorization: Bearer bench-token"));
  std::vector<std::string> urls;
  // Built before the loop, so making the addresses is not timed.
  for (int n = 0; n < pages; ++n) urls.push_back(fake.microsoft->url() + "/v1.0/me/" + page_path(n));
  std::string answer;
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &base::curl::collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
  // Each Arg below gives one run: 0 only fetches, 1 also parses, and the difference between them
  // is the cost of reading the JSON.
  const bool parse = state.range(0) != 0;
  for (auto _ : state) {
    for (const auto& url : urls) {
      answer.clear();
      // Only the address changes from page to page; the handle stays, so libcurl can reuse its
      // connection.
      curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
      if (curl_easy_perform(easy.get()) != CURLE_OK) return state.SkipWithError("curl failed");
      if (parse) benchmark::DoNotOptimize(base::json::Held::parse(answer, {.keep_duplicates = true}));
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_Bare30PageGets)->ArgName("parsed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<orbrand_connectors::Outgoing> three_files() {
  std::vector<orbrand_connectors::Outgoing> out;
  for (int f = 0; f < 3; ++f) {
    std::string data(outlook::upload_most_bytes, '\0');
    // A cheap pattern with values from 0 to 250, which repeats every 251 bytes. The file number
    // shifts it, so the files differ: file 0 begins 0, 131, 11 and file 1 begins 1, 132, 12.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(f)) % 251);
    out.push_back({"file" + std::to_string(f) + ".pdf", "application/pdf", std::move(data), {}});
  }
  return out;
}

void BM_UploadBodiesOfThree3MiBFiles(benchmark::State& state) {
  const auto files = three_files();
  for (auto _ : state) {
    std::size_t written = 0;
    // Each body is dropped once its size is added, and the sum gives the optimiser a result it
    // must keep.
    for (const auto& file : files) written += outlook::upload_of(file).size();
    benchmark::DoNotOptimize(written);
  }
  // Counts the bytes of the files, not of the longer bodies, so the rate compares directly with
  // plain Base64 below.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 3 * outlook::upload_most_bytes);
}
BENCHMARK(BM_UploadBodiesOfThree3MiBFiles)->Unit(benchmark::kMillisecond);

void BM_PlainBase64Of9MiB(benchmark::State& state) {
  const auto files = three_files();
  std::string all;
  // Joined before timing starts, so the loop is a single encoding of one 9 MiB string with no
  // copying of files in it.
  for (const auto& file : files) all += file.data;
  for (auto _ : state) benchmark::DoNotOptimize(base::base64::encode(all));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(all.size()));
}
BENCHMARK(BM_PlainBase64Of9MiB)->Unit(benchmark::kMillisecond);

}  // namespace
