// The Vendra connector on loopback against tests/fakes/vendra_api.py: `Vendra::all` of 300 issues
// (three pages of 100) beside three bare libcurl GETs of the same pages with their JSON parse (the
// connector adds one vault read and one exchange per page), and sorting and rendering the 300
// issues of vendra_my_issues beside parsing their JSON alone.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "base/curl.hpp"
#include "base/json_nlohmann.hpp"
#include "orbrand_connectors/vendra.hpp"
#include "orbrand_vault/vault.hpp"
#include "testing/fake_service.hpp"

namespace {

using namespace orbrand_connectors::vendra;
using Json = nlohmann::ordered_json;

// Gives every bot the account "kari", the name under which connector() stores its secret. The two
// must stay the same.
class OneBot final : public orbrand_connectors::Accounts {
 public:
  std::optional<std::string> account_for(std::string_view) const override { return "kari"; }
  std::optional<std::string> alias_for(std::string_view) const override { return std::nullopt; }
  std::optional<std::filesystem::path> folder_for(std::string_view) const override { return std::nullopt; }
};

// One fake for the whole run, started on first use. It is asked for 700 issues, more than the 300
// that the benchmarks read.
testing_support::FakeService& fake() {
  static testing_support::FakeService made("vendra_api", {"--issues", "700"});
  return made;
}

// Handed to the connector as a function, so the date it gets is the same on every run and the
// output does not shift with the calendar.
std::chrono::year_month_day may_14() { return {std::chrono::year(2026), std::chrono::month(5), std::chrono::day(14)}; }

// The constructor is given no address: the fake's URL goes in only through the stored secret. The
// vault lives in memory, so its reads touch no disk.
std::shared_ptr<Vendra> connector() {
  auto vault = std::make_shared<orbrand_vault::Memory>();
  (void)vault->set(vault_service, "kari", secret(fake().url(), "vat_benchToken0123456789"));
  return std::make_shared<Vendra>(vault, std::make_shared<OneBot>(), may_14);
}

void AllThreePages(benchmark::State& state) {
  // SkipWithError returns nothing, so `return` can report the failure and leave the benchmark in
  // one statement.
  if (!fake().ok()) return state.SkipWithError(fake().error().c_str());
  const auto vendra = connector();
  for (auto _ : state) {
    auto got = vendra->all("b1", "issues?assignee=user:7", 300);
    // A short answer would mean fewer pages and a time that cannot be set beside the bare one, so
    // the count is checked on every turn.
    if (!got || got->size() != 300) return state.SkipWithError("not 300 issues");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(AllThreePages)->Unit(benchmark::kMicrosecond);

void BareThreeGetsAndParse(benchmark::State& state) {
  if (!fake().ok()) return state.SkipWithError(fake().error().c_str());
  // libcurl's global set-up has to be done before the first handle is made.
  base::curl::global_init();
  // One handle serves all requests. Its options stay set between them and libcurl can keep the
  // connection open, so only the URL changes from page to page.
  std::unique_ptr<CURL, base::curl::EasyClose> easy(curl_easy_init());
  std::string body;
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, base::curl::collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    for (int page = 1; page <= 3; ++page) {
      const std::string url =
          fake().url() + "/api/v1/issues?assignee=user:7&per_page=100&page=" + std::to_string(page);
      curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
      // The write callback is given the same string for every page, so the previous page must go
      // before the next one arrives.
      body.clear();
      if (curl_easy_perform(easy.get()) != CURLE_OK) return state.SkipWithError("curl_easy_perform");
      // The parse sits inside the timed loop because the connector's figure includes reading the
      // JSON too.
      benchmark::DoNotOptimize(Json::parse(body));
    }
  }
}
BENCHMARK(BareThreeGetsAndParse)->Unit(benchmark::kMicrosecond);

// 300 issues as the service lists them, in one JSON text.
const std::string& issues_text() {
  static const std::string text = [] {
    Json items = Json::array();
    for (int i = 1; i <= 300; ++i) {
      // The remainders mix the values that sorting and rendering meet. Issue 10 is in progress,
      // low, with 90 minutes spent and an estimate of 0; issue 36 is done and urgent, with 30
      // spent of 60.
      Json item = {{"id", "ACM-" + std::to_string(i)},
                   {"status", i % 9 == 0 ? "done" : "in_progress"},
                   {"priority", i % 3 == 0 ? "urgent" : "low"},
                   {"title", "Fix the login page for case " + std::to_string(i)},
                   {"project", {{"name", "Website"}}},
                   {"spent_minutes", i % 7 * 30},
                   {"estimate_minutes", i % 5 * 60}};
      // Every fourth issue has no due date, 75 in all. The month stays within 1 to 9 and the day
      // within 10 to 19, so the text is always a valid date: issue 10 is due 2026-02-10. The dates
      // fall on both sides of the fixed 14 May.
      if (i % 4 != 0) item["due_date"] = "2026-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10);
      items.push_back(std::move(item));
    }
    return items.dump();
  }();
  return text;
}

void MyIssuesSortAndRender(benchmark::State& state) {
  const auto vendra = connector();
  const auto me = base::json::Value::parse(R"({"user":{"id":7,"name":"Kari"},"workspace":{"name":"Acme"}})").value();
  // Parsing and splitting the array into single values happen before the loop, so only the sorting
  // and rendering are timed.
  const auto parsed = base::json::Value::parse(issues_text()).value();
  std::vector<base::json::Value> issues;
  for (const auto& item : base::json::raw(parsed)) issues.push_back(base::json::from_raw(item));
  for (auto _ : state) benchmark::DoNotOptimize(vendra->my_issues_text(me, issues, true));
}
BENCHMARK(MyIssuesSortAndRender)->Unit(benchmark::kMicrosecond);

void ParseThreeHundredIssues(benchmark::State& state) {
  // Parses the same text as the benchmark above, so the two times can be set side by side.
  for (auto _ : state) benchmark::DoNotOptimize(base::json::Value::parse(issues_text()));
}
BENCHMARK(ParseThreeHundredIssues)->Unit(benchmark::kMicrosecond);

}  // namespace
