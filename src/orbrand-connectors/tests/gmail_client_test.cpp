// The Gmail client against the fake Google (tests/fakes/google.py): its token endpoint judged by
// oauthlib after a real loopback sign-in, its small Gmail API recording every request. The token
// cache runs on a clock the test moves; the vault is the memory vault behind a counting wrapper.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.hpp"
#include "base/fd.hpp"
#include "base/json_nlohmann.hpp"
#include "gmail_accounts.hpp"
#include "orbrand_connectors/gmail.hpp"
#include "testing/logged_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using orbrand_connectors::MailSearch;
using orbrand_connectors::gmail::Gmail;
using orbrand_connectors::gmail::Method;
using orbrand_connectors::oauth::OAuthClient;
using testing_support::ScopedEnv;
namespace fs = std::filesystem;
namespace gmail = orbrand_connectors::gmail;

// The fake is started with this id through `google_args` and the `OAuthClient` in `World` carries
// it too, so the sign-in and the refreshes are judged as coming from the client the fake knows.
constexpr const char* client_id = "orbrand-test.apps.googleusercontent.com";
using gmail_test::account;

// The memory vault, counting writes; a write can be made to fail.
class CountingVault final : public orbrand_vault::Vault {
 public:
  // Tests seed and read this vault directly, so `writes` counts only what the client stores
  // through the wrapper and a seed succeeds whatever `refuse_writes` says.
  orbrand_vault::Memory inner;
  // Atomic because one test calls the client, which holds this vault, from six threads at once.
  std::atomic<int> writes{0};
  std::atomic<bool> refuse_writes{false};

  base::Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
    return inner.get(service, account);
  }
  // The attempt is counted before it can be refused, so a refused write raises `writes` as well;
  // `inner` then keeps its old value.
  base::Result<void> set(std::string_view service, std::string_view account, std::string_view value) override {
    ++writes;
    if (refuse_writes) return base::fail("the keyring is locked");
    return inner.set(service, account, value);
  }
  base::Result<void> delete_(std::string_view service, std::string_view account) override {
    return inner.delete_(service, account);
  }
};

using gmail_test::FixedAccounts;

Json json(std::string_view text) { return Json::parse(text); }
// The client speaks `base::json::Value` while the recorded requests are plain nlohmann values,
// hence two parsers: `value` for arguments and answers of the client, `json` for what the fake
// saw.
base::json::Value value(std::string_view text) { return MUST(base::json::Value::parse(text)); }

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
  // The socket is bound but `listen` is never called on it, so a TCP connection to its port finds
  // no listener.
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  // `sin_port` stays zero from the initialisation above, which makes `bind` choose a free port;
  // `getsockname` then reads back which one it was.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
  // The kernel reports the port in network byte order; the caller puts it into a URL as a decimal
  // number and needs host order.
  return ntohs(address.sin_port);
}

// The mailbox the fake serves. Message m1 has one attachment for each way of fetching: inline data
// with and without padding, content reachable only by attachment id, a character outside the
// URL-safe alphabet, the same name at two depths, no content, and an id with a slash. It also has
// a thread and two earlier references for the reply tests. Message m2 has neither a From header
// nor a thread.
constexpr const char* messages = R"({
  "messages": {
    "m1": {"id": "m1", "threadId": "t1", "payload": {
      "headers": [{"name": "From", "value": "Ola <ola@example.no>"}, {"name": "Message-ID", "value": "<m1@mail.example>"},
                  {"name": "References", "value": "<r1@x> <r2@x>"}],
      "mimeType": "multipart/mixed", "parts": [
        {"mimeType": "text/plain", "filename": "", "body": {"data": "SGk"}},
        {"mimeType": "application/pdf", "filename": "padded.pdf", "body": {"data": "SA=="}},
        {"mimeType": "application/pdf", "filename": "unpadded.pdf", "body": {"data": "SA"}},
        {"mimeType": "application/pdf", "filename": "big.pdf", "body": {"attachmentId": "A-1", "size": 5}},
        {"mimeType": "application/pdf", "filename": "foreign.pdf", "body": {"data": "S+A="}},
        {"mimeType": "application/pdf", "filename": "twice.pdf", "body": {"data": "Zmlyc3Q"}},
        {"mimeType": "multipart/related", "parts": [
          {"mimeType": "application/pdf", "filename": "twice.pdf", "body": {"data": "c2Vjb25k"}}]},
        {"mimeType": "application/pdf", "filename": "empty.pdf", "body": {"size": 0}},
        {"mimeType": "application/pdf", "filename": "bad id.pdf", "body": {"attachmentId": "a/b"}}]}},
    "m2": {"id": "m2", "payload": {"headers": [{"name": "Message-ID", "value": "<m2@x>"}],
                                   "parts": [{"filename": "x.pdf", "body": {"data": "SA"}}]}}
  },
  "attachments": {"A-1": "aGVsbG8"}
})";

