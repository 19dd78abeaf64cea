// The GitHub connector on loopback against tests/fakes/github.py: a github_list_issues call of
// 100 items beside a bare libcurl GET of the same answer with its JSON parse (the connector adds
// one vault read and one exchange per request), and rendering 100 issue lines beside parsing
// the answer alone.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "base/curl.hpp"
#include "base/json_nlohmann.hpp"
#include "orbrand_connectors/github.hpp"
#include "orbrand_vault/vault.hpp"
#include "testing/fake_service.hpp"
#include "testing/support.hpp"

namespace {

using namespace orbrand_connectors::github;
using Json = nlohmann::ordered_json;

// Answers "ann" for any bot, which has to match the name the token is stored under in
// ListIssuesCall.
class OneBot final : public orbrand_connectors::Accounts {
 public:
  std::optional<std::string> account_for(std::string_view) const override { return "ann"; }
  std::optional<std::string> alias_for(std::string_view) const override { return std::nullopt; }
  std::optional<std::filesystem::path> folder_for(std::string_view) const override { return std::nullopt; }
};

// A braced list whose items are all pairs starting with a string becomes a JSON object. "labels"
// holds two such objects and so becomes an array.
Json hundred_issues() {
  Json items = Json::array();
  for (int i = 1; i <= 100; ++i)
    items.push_back({{"number", i},
                     {"title", "Crash on start number " + std::to_string(i)},
                     {"state", "open"},
                     {"user", {{"login", "ops-bot"}, {"id", 1}}},
                     {"labels", {{{"name", "urgent"}, {"color", "f00"}}, {{"name", "ui"}, {"color", "0f0"}}}},
                     {"comments", i % 7},
                     {"updated_at", "2024-05-01T10:00:00Z"},
                     {"body", std::string(400, 'x')}});
  return items;
}

// Serialised from the same issues the fake serves, so the parse and render figures relate to the
// answer that goes over the wire.
const std::string& answer_text() {
  static const std::string text = hundred_issues().dump();
  return text;
}

// The fake with its scenario, started once for the whole program.
struct Fake {
  // The process id keeps two runs on one machine out of each other's folder.
  std::filesystem::path folder = std::filesystem::temp_directory_path() / ("github-bench-" + std::to_string(::getpid()));
  std::unique_ptr<testing_support::FakeService> service;

  Fake() {
    std::filesystem::create_directories(folder);
    const Json scenario = Json::array({{{"method", "GET"}, {"path", "^/repos/octo/website/issues"}, {"json", hundred_issues()}}});
    std::ofstream(folder / "scenario.json") << scenario.dump();
    // Started after the scenario is on disk, since its path goes in on the command line. The
    // address is known once the service is up, so the variable is set last.
    service = std::make_unique<testing_support::FakeService>(
        "github", std::vector<std::string>{"--scenario", (folder / "scenario.json").string()});
    ::setenv("ORBRAND_GITHUB_API", service->url().c_str(), 1);
  }
  ~Fake() {
    // Stops the service before its folder is deleted; left to the member's own destructor, it
    // would stop afterwards.
    service.reset();
    std::filesystem::remove_all(folder);
  }
};

// The first call starts the service and sets ORBRAND_GITHUB_API, so it has to come before a GitHub
// object is made.
Fake& fake() {
  static Fake made;
  return made;
}

void ListIssuesCall(benchmark::State& state) {
  // Reached before the loop, so starting the fake is not timed.
  if (!fake().service->ok()) return state.SkipWithError(fake().service->error().c_str());
  auto vault = std::make_shared<orbrand_vault::Memory>();
  (void)vault->set(vault_service, "ann", "tok");
  const GitHub github(vault, std::make_shared<OneBot>());
  // A limit of 100 matches the 100 issues served, so the whole answer is asked for.
  const auto args = base::json::Value::parse(R"({"repo":"octo/website","max":100})").value();
  for (auto _ : state) {
    auto got = github.call("b1", "github_list_issues", args);
    if (!got) return state.SkipWithError(got.error().message().c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(ListIssuesCall)->Unit(benchmark::kMicrosecond);

void BareCurlGetAndParse(benchmark::State& state) {
  if (!fake().service->ok()) return state.SkipWithError(fake().service->error().c_str());
  // libcurl's global setup belongs before the first easy handle.
  base::curl::global_init();
  // One handle serves all rounds, so libcurl can reuse the connection when the server keeps it
  // open.
  std::unique_ptr<CURL, base::curl::EasyClose> easy(curl_easy_init());
  const std::string url = fake().service->url() + "/repos/octo/website/issues?state=open&sort=updated&per_page=100";
  std::string body;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, base::curl::collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    // The parse takes all of `body`, so the previous answer must be gone before the next transfer.
    body.clear();
    if (curl_easy_perform(easy.get()) != CURLE_OK) return state.SkipWithError("curl_easy_perform");
    benchmark::DoNotOptimize(Json::parse(body));
  }
}
BENCHMARK(BareCurlGetAndParse)->Unit(benchmark::kMicrosecond);

void RenderHundredIssueLines(benchmark::State& state) {
  const auto parsed = base::json::Value::parse(answer_text()).value();
  const auto& items = base::json::raw(parsed);
  // Converted ahead of the loop, so the timing covers `issue_line` and joining the text, without
  // the parsing or the conversion.
  std::vector<base::json::Value> each;
  for (const auto& item : items) each.push_back(base::json::from_raw(item));
  for (auto _ : state) {
    std::string text;
    for (const auto& item : each) {
      text += issue_line(item);
      text += '\n';
    }
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(RenderHundredIssueLines)->Unit(benchmark::kMicrosecond);

// The counterpart to RenderHundredIssueLines: parsing the whole answer, with nothing rendered.
void ParseHundredIssues(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::json::Value::parse(answer_text()));
}
BENCHMARK(ParseHundredIssues)->Unit(benchmark::kMicrosecond);

}  // namespace
