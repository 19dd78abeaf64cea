/*
 * Sets up what an Outlook test needs before its first call and gives it ways to look back at what
 * happened. Building a World writes the mailbox as JSON into a temporary home, starts the fake on
 * that file, points the Graph address at it and then builds the Outlook client over the shared
 * vault and accounts. A test that needs a token calls sign_in first, which leaves a refresh token
 * where the client can look it up. After that it may queue answers, move the clock, call the
 * client and count requests from the fake's log. The log is parsed afresh on each query, so the
 * counts cover the World's whole life and tests compare before and after.
 */
#pragma once
// The world of the Outlook tests: the fake Microsoft (tests/fakes/microsoft.py) with a small
// mailbox and every request logged, a Graph client on a clock the test moves, a memory vault
// behind a counting wrapper, and accounts for three bots ("kari" with an alias, "ola" without,
// "none" without an account).

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json_nlohmann.hpp"
#include "orbrand_connectors/outgoing.hpp"
#include "orbrand_connectors/outlook.hpp"
#include "testing/logged_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace outlook_world {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using orbrand_connectors::MailSearch;
using orbrand_connectors::Outcome;
using orbrand_connectors::oauth::OAuthClient;
using orbrand_connectors::outlook::Method;
using orbrand_connectors::outlook::Outlook;
using testing_support::ScopedEnv;
namespace fs = std::filesystem;
namespace outlook = orbrand_connectors::outlook;

// Given both to the fake on its command line and to the OAuthClient, so the two sides agree on it.
constexpr const char* client_id = "00000000-0000-0000-0000-0000000000aa";
constexpr const char* account = "kari@firma.no";
constexpr const char* alias = "faktura@firma.no";

// "kari" and "ola" share the account, "kari" with an alias; "none" has no account.
class FixedAccounts final : public orbrand_connectors::Accounts {
 public:
  // World sets this to a directory it creates under the temporary home. folder_for returns it for
  // every bot, even "none", so a missing account and a missing folder are separate cases.
  fs::path folder;
  std::optional<std::string> account_for(std::string_view bot) const override {
    if (bot == "kari" || bot == "ola") return std::string(account);
    return std::nullopt;
  }
  std::optional<std::string> alias_for(std::string_view bot) const override {
    if (bot == "kari") return std::string(alias);
    return std::nullopt;
  }
  std::optional<fs::path> folder_for(std::string_view) const override { return folder; }
};

// Counts calls before passing them on, so a call that fails in the inner vault is counted too.
// Deletes are passed on uncounted. The counters are atomic so that calls from several threads are
// not lost, and inner is public so that a test can plant a secret without moving the counts.
class CountingVault final : public orbrand_vault::Vault {
 public:
  orbrand_vault::Memory inner;
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  base::Result<std::optional<std::string>> get(std::string_view service, std::string_view name) override {
    ++reads;
    return inner.get(service, name);
  }
  base::Result<void> set(std::string_view service, std::string_view name, std::string_view value) override {
    ++writes;
    return inner.set(service, name, value);
  }
  base::Result<void> delete_(std::string_view service, std::string_view name) override {
    return inner.delete_(service, name);
  }
};

inline base::json::Value value(std::string_view text) { return MUST(base::json::Value::parse(text)); }

// Leaves the name key out altogether when the name is empty, which gives the reader a sender with
// an address only.
inline Json recipient(const std::string& address, const std::string& name = "") {
  Json email = {{"address", address}};
  if (!name.empty()) email["name"] = name;
  return {{"emailAddress", email}};
}