// One fake Google and one client for a test or a case. The order of the members matters: `home`
// must exist before `google`, whose arguments include a file written there, and `gmail` comes
// after `now`, so it is destroyed first and its clock never reads a dead counter. That clock
// captures `this`, so a World has to stay where it was built.
struct World {
  testing_support::TempHome home;
  ScopedEnv vault_env{"ORBRAND_VAULT", "memory"};
  testing_support::LoggedFake google;
  // Held by pointer because its value is the fake's address, which is known only once `google` has
  // been constructed.
  std::unique_ptr<ScopedEnv> api;
  std::shared_ptr<CountingVault> vault = std::make_shared<CountingVault>();
  std::shared_ptr<FixedAccounts> accounts = std::make_shared<FixedAccounts>();
  std::atomic<std::int64_t> now{0};  // seconds on the test's monotonic clock
  std::unique_ptr<Gmail> gmail;
  OAuthClient client;

  // `with_client` decides only what the Gmail object gets; `client` is filled in either way.
  // `api_base` moves only the Gmail API: the sign-in and token addresses stay with the fake, so a
  // test can hold a good access token and still find nobody at the API.
  explicit World(bool with_client = true, std::optional<std::string> api_base = std::nullopt)
      : google(home.path(), "google", google_args(home.path())) {
    api = std::make_unique<ScopedEnv>("ORBRAND_GMAIL_API", api_base.value_or(google.url()).c_str());
    client = OAuthClient{.client_id = client_id,
                         .client_secret = "g-secret",
                         .auth_url = google.url() + "/o/oauth2/v2/auth",
                         .token_url = google.url() + "/token",
                         .redirect_host = "127.0.0.1"};
    // `FixedAccounts` hands this folder out for every bot, and the delivery test puts its
    // attachment there, so it has to exist before a test writes into it.
    accounts->folder = home.path() / "Post";
    fs::create_directories(accounts->folder);
    // The clock reads `now` anew at each call, so assigning to `now` moves time for a client that
    // already exists; a value of 3540 is the time point 3,540 seconds after the epoch of the
    // steady clock.
    gmail = std::make_unique<Gmail>(with_client ? std::optional<OAuthClient>(client) : std::nullopt, vault, accounts,
                                    [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now)); });
  }

  // Static because it runs while `google` is still being initialised, before the World is
  // complete. The temporary stream closes at the end of its statement, so the whole file is on
  // disk before the fake is told its path.
  static std::vector<std::string> google_args(const fs::path& home) {
    std::ofstream(home / "messages.json") << messages;
    return {"--client-id", client_id, "--client-secret", "g-secret", "--messages", (home / "messages.json").string()};
  }

  // Signs in through the fake as a browser would and keeps the refresh token in the vault.
  void sign_in() {
    // `begin` yields both the address to browse and the pending half that waits for the provider's
    // redirect.
    auto begun = MUST(client.begin({"https://www.googleapis.com/auth/gmail.modify"}));
    // `finish` blocks until the redirect arrives, so it waits on its own thread while curl plays
    // the browser on this one. If curl fails, the assertion returns early and the destructor of
    // `finished` still waits for that thread, up to the 30 seconds given here.
    auto finished = std::async(std::launch::async, [&] { return begun.pending.finish(30s); });
    // `-L` matters: the sign-in is complete only when curl follows the redirect from the fake back
    // to the loopback address.
    const auto browsed = testing_support::run({"/usr/bin/curl", "-sL", "--max-time", "30", begun.url});
    ASSERT_EQ(browsed.exit_code, 0) << browsed.err;
    const auto tokens = MUST(finished.get());
    ASSERT_TRUE(tokens.refresh_token);
    // Only the refresh token is kept. The access token from the sign-in is dropped, so the first
    // Gmail call of a test has to refresh, and the token it then carries is `fake-access-2`.
    // Writing to `inner` keeps this out of the write count.
    MUST(vault->inner.set(gmail::vault_service, account, *tokens.refresh_token));
  }

  // Answers the next token request with this JSON instead of the provider's own answer.
  void next_token(const std::string& answer) { script(R"([{"path":"/token","json":)" + answer + "}]"); }
  // Takes a JSON array of answers, each naming a path and either a `json` value or a `status` with
  // a `body`. Two entries for one path answer two successive requests in their order, as the
  // labels and profile tests rely on.
  void script(const std::string& answers) {
    const auto out = testing_support::run({"/usr/bin/curl", "-s", "-X", "POST", "--data-binary", answers,
                                           google.url() + "/__fake__/script"});
    ASSERT_EQ(out.exit_code, 0) << out.err;
  }

  std::vector<Json> requests() const {
    std::vector<Json> out;
    for (const auto& line : google.requests()) out.push_back(Json::parse(line));
    return out;
  }
  // Looks at the grant type because the sign-in also posts to `/token`, with an authorization
  // code; counting by path alone would give one too many after `sign_in`.
  int refreshes() const {
    int n = 0;
    for (const auto& r : requests()) {
      if (r["path"] == "/token" && r["body"].get<std::string>().find("grant_type=refresh_token") != std::string::npos) ++n;
    }
    return n;
  }
  // Leaves out the sign-in, the token requests and the scripting posts, so that `back()` and
  // indexes refer to calls the client made to an API. Calendar paths are included for the test of
  // whole addresses.
  std::vector<Json> gmail_requests() const {
    std::vector<Json> out;
    for (const auto& r : requests()) {
      const std::string path = r["path"];
      if (path.starts_with("/gmail/") || path.starts_with("/upload/") || path.starts_with("/calendar/")) out.push_back(r);
    }
    return out;
  }
};

