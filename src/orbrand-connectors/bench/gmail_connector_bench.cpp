// The Gmail connector's listings against the fake Google with 50 ms added to every answer: the
// inbox listing of 50 messages (one list request and one per message) beside one request alone,
// and a search that gathers 150 hits over two pages.

#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "orbrand_connectors/gmail.hpp"
#include "../tests/gmail_accounts.hpp"
#include "testing/fake_service.hpp"
#include "testing/support.hpp"

namespace {

namespace gmail = orbrand_connectors::gmail;
using Json = nlohmann::ordered_json;

using gmail_test::FixedAccounts;  // "ola" is on the account without an alias

// The fake with 200 inbox messages, every Gmail answer 50 ms late, and a connector signed in.
struct SlowGoogle {
  // Members are destroyed in reverse order: the connector first, then the environment variable
  // that points it at the fake, then the fake, and last the folder with the fake's files. Keep
  // this order, as each one depends on those above it.
  testing_support::TempHome home;
  std::unique_ptr<testing_support::FakeService> google;
  std::unique_ptr<testing_support::ScopedEnv> api;
  std::unique_ptr<gmail::Gmail> connector;

  SlowGoogle() {
    std::ofstream(home.path() / "token.json")
        << R"([{"method":"POST","path":"^/token$","json":{"access_token":"bench-token","expires_in":3600}}])";
    Json messages = Json::object();
    for (int i = 0; i < 200; ++i) {
      const std::string id = "m" + std::to_string(i);
      // Message i is i milliseconds older than m0, so the order by date is unambiguous: m0 has
      // 1700000000000 and m199 has 1699999999801.
      messages[id] = {{"id", id},
                      {"labelIds", {"INBOX"}},
                      {"internalDate", std::to_string(1'700'000'000'000LL - i)},
                      {"snippet", "Takk for handelen"},
                      {"payload",
                       {{"headers", {{{"name", "From"}, {"value", "butikk@x.no"}}, {{"name", "Subject"}, {"value", "Kvittering"}}}},
                        {"parts", {{{"filename", "kvittering.pdf"}, {"body", {{"data", "SGk"}}}}}}}}};
    }
    // Written and closed within this statement, so the whole mailbox is on disk before the fake is
    // started with its path.
    std::ofstream(home.path() / "mailbox.json") << Json{{"messages", messages}}.dump();
    google = std::make_unique<testing_support::FakeService>(
        "google", std::vector<std::string>{"--scenario", (home.path() / "token.json").string(), "--messages",
                                           (home.path() / "mailbox.json").string(), "--delay", "0.05"});
    // Leaves connector null, which is the sign each benchmark checks before it reads the reason
    // from google; google itself is set by then.
    if (!google->ok()) return;
    api = std::make_unique<testing_support::ScopedEnv>("ORBRAND_GMAIL_API", google->url().c_str());
    auto vault = std::make_shared<orbrand_vault::Memory>();
    (void)vault->set(gmail::vault_service, "kari@gmail.com", "refresh");
    connector = std::make_unique<gmail::Gmail>(
        orbrand_connectors::oauth::OAuthClient{
            .client_id = "bench", .token_url = google->url() + "/token", .redirect_host = "127.0.0.1"},
        vault, std::make_shared<FixedAccounts>());
    (void)connector->request("ola", gmail::Method::Get, "profile");  // the token, once
  }
};

void BM_GmailOneRequest(benchmark::State& state) {
  SlowGoogle fake;
  // A constructor cannot return an error, so a null connector stands for a fake that did not
  // start.
  if (!fake.connector) return state.SkipWithError(fake.google->error().c_str());
  for (auto _ : state) {
    auto answer = fake.connector->request("ola", gmail::Method::Get, "messages/m0");
    if (!answer) return state.SkipWithError(answer.error().to_string().c_str());
  }
}
// Real time is reported because the round is mostly waiting; processor time would leave the 50 ms
// out.
BENCHMARK(BM_GmailOneRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GmailListInbox50(benchmark::State& state) {
  SlowGoogle fake;
  if (!fake.connector) return state.SkipWithError(fake.google->error().c_str());
  // Parsed once outside the loop, so only the call is timed.
  const auto args = base::json::Value::parse(R"({"max":50})").value();
  for (auto _ : state) {
    // The message requests need the ids from the list, so two waits, 100 ms, are the least
    // possible. One after another, the 51 requests would take 51 × 50 = 2550 ms; a figure well
    // below that shows the requests overlapping.
    auto listed = fake.connector->call("ola", "gmail_list_inbox", args);
    if (!listed) return state.SkipWithError(listed.error().to_string().c_str());
    benchmark::DoNotOptimize(listed);
  }
}
BENCHMARK(BM_GmailListInbox50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GmailFindMail150(benchmark::State& state) {
  SlowGoogle fake;
  if (!fake.connector) return state.SkipWithError(fake.google->error().c_str());
  for (auto _ : state) {
    // The limit of 150 is below the 200 messages in the mailbox, so the search ends on its limit
    // and not for want of mail.
    auto hits = fake.connector->find_mail("ola", orbrand_connectors::MailSearch{}, 150);
    // The order matters: first that the call succeeded, then that it holds a list, and only then
    // the list's size.
    if (!hits || !*hits || (*hits)->size() != 150) return state.SkipWithError("the search failed");
  }
}
BENCHMARK(BM_GmailFindMail150)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