// Fifty messages, the 2nd and 40th to the alias; m1 with two attachments (one an item).
inline std::string graph_store() {
  Json messages = Json::array();
  for (int i = 1; i <= 50; ++i) {
    const std::string id = "m" + std::to_string(i);
    Json m = {{"id", id},
              {"subject", "Subject " + std::to_string(i)},
              {"from", recipient("ola@example.no", i == 1 ? "Ola" : "")},
              {"receivedDateTime", "2026-12-01T10:00:00Z"},
              {"bodyPreview", "line one\r\nline two"},
              {"toRecipients", Json::array({recipient(i == 2 || i == 40 ? alias : account)})},
              {"ccRecipients", Json::array()},
              {"hasAttachments", i == 1}};
    messages.push_back(std::move(m));
  }
  // Index 0 is m1 and index 1 is m2. Only these two get a body, one HTML and one plain text with
  // blanks around it; the other 48 messages have no body key at all.
  messages[0]["body"] = {{"contentType", "html"}, {"content", "<p>Hei <b>Kari</b></p><p>Faktura</p>"}};
  // The first id holds a slash and equals signs, which must be escaped to fit in one URL path
  // segment. The second entry has no contentBytes, and the third has base64 without its padding (7
  // characters, not a multiple of 4).
  messages[0]["attachments"] = Json::array(
      {{{"id", "a/1=="}, {"name", "faktura.txt"}, {"contentBytes", "aGVsbG8gd29ybGQ="}},
       {{"id", "a2"}, {"name", "item.eml"}},
       {{"id", "a3"}, {"name", "link.txt"}, {"contentBytes", "aGVsbG8"}}});
  messages[1]["body"] = {{"contentType", "text"}, {"content", "  mentions faktura.pdf  \n"}};
  messages[1]["hasAttachments"] = false;
  // Three shapes of chat: one with a topic, one with an empty topic and members of whom the middle
  // one has no displayName, and one with neither topic nor members and a number where chatType
  // should be text.
  Json chats = Json::array(
      {{{"id", "19:a@thread.v2"}, {"topic", "Styret"}, {"chatType", "group"}, {"lastUpdatedDateTime", "2026-12-02"}},
       {{"id", "19:b@thread.v2"},
        {"topic", ""},
        {"members", Json::array({{{"displayName", "Ola"}}, {{"id", "x"}}, {{"displayName", "Per"}}})},
        {"chatType", "oneOnOne"}},
       {{"id", "19:c@thread.v2"}, {"chatType", 7}}});
  // Keyed by chat id. The first chat runs from t3 down to t1 with a system event in between, a
  // sender that is an application, a message without messageType and a contentType in capitals.
  // The second chat holds nothing but a system event, and the third has no entry.
  Json chat_messages = {
      {"19:a@thread.v2",
       Json::array({{{"messageType", "message"},
                     {"createdDateTime", "t3"},
                     {"from", {{"user", {{"displayName", "Per"}}}}},
                     {"body", {{"contentType", "html"}, {"content", "<p>ny</p>"}}}},
                    {{"messageType", "systemEventMessage"}, {"createdDateTime", "t2"}},
                    {{"createdDateTime", "t1"},
                     {"from", {{"application", {{"displayName", "Bot"}}}}},
                     {"body", {{"contentType", "HTML"}, {"content", " <b>gammel</b> "}}}}})},
      {"19:b@thread.v2", Json::array({{{"messageType", "systemEventMessage"}}})}};
  return Json{{"messages", messages}, {"chats", chats}, {"chat_messages", chat_messages}}.dump();
}

// Member order matters: home comes before the fake that is started in it, and graph comes last so
// that it is destroyed first, while the clock its lambda reads through this still exists.
struct World {
  testing_support::TempHome home;
  ScopedEnv vault_env{"ORBRAND_VAULT", "memory"};
  testing_support::LoggedFake microsoft;
  std::unique_ptr<ScopedEnv> api;
  std::shared_ptr<CountingVault> vault = std::make_shared<CountingVault>();
  std::shared_ptr<FixedAccounts> accounts = std::make_shared<FixedAccounts>();
  // Starts at 0 and moves only when a test changes it: adding 3600 makes the client see an hour
  // pass at once.
  std::atomic<std::int64_t> now{0};  // seconds on the test's monotonic clock
  OAuthClient client;
  std::unique_ptr<Outlook> graph;