// Compares names exactly, capitals included, and returns the first match. A header that is absent
// gives the same empty string as one that is empty.
std::string header_of(const Json& request, std::string_view name) {
  for (const auto& pair : request["headers"]) {
    if (pair[0].get<std::string>() == name) return pair[1];
  }
  return {};
}

// oauthlib is what the fake judges token requests with, and curl is needed by `sign_in` and
// `script`. The last line has no semicolon, so the caller writes it.
#define REQUIRE_FAKE_PEERS()         \
  REQUIRE_PYTHON_MODULE("oauthlib"); \
  REQUIRE_PROGRAM("/usr/bin/curl")

// Odd threads ask as "kari" and even ones as "ola". Both bots map to the same account, so a cache
// kept by bot, or one that let threads refresh side by side, would show more than one refresh
// here.
TEST(GmailClient, ThreadsOnOneAccountShareOneRefreshAndItsToken) {
  REQUIRE_FAKE_PEERS();
  World w;
  ASSERT_TRUE(w.google.service.ok()) << w.google.service.error();
  w.sign_in();
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 6; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; `failed` is
    // shared and therefore atomic.
    threads.emplace_back([&, i] {
      if (!w.gmail->request(i % 2 ? "kari" : "ola", Method::Get, "profile")) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(w.refreshes(), 1);
  const auto used = w.gmail_requests();
  ASSERT_EQ(used.size(), 6u);
  for (const auto& r : used) EXPECT_EQ(header_of(r, "Authorization"), "Bearer fake-access-2");
  EXPECT_EQ(w.vault->writes, 0) << "the provider handed back the same refresh token";
}

TEST(GmailClient, ATokenIsUsedUntilAMinuteBeforeItsEnd) {
  REQUIRE_FAKE_PEERS();
  // The limit is `expires_in` less 60 seconds after the token was fetched. With 3600 the token
  // from second 0 still serves at 3539 and is replaced at 3540, and the new one serves at 3541.
  // With 60 or less nothing remains, so every call refreshes, yet each caller still gets the token
  // just fetched.
  const struct Case {
    int expires_in;
    std::vector<std::pair<std::int64_t, bool>> calls;  // (second, whether that call refreshes)
  } cases[] = {
      {3600, {{0, true}, {1, false}, {3539, false}, {3540, true}, {3541, false}}},
      {60, {{0, true}, {0, true}}},
      {30, {{0, true}, {0, true}}},
      {0, {{5, true}, {5, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    World w;
    MUST(w.vault->inner.set(gmail::vault_service, account, "stored-refresh"));
    int refreshes = 0;
    for (const auto& [second, refreshes_now] : c.calls) {
      w.now = second;
      // An answer is scripted only where a refresh is expected. The token's name carries the
      // number of the refresh, so for 3600 the calls must return at-1 three times and then at-2
      // twice; a stale or needlessly fetched token shows in the name as well as in the count.
      if (refreshes_now)
        w.next_token(R"({"access_token":"at-)" + std::to_string(refreshes + 1) + R"(","expires_in":)" +
                     std::to_string(c.expires_in) + "}");
      refreshes += refreshes_now;
      EXPECT_EQ(MUST(w.gmail->token(account)), "at-" + std::to_string(refreshes)) << second;
      EXPECT_EQ(w.refreshes(), refreshes) << second;
    }
  }
}

TEST(GmailClient, OnlyANewRefreshTokenIsWrittenAndBeforeTheAccessTokenIsKept) {
  REQUIRE_FAKE_PEERS();
  // `writes` is what the counting vault must have seen, and `stored` what it must hold afterwards.
  // An answer that repeats the refresh token, or leaves it out, must leave the vault alone.
  const struct Case {
    const char* name;
    const char* answer;
    int writes;
    std::string stored;
  } cases[] = {
      {"a new one", R"({"access_token":"at","refresh_token":"new-refresh"})", 1, "new-refresh"},
      {"the same one", R"({"access_token":"at","refresh_token":"stored-refresh"})", 0, "stored-refresh"},
      {"none", R"({"access_token":"at"})", 0, "stored-refresh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    MUST(w.vault->inner.set(gmail::vault_service, account, "stored-refresh"));
    w.next_token(c.answer);
    EXPECT_EQ(MUST(w.gmail->token(account)), "at");
    EXPECT_EQ(w.vault->writes, c.writes);
    EXPECT_EQ(MUST(w.vault->inner.get(gmail::vault_service, account)), std::optional<std::string>(c.stored));
  }

  // A write that fails fails the call, and nothing is cached: the next call refreshes again.
  World w;
  MUST(w.vault->inner.set(gmail::vault_service, account, "stored-refresh"));
  // The order matters when a provider replaces the refresh token: if at-1 were cached although the
  // write failed, calls would go on working while the vault still held the old token, and the loss
  // would show only later.
  w.vault->refuse_writes = true;
  w.next_token(R"({"access_token":"at-1","refresh_token":"new-refresh"})");
  EXPECT_EQ(w.gmail->token(account).error().to_string(), "the keyring is locked");
  w.vault->refuse_writes = false;
  w.next_token(R"({"access_token":"at-2","refresh_token":"new-refresh"})");
  // Getting at-2 rather than at-1 proves that the failed call left nothing in the cache.
  EXPECT_EQ(MUST(w.gmail->token(account)), "at-2");
  EXPECT_EQ(w.refreshes(), 2);
}

TEST(GmailClient, FailuresEndTheOneOperationWithTheirTexts) {
  REQUIRE_FAKE_PEERS();
  {
    SCOPED_TRACE("a 401 quotes 300 characters and drops the cached token");
    World w;
    w.sign_in();
    std::string body;
    for (int i = 0; i < 500; ++i) body += i % 2 ? "\xc3\xb8" : "a";  // 1,000 characters
    w.script(R"([{"path":"/gmail/v1/users/me/messages/x","status":401,"body":")" + body + R"("}])");
    const auto failed = w.gmail->request("kari", Method::Get, "messages/x");
    // The quote is cut by characters, not bytes. The body alternates a one-byte and a two-byte
    // character, so 300 characters are 150 + 2 × 150 = 450 bytes, and no character is split.
    EXPECT_EQ(failed.error().to_string(), "Gmail answered 401 Unauthorized: " + body.substr(0, 450));
    // Still one refresh: the 401 goes to the caller, and the same call does not fetch a new token
    // and try again.
    EXPECT_EQ(w.refreshes(), 1);
    MUST(w.gmail->request("kari", Method::Get, "profile"));
    EXPECT_EQ(w.refreshes(), 2) << "the next call refreshes";
    MUST(w.gmail->request("kari", Method::Get, "profile"));
    EXPECT_EQ(w.refreshes(), 2);
  }
  {
    SCOPED_TRACE("no item in the vault, no account, an empty answer, another status");
    World w;
    // There was no sign-in in this World yet, so the account is known but the vault has no refresh
    // token for it.
    EXPECT_EQ(w.gmail->request("kari", Method::Get, "profile").error().to_string(),
              "kari@gmail.com must be connected again");
    EXPECT_EQ(w.gmail->request("none", Method::Get, "profile").error().to_string(),
              "the bot is not connected to Gmail");
    w.sign_in();
    w.script(R"([{"path":"/gmail/v1/users/me/labels","status":200,"body":""},
                 {"path":"/gmail/v1/users/me/labels","status":429,"body":"slow down"}])");
    const auto empty = w.gmail->request("kari", Method::Get, "labels").error().to_string();
    // An empty body with status 200 is an error too: the text carries the position that the JSON
    // parser reports.
    EXPECT_NE(empty.find("line 1 column"), std::string::npos) << empty;
    EXPECT_EQ(w.gmail->request("kari", Method::Get, "labels").error().to_string(),
              "Gmail answered 429 Too Many Requests: slow down");
    // Nothing is scripted here; the fake itself answers 404 for a message it does not have, and
    // its JSON body is quoted.
    const auto missing = w.gmail->request("kari", Method::Get, "messages/nothing").error().to_string();
    EXPECT_TRUE(missing.starts_with("Gmail answered 404 Not Found: {")) << missing;
  }
  {
    SCOPED_TRACE("no OAuth client");
    World w(false);
    // A usable-looking refresh token is in place, so the only thing lacking is the OAuth client.
    MUST(w.vault->inner.set(gmail::vault_service, account, "stored-refresh"));
    for (const char* bot : {"kari", "ola"})
      EXPECT_EQ(w.gmail->request(bot, Method::Get, "profile").error().to_string(), "Google sign-in is not set up");
    // The account is looked up before the client, so a bot without an account gets the same text
    // whether or not sign-in is set up.
    EXPECT_EQ(w.gmail->request("none", Method::Get, "profile").error().to_string(),
              "the bot is not connected to Gmail");
    // `requests` holds the token traffic as well, so this shows that the client gave up before it
    // contacted anyone.
    EXPECT_TRUE(w.requests().empty());
  }
  {
    SCOPED_TRACE("nothing listening");
    World w(true, "http://127.0.0.1:" + std::to_string(closed_port()));
    // The refresh still succeeds against the fake, so the client holds an access token when the
    // connection fails; that gives the check that the token is not in the error its point.
    w.sign_in();
    const auto failed = w.gmail->request("kari", Method::Get, "profile").error().to_string();
    EXPECT_TRUE(failed.starts_with("Gmail: ")) << failed;
    EXPECT_EQ(failed.find("fake-access"), std::string::npos) << failed;
  }
  {
    SCOPED_TRACE("the refresh refused");
    World w;
    // The fake never issued this token, so it refuses the refresh. The status must reach the
    // caller, but the refresh token must not.
    MUST(w.vault->inner.set(gmail::vault_service, account, "unknown-refresh"));
    const auto failed = w.gmail->request("kari", Method::Get, "profile").error().to_string();
    EXPECT_NE(failed.find("refused the token request (400 Bad Request)"), std::string::npos) << failed;
    EXPECT_EQ(failed.find("unknown-refresh"), std::string::npos) << failed;
  }
}

TEST(GmailClient, PathsAreRelativeToTheUsersMailboxUnlessTheyAreWholeAddresses) {
  REQUIRE_FAKE_PEERS();
  World w;
  w.sign_in();
  w.script(R"([{"path":"/calendar/v3/users/me/calendarList?x=1","json":{"items":[]}}])");
  // An address that begins with the scheme and host is used as it stands, query included, and
  // still carries the account's bearer token.
  EXPECT_EQ(MUST(w.gmail->request("kari", Method::Get, w.google.url() + "/calendar/v3/users/me/calendarList?x=1")),
            value(R"({"items":[]})"));
  const auto body = value(R"({"removeLabelIds":["INBOX"],"note":"ø"})");
  w.script(R"([{"path":"/gmail/v1/users/me/messages/m1/modify","json":{"id":"m1"}}])");
  EXPECT_EQ(MUST(w.gmail->request("kari", Method::Post, "messages/m1/modify", &body)), value(R"({"id":"m1"})"));
  const auto used = w.gmail_requests();
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(used[0]["path"], "/calendar/v3/users/me/calendarList?x=1");
  EXPECT_EQ(header_of(used[0], "Authorization"), "Bearer fake-access-2");
  EXPECT_EQ(used[1]["method"], "POST");
  EXPECT_EQ(used[1]["path"], "/gmail/v1/users/me/messages/m1/modify");
  EXPECT_EQ(header_of(used[1], "Content-Type"), "application/json");
  // The body goes out compact, with its keys in the given order and ø as plain UTF-8, not as an
  // escape.
  EXPECT_EQ(used[1]["body"], R"({"removeLabelIds":["INBOX"],"note":"ø"})");
}

TEST(GmailClient, SearchPathsFormEncodeTheTermsAsUrlSearchParamsDoes) {
  World w;
  using std::chrono::year_month_day, std::chrono::year, std::chrono::month, std::chrono::day;
  // The order is labelIds, maxResults, q, pageToken. `q` is left out when there are no terms, and
  // an empty query adds none. Months and days have two digits. A bot with an alias gets a group
  // matching mail delivered to, addressed to or copied to it, which is why "kari" has a `q` with
  // an empty search. A page token that is present but empty is still sent.
  const struct Case {
    const char* name;
    const char* bot;
    MailSearch search;
    std::uint32_t max;
    std::optional<std::string> page;
    std::string want;
  } cases[] = {
      {"the example",
       "ola",
       {.query = "kvittering", .since = year_month_day(year(2025), month(1), day(31)), .only_with_attachments = true},
       20,
       std::nullopt,
       "messages?labelIds=INBOX&maxResults=20&q=kvittering+after%3A2025%2F01%2F31+has%3Aattachment"},
      {"archive alone", "ola", {.include_archive = true}, 50, std::nullopt, "messages?maxResults=50"},
      {"an alias", "kari", {}, 5, std::nullopt,
       "messages?labelIds=INBOX&maxResults=5&q=%7Bdeliveredto%3Akvittering%40firma.no+to%3Akvittering%40firma.no+"
       "cc%3Akvittering%40firma.no%7D"},
      {"an empty page token", "ola", {}, 10, "", "messages?labelIds=INBOX&maxResults=10&pageToken="},
      {"before and a page", "ola", {.query = "", .before = year_month_day(year(2024), month(12), day(1))}, 1, "p/1+",
       "messages?labelIds=INBOX&maxResults=1&q=before%3A2024%2F12%2F01&pageToken=p%2F1%2B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(w.gmail->search_path(c.bot, c.search, c.max, c.page), c.want);
  }

  // Asked for only here, so the table above is checked even where node is not installed.
  REQUIRE_PROGRAM("/usr/bin/node");
  // These characters are where form encoding and plain percent-encoding part: a space becomes `+`,
  // `~` and `'()!` are escaped, while `*-._` stay as they are.
  for (const std::string query : {"from:ola@example.no \"faktura\" ~*-._", "blåbær/æ + 100%", "a&b=c?d#e",
                                  "tab\there'(x)!"}) {
    SCOPED_TRACE(query);
    // The query is passed as an argument, not pasted into the script, so its quotes need no
    // escaping; with `-e` the first extra argument is `process.argv[1]`.
    const auto node = testing_support::run(
        {"/usr/bin/node", "-e", "process.stdout.write(new URLSearchParams({q: process.argv[1]}).toString())", query});
    ASSERT_EQ(node.exit_code, 0) << node.err;
    EXPECT_EQ(w.gmail->search_path("ola", {.query = query, .include_archive = true}, 3, std::nullopt),
              "messages?maxResults=3&" + node.out);
  }
}

TEST(GmailClient, AttachmentsAreFetchedByNameAndDecoded) {
  REQUIRE_FAKE_PEERS();
  World w;
  w.sign_in();
  // An empty `error` marks a case that must succeed. Names are matched with their capitals, the
  // first of two equal names wins over the nested one, and padding makes no difference. Ids with a
  // slash are refused, whether given by the caller or found in the message, since they become part
  // of a request path.
  const struct Case {
    const char* message;
    const char* name;
    std::string data;   // when it succeeds
    std::string error;  // else
  } cases[] = {
      {"m1", "padded.pdf", "H", ""},
      {"m1", "unpadded.pdf", "H", ""},
      {"m1", "big.pdf", "hello", ""},
      {"m1", "twice.pdf", "first", ""},
      {"m1", "foreign.pdf", "", "the attachment could not be decoded"},
      {"m1", "Padded.pdf", "", "message m1 has no attachment «Padded.pdf»"},
      {"m1", "empty.pdf", "", "the attachment «empty.pdf» has no content"},
      {"m1", "bad id.pdf", "", "«a/b» is not a Gmail id"},
      {"m1/x", "padded.pdf", "", "«m1/x» is not a Gmail id"},
      {"m2", "x.pdf", "H", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " " + c.name);
    const auto got = w.gmail->fetch_attachment("kari", c.message, c.name);
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(std::string(got->data.begin(), got->data.end()), c.data);
    // The sender comes from the From header, and a message without one gives an empty string, not
    // an error.
    EXPECT_EQ(got->from, std::string(c.message) == "m1" ? "Ola <ola@example.no>" : "");
  }
  const auto used = w.gmail_requests();
  ASSERT_FALSE(used.empty());
  EXPECT_EQ(used[0]["path"], "/gmail/v1/users/me/messages/m1?format=full");
  bool fetched_by_id = false;
  // Of the attachments fetched, only big.pdf lacks inline data, so it is the one that needs this
  // second request by attachment id.
  for (const auto& r : used) fetched_by_id = fetched_by_id || r["path"] == "/gmail/v1/users/me/messages/m1/attachments/A-1";
  EXPECT_TRUE(fetched_by_id);
}

// Reads a multipart body as Python's email package does: each part's type and content.
Json multipart_parts(const std::string& content_type, const std::string& body) {
  // The content type travels as an HTTP header, apart from the body, so it is put back in front
  // before parsing. The strict policy makes Python raise on a malformed message instead of
  // repairing it, which ends the script with a non-zero code.
  const auto out = testing_support::run(
      {"/usr/bin/python3", "-c",
       "import email, json, sys\n"
       "from email import policy\n"
       "raw = b'Content-Type: ' + sys.argv[1].encode() + b'\\r\\n\\r\\n' + sys.stdin.buffer.read()\n"
       "msg = email.message_from_bytes(raw, policy=policy.strict)\n"
       "parts = []\n"
       "for p in msg.iter_parts():\n"
       "    if p.get_content_type() == 'message/rfc822':\n"
       "        inner = p.get_payload()[0]\n"
       "        parts.append({'type': 'message/rfc822', 'subject': str(inner['Subject']),\n"
       "                      'files': [a.get_filename() for a in inner.iter_attachments()]})\n"
       "    else:\n"
       "        parts.append({'type': p.get_content_type(), 'json': json.loads(p.get_content())})\n"
       "print(json.dumps(parts))\n",
       content_type},
      body);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // After a failure the empty value differs from the list a caller expects, so the test goes on
  // and reports that too, without parsing broken output.
  return out.exit_code == 0 ? Json::parse(out.out) : Json();
}

TEST(GmailClient, DeliveryPostsRawMailOrUploadsItWithItsFiles) {
  REQUIRE_FAKE_PEERS();
  World w;
  w.sign_in();
  // The temporary stream is closed at the end of this statement, so the file is complete when
  // `prepare_attachments` looks at it.
  std::ofstream(w.accounts->folder / "faktura.pdf", std::ios::binary) << "%PDF-1.4 faktura";
  const auto with_file = orbrand_connectors::prepare_attachments(
      w.accounts->folder,
      value(R"({"to":"ola@example.no","subject":"Faktura","body":"Her.","attachments":["faktura.pdf"]})"));

  {
    SCOPED_TRACE("a draft without files");
    // The last argument chooses between a draft (true) and a send (false). An empty `in_reply_to`
    // means no reply, so the message below has `raw` and no thread.
    const auto answer = MUST(w.gmail->deliver(
        "kari", value(R"({"to":["Ola <ola@example.no>"],"subject":"Hei","body":"Takk.","in_reply_to":""})"), true));
    EXPECT_EQ(base::json::raw(answer)["id"], "draft-1");
    const auto sent = w.gmail_requests().back();
    EXPECT_EQ(sent["path"], "/gmail/v1/users/me/drafts");
    const Json body = json(sent["body"].get<std::string>());
    ASSERT_EQ(body.size(), 1u);
    ASSERT_EQ(body["message"].size(), 1u);
    const std::string raw = body["message"]["raw"];
    // `raw` must be base64 in the URL-safe alphabet with its padding kept: a length divisible by
    // four, and no `+` or `/`.
    EXPECT_EQ(raw.size() % 4, 0u);
    EXPECT_EQ(raw.find_first_of("+/"), std::string::npos);
    std::string standard = raw;
    // Maps the two URL-safe characters back, `-` to `+` and `_` to `/`, because the decoder below
    // is given the standard alphabet.
    for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    const auto message = base::base64::decode(standard);
    ASSERT_TRUE(message);
    // The sender is the account's own address even though "kari" has an alias.
    EXPECT_TRUE(message->starts_with("From: kari@gmail.com\r\nTo: Ola <ola@example.no>\r\nSubject: Hei\r\n")) << *message;
  }
  {
    SCOPED_TRACE("a send with one file");
    const auto answer = MUST(w.gmail->deliver("kari", with_file, false));
    EXPECT_EQ(base::json::raw(answer)["labelIds"], json(R"(["SENT"])"));
    const auto sent = w.gmail_requests().back();
    EXPECT_EQ(sent["path"], "/upload/gmail/v1/users/me/messages/send?uploadType=multipart");
    const std::string type = header_of(sent, "Content-Type");
    EXPECT_TRUE(type.starts_with("multipart/related; boundary=orbrand-")) << type;
    EXPECT_EQ(type.find('"'), std::string::npos);
    const auto parts = multipart_parts(type, sent["body"]);
    // The JSON part must be there even when it has nothing to say: a send that is no reply has an
    // empty object in front of the mail.
    EXPECT_EQ(parts, json(R"([{"type":"application/json","json":{}},
                              {"type":"message/rfc822","subject":"Faktura","files":["faktura.pdf"]}])"));
  }
  {
    SCOPED_TRACE("a reply with a file, as a draft");
    auto args = with_file;
    // Set on a copy whose attachments are already prepared, so `with_file` stays as it was.
    base::json::raw(args)["in_reply_to"] = "m1";
    MUST(w.gmail->deliver("kari", args, true));
    const auto used = w.gmail_requests();
    // A reply first reads the headers of the message it answers, so that lookup is the request
    // just before the upload.
    EXPECT_EQ(used[used.size() - 2]["path"],
              "/gmail/v1/users/me/messages/m1?format=metadata&metadataHeaders=Message-ID&metadataHeaders=References");
    const auto sent = used.back();
    EXPECT_EQ(sent["path"], "/upload/gmail/v1/users/me/drafts?uploadType=multipart");
    const auto parts = multipart_parts(header_of(sent, "Content-Type"), sent["body"]);
    EXPECT_EQ(parts[0]["json"], json(R"({"message":{"threadId":"t1"}})"));
    // The new References line is the old one from m1, `<r1@x> <r2@x>`, followed by m1's own
    // Message-ID.
    EXPECT_NE(sent["body"].get<std::string>().find("\r\nReferences: <r1@x> <r2@x> <m1@mail.example>\r\n"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("a reply without files, sent");
    MUST(w.gmail->deliver("kari", value(R"({"to":"ola@example.no","subject":"Re","body":"Ja.","in_reply_to":"m1"})"),
                          false));
    const Json body = json(w.gmail_requests().back()["body"].get<std::string>());
    // A sent reply has `threadId` beside `raw` at the top level, while a draft wraps them in
    // `message`.
    EXPECT_EQ(body["threadId"], "t1");
    EXPECT_EQ(std::string(body.begin().key()), "raw");
  }

  // `error` need only occur somewhere in the text, so the 404 case can leave out the quoted body.
  // In the case with a line break, the two control characters appear as two spaces in the error;
  // left in a recipient, they would begin a header line of their own.
  const struct Case {
    const char* name;
    std::string args;
    std::string error;
  } failing[] = {
      {"a reply to a bad id", R"({"to":"ola@example.no","subject":"s","body":"b","in_reply_to":" abc"})",
       "« abc» is not a Gmail id"},
      {"a reply to a message that is not there", R"({"to":"ola@example.no","subject":"s","body":"b","in_reply_to":"zz"})",
       "Gmail answered 404 Not Found: "},
      {"cc nobody", R"({"to":"ola@example.no","cc":"nobody","subject":"s","body":"b"})",
       "«nobody» is not an email address"},
      {"a recipient with a line break", R"({"to":["ola@example.no\r\nBcc: eve@evil.example"],"subject":"s","body":"b"})",
       "«ola@example.no  Bcc: eve@evil.example» is not an email address"},
      {"no to", R"({"subject":"s","body":"b"})", "missing `to`"},
      {"blank subject", R"({"to":"ola@example.no","subject":" ","body":"b"})", "missing `subject`"},
      {"no body", R"({"to":"ola@example.no","subject":"s"})", "missing `body`"},
      {"a file that is not in the folder", R"({"to":"ola@example.no","subject":"s","body":"b",
          "attachments":[{"name":"gone.pdf","size":1,"sha256":"00"}]})", "an attachment was changed"},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    // Taken before both attempts, draft and send. A reply may still look up its original, so reads
    // are allowed after this point, but a single POST would mean that something left despite the
    // error.
    const std::size_t before = w.gmail_requests().size();
    for (const bool draft : {true, false}) {
      const auto failed = w.gmail->deliver("kari", value(c.args), draft);
      ASSERT_FALSE(failed.ok());
      EXPECT_NE(failed.error().to_string().find(c.error), std::string::npos) << failed.error().to_string();
    }
    for (std::size_t i = before; i < w.gmail_requests().size(); ++i)
      EXPECT_EQ(w.gmail_requests()[i]["method"], "GET") << "nothing was sent, drafted or uploaded";
  }
  EXPECT_EQ(w.gmail->deliver("none", value(R"({"to":"a@b.no","subject":"s","body":"b"})"), false).error().to_string(),
            "the bot is not connected to Gmail");
  // An `in_reply_to` that is not a string is ignored, so this goes out as an ordinary mail.
  EXPECT_EQ(w.gmail->deliver("kari", value(R"({"to":"a@b.no","subject":"s","body":"b","in_reply_to":5})"), false)
                .ok(),
            true)
      << "a number is no reply";
}

TEST(GmailClient, TheProfileNamesTheSignedInAccount) {
  REQUIRE_FAKE_PEERS();
  // `profile_address` is given nothing but an access token; its request reaches this fake because
  // the World has set the API address in the environment, so the World must be built first.
  World w;
  EXPECT_EQ(MUST(gmail::profile_address("some-access")), "kari@gmail.com");
  const auto asked = w.gmail_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["path"], "/gmail/v1/users/me/profile");
  EXPECT_EQ(header_of(asked[0], "Authorization"), "Bearer some-access");
  // The two scripted answers fail at different stages: the first is valid JSON whose address is
  // not a string, the second cannot be parsed at all and gives the parser's error behind the
  // `Gmail: ` prefix.
  w.script(R"([{"path":"/gmail/v1/users/me/profile","json":{"emailAddress":7}},
               {"path":"/gmail/v1/users/me/profile","status":200,"body":"not json"}])");
  EXPECT_EQ(gmail::profile_address("some-access").error().to_string(), "Gmail did not say which address it is");
  const auto garbled = gmail::profile_address("some-access").error().to_string();
  EXPECT_TRUE(garbled.starts_with("Gmail: ")) << garbled;
  // Both scripted answers are used up, so the fake itself judges the empty token and refuses it.
  // The wording differs from that of `request`, which quotes the body.
  EXPECT_EQ(gmail::profile_address("").error().to_string(), "Gmail: HTTP status 401 Unauthorized for the profile");
}

}  // namespace