  explicit World(bool with_client = true, std::optional<std::string> api_base = std::nullopt,
                 std::vector<std::string> extra = {})
      : microsoft(home.path(), "microsoft", fake_args(home.path(), std::move(extra))) {
    // Set in the body because the fake's URL is known only once it runs. An api_base replaces the
    // Graph address alone; the sign-in and token addresses below still lead to the fake.
    api = std::make_unique<ScopedEnv>("ORBRAND_GRAPH_API", api_base.value_or(microsoft.url()).c_str());
    client = OAuthClient{.client_id = client_id,
                         .client_secret = std::nullopt,
                         .auth_url = microsoft.url() + "/common/oauth2/v2.0/authorize",
                         .token_url = microsoft.url() + "/common/oauth2/v2.0/token",
                         .redirect_host = "localhost"};
    accounts->folder = home.path() / "Post";
    fs::create_directories(accounts->folder);
    // Without a client, Outlook gets nullopt, yet the client member is filled in all the same, so
    // sign_in still works in such a World.
    graph = std::make_unique<Outlook>(with_client ? std::optional<OAuthClient>(client) : std::nullopt, vault, accounts,
                                      [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now)); });
  }

  static std::vector<std::string> fake_args(const fs::path& home, std::vector<std::string> extra) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // fake is started with its path. The function is static because it runs while the members are
    // still being initialised.
    std::ofstream(home / "graph.json") << graph_store();
    std::vector<std::string> out = {"--client-id", client_id, "--graph", (home / "graph.json").string()};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  // Signs in through the fake as a browser would and keeps the refresh token in the vault.
  std::string sign_in(std::string_view service = outlook::vault_service) {
    auto begun = MUST(client.begin({"Mail.ReadWrite", "offline_access"}));
    // Waits on a thread of its own, since the redirect it needs arrives only when curl below
    // follows the sign-in page back to localhost.
    auto finished = std::async(std::launch::async, [&] { return begun.pending.finish(30s); });
    const auto browsed = testing_support::run({"/usr/bin/curl", "-sL", "--max-time", "30", begun.url});
    EXPECT_EQ(browsed.exit_code, 0) << browsed.err;
    const auto tokens = MUST(finished.get());
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    // Without a refresh token the test fails here and an empty string is stored.
    EXPECT_TRUE(tokens.refresh_token);
    // Writes to inner directly, so signing in does not count as a vault write.
    MUST(vault->inner.set(service, account, tokens.refresh_token.value_or("")));
    return tokens.access_token;
  }

  void script(const std::string& answers) {
    const auto out = testing_support::run({"/usr/bin/curl", "-s", "-X", "POST", "--data-binary", answers,
                                           microsoft.url() + "/__fake__/script"});
    ASSERT_EQ(out.exit_code, 0) << out.err;
  }
  // Answers the next token request with this JSON instead of the provider's own answer.
  void next_token(const std::string& answer) {
    // The answer is pasted in unquoted and must itself be a JSON value.
    script(R"([{"path":"/common/oauth2/v2.0/token","json":)" + answer + "}]");
  }

  std::vector<Json> requests() const {
    std::vector<Json> out;
    for (const auto& line : microsoft.requests()) out.push_back(Json::parse(line));
    return out;
  }
  int refreshes() const {
    int n = 0;
    for (const auto& r : requests()) {
      // The token path also serves the code exchange of sign_in, so the grant type in the body is
      // what tells a refresh apart.
      if (r["path"].get<std::string>().ends_with("/token") &&
          r["body"].get<std::string>().find("grant_type=refresh_token") != std::string::npos)
        ++n;
    }
    return n;
  }
  std::vector<Json> graph_requests() const {
    std::vector<Json> out;
    for (const auto& r : requests()) {
      // Token requests go to paths with /v2.0/ and so fall outside this filter.
      if (r["path"].get<std::string>().find("/v1.0/") != std::string::npos) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> graph_lines() const {
    std::vector<std::string> out;
    for (const auto& r : graph_requests()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
};

// Compares names exactly, case included, and returns the first match. An absent header and an
// empty one both give an empty string.
inline std::string header_of(const Json& request, std::string_view name) {
  for (const auto& pair : request["headers"]) {
    if (pair[0].get<std::string>() == name) return pair[1];
  }
  return {};
}

// Outside text gets its source and a bar in front, so one comparison checks both where the text
// came from and what it says.
inline std::string text_of(const Outcome& outcome) {
  if (const auto* outside = std::get_if<Outcome::Outside>(&outcome)) return outside->source + "|" + outside->text;
  if (const auto* text = std::get_if<Outcome::Text>(&outcome)) return text->text;
  return "(picture)";
}

// The curl path is the one sign_in and script run.
#define REQUIRE_FAKE_PEERS()         \
  REQUIRE_PYTHON_MODULE("oauthlib"); \
  REQUIRE_PROGRAM("/usr/bin/curl")

}  // namespace outlook_world
