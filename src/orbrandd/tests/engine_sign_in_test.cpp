// Connecting Gmail, Outlook and Teams through the loopback sign-in, end to end: the engine (and
// once the orbrandd program with its command line) hands out the provider's address, a browser
// (curl -sL) follows it to the fake provider, which signs in at once and redirects to the
// loopback port, and the code exchange that oauthlib accepts ends in the vault and the store.
// The Gmail profile look-up asks the fake's Gmail API; the Outlook one belongs to its mail client
// and a double names the account where one is needed.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "child.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/store.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/engine_adapter.hpp"
#include "orbrandd/engine_operations.hpp"
#include "orbrandd/runtime.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/logged_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using orbrand_connectors::oauth::OAuthClient;
using orbrandd::ConnectServices;
using orbrandd::Engine;
using testing_support::ScopedEnv;
namespace fs = std::filesystem;

// Each id is given both to the fake's command line and to the client under test, so the two sides
// agree on who is asking.
constexpr const char* google_id = "orbrand-test.apps.googleusercontent.com";
constexpr const char* microsoft_id = "00000000-0000-0000-0000-0000000000aa";

// A fake provider logging every request it answers.
struct Provider : testing_support::LoggedFake {
  using LoggedFake::LoggedFake;
  // The log holds one JSON object on each line. It is read anew on each call, so a call made too
  // early misses requests still to come.
  std::vector<Json> parsed() const {
    std::vector<Json> out;
    for (const auto& line : LoggedFake::requests()) out.push_back(Json::parse(line));
    return out;
  }
  // The token requests and what they were answered.
  std::vector<int> token_statuses() const {
    std::vector<int> out;
    for (const auto& r : parsed())
      if (r["method"] == "POST") out.push_back(r["status"]);
    return out;
  }
};

// The real sign-ins with the profile look-ups answered here, as the mail clients will.
class ProfileServices final : public ConnectServices {
 public:
  using ConnectServices::ConnectServices;
  // Guards the list of tokens while look-ups run on the engine's threads. The test reads the list
  // without it, after the attempts have gone idle.
  std::mutex mutex;
  std::vector<std::string> asked;  // the access tokens the look-ups were given
  base::Result<std::string> gmail_profile_address(const std::string& access) override {
    std::lock_guard lock(mutex);
    asked.push_back(access);
    return std::string("kari@gmail.com");
  }
  // Teams uses this look-up too, which is why its account in the table below is the same work
  // address.
  base::Result<std::string> outlook_profile_address(const std::string& access) override {
    std::lock_guard lock(mutex);
    asked.push_back(access);
    return std::string("kari@work.no");
  }
};

// Starting is a separate step because the fake provider needs the home folder first, and the
// services need the address of that fake.
struct World {
  testing_support::TempHome home;
  ScopedEnv vault_env{"ORBRAND_VAULT", "memory"};
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  std::string bot;
  std::shared_ptr<Engine> engine;

  void start(std::shared_ptr<ConnectServices> services) {
    orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
    auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
    // The bot is made while the test still owns the store. After the move into the engine the
    // store is reached only through with_store.
    bot = MUST(store.create_bot({.name = "Post"})).id;
    orbrandd::StartOptions options;
    // Null is allowed here and makes the engine build its own services.
    options.services = std::move(services);
    auto start = Engine::start(home.path(), std::move(store), std::move(options));
    engine = MUST(runtime.block_on(std::move(start)));
  }
  ~World() {
    // A failed assertion can end a test before start was called, so the engine may be null.
    // Otherwise it is shut down before it is let go, and the runtime is left last.
    if (engine) engine->shutdown();
    engine.reset();
    runtime.leave();
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& item :
         MUST(engine->with_store([&](orbrand_store::Store& s) { return s.items(bot, std::nullopt, 100); })))
      if (const auto* n = std::get_if<tavik_core::model::Notice>(&item.content)) out.push_back(n->text);
    return out;
  }
  // Keyed by connector, which gives the tests an order they can rely on. A failed sign-in must
  // leave this empty.
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    for (auto& c : MUST(engine->connections(bot))) out[c.connector] = c.account;
    return out;
  }
};

// What a browser does with the address: follows it through the provider to the loopback page.
std::string browse(const std::string& url) {
  // -L follows the redirects from the provider to the loopback port, and the time limit keeps a
  // port that never answers from hanging the test. The page returned is the last one of the chain.
  const auto out = testing_support::run({"/usr/bin/curl", "-sL", "--max-time", "30", url});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.out;
}

// A macro, so that the checks expand in the body of the test that uses it. The last one has no
// semicolon, as the caller writes it.
#define REQUIRE_SIGN_IN_PEERS()          \
  REQUIRE_PYTHON_MODULE("oauthlib");     \
  REQUIRE_PROGRAM("/usr/bin/curl");      \
  REQUIRE_PROGRAM("/usr/bin/sqlite3")

TEST(SignIn, GmailOutlookAndTeamsEndWithTheProvidersRefreshTokenInTheVault) {
  REQUIRE_SIGN_IN_PEERS();
  // Outlook and Teams share one provider and one account but have separate vault services, so
  // connecting one does not overwrite the other's refresh token.
  const struct Case {
    const char* connector;
    const char* fake;
    const char* vault_service;
    const char* address;
    const char* label;
  } cases[] = {
      {"gmail", "google", "no.orbrand.google", "kari@gmail.com", "Gmail"},
      {"outlook", "microsoft", "no.orbrand.microsoft", "kari@work.no", "Outlook"},
      {"teams", "microsoft", "no.orbrand.teams", "kari@work.no", "Teams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connector);
    World w;
    Provider google(w.home.path(), "google", {"--client-id", google_id, "--client-secret", "g-secret"});
    Provider microsoft(w.home.path(), "microsoft", {"--client-id", microsoft_id, "--tenant", "contoso"});
    ASSERT_TRUE(google.service.ok() && microsoft.service.ok()) << google.service.error() << microsoft.service.error();
    std::shared_ptr<ProfileServices> services;
    {
      // These variables last only to the end of this block. The clients are built inside it and
      // must have taken their settings by then, since the engine starts after the variables are
      // gone.
      ScopedEnv id("ORBRAND_GOOGLE_CLIENT_ID", google_id), secret("ORBRAND_GOOGLE_CLIENT_SECRET", "g-secret"),
          auth("ORBRAND_GOOGLE_AUTH_URL", (google.service.url() + "/o/oauth2/v2/auth").c_str()),
          token("ORBRAND_GOOGLE_TOKEN_URL", (google.service.url() + "/token").c_str()),
          ms_id("ORBRAND_MICROSOFT_CLIENT_ID", microsoft_id), tenant("ORBRAND_MICROSOFT_TENANT", "contoso"),
          login("ORBRAND_MICROSOFT_LOGIN", microsoft.service.url().c_str());
      services = std::make_shared<ProfileServices>(OAuthClient::google(w.home.path()),
                                                   OAuthClient::microsoft(w.home.path()));
    }
    w.start(services);

    const std::string url = MUST(w.engine->connect(w.bot, c.connector));
    // Turned into a string first, as comparing two char pointers would compare addresses and not
    // text.
    const Provider& used = std::string(c.fake) == "google" ? google : microsoft;
    EXPECT_TRUE(url.starts_with(used.service.url() + "/")) << url;
    EXPECT_NE(browse(url).find("Orbrand is connected."), std::string::npos);
    // The browser has its page, but the exchange and the writes may still be running. Everything
    // below reads their results, so the attempts must be done first.
    ASSERT_TRUE(w.engine->attempts().wait_idle(60s));

    EXPECT_EQ(used.token_statuses(), std::vector<int>{200});
    // The access token is used for one look-up, which gives the account name. The refresh token is
    // what goes into the vault, under the service and that address.
    EXPECT_EQ(services->asked, std::vector<std::string>{"fake-access-1"});
    EXPECT_EQ(MUST(w.engine->vault()->get(c.vault_service, c.address)), std::optional<std::string>("fake-refresh-1"));
    EXPECT_EQ(w.rows(), (std::map<std::string, std::string>{{c.connector, c.address}}));
    EXPECT_EQ(w.notices(), std::vector<std::string>{std::string("✓ Connected to ") + c.label + " as " + c.address});
  }
}

// Without a stand-in, the daemon's own services sign in with the client file in its home folder
// and ask Gmail's profile which account the new access token belongs to.
TEST(SignIn, TheDaemonsOwnServicesUseTheClientFileInTheHomeFolderAndAskGmailsProfile) {
  REQUIRE_SIGN_IN_PEERS();
  const struct Case {
    const char* name;
    // Replaces only the profile's answer. The sign-in itself succeeds in all three rows, so a
    // failure can come only from the step after it.
    const char* profile;  // a scenario route for the profile; none: the fake's own answer
    std::vector<std::string> notices;
    std::map<std::string, std::string> rows;
  } cases[] = {
      {"the fake's profile", nullptr, {"✓ Connected to Gmail as kari@gmail.com"}, {{"gmail", "kari@gmail.com"}}},
      {"a profile without an address", R"([{"path":"/profile$","json":{"messagesTotal":3}}])",
       {"The Gmail connection failed: Gmail did not say which address it is"}, {}},
      {"a refused profile", R"([{"path":"/profile$","status":403,"json":{}}])",
       {"The Gmail connection failed: Gmail: HTTP status 403 Forbidden for the profile"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    std::vector<std::string> args = {"--client-id", "file-client", "--client-secret", "file-secret"};
    if (c.profile) {
      // Written before the fake starts, as its path is given on the command line.
      std::ofstream(w.home.path() / "profile.json") << c.profile;
      args.insert(args.end(), {"--scenario", (w.home.path() / "profile.json").string()});
    }
    Provider google(w.home.path(), "google", args);
    ASSERT_TRUE(google.service.ok()) << google.service.error();
    // The client variables are given no value, so that settings of whoever runs the tests cannot
    // take the place of the client file. Only the addresses point to the fake.
    ScopedEnv id("ORBRAND_GOOGLE_CLIENT_ID", nullptr), secret("ORBRAND_GOOGLE_CLIENT_SECRET", nullptr),
        auth("ORBRAND_GOOGLE_AUTH_URL", (google.service.url() + "/o/oauth2/v2/auth").c_str()),
        token("ORBRAND_GOOGLE_TOKEN_URL", (google.service.url() + "/token").c_str()),
        api("ORBRAND_GMAIL_API", google.service.url().c_str()), ms_id("ORBRAND_MICROSOFT_CLIENT_ID", nullptr);
    std::ofstream(w.home.path() / "google.json") << R"({"client_id":"file-client","client_secret":"file-secret"})";
    w.start(nullptr);

    // Microsoft has neither a variable nor a file here, so connecting is refused at once. Only the
    // first 41 characters are compared, which end with "Register".
    EXPECT_EQ(w.engine->connect(w.bot, "outlook").error().to_string().substr(0, 41),
              "Microsoft sign-in is not set up. Register");
    // Goes through the adapter that requests use, where the test above calls the engine directly.
    auto operations = orbrandd::engine_operations(w.engine);
    const std::string url = MUST(operations->connect(w.bot, "gmail"));
    EXPECT_NE(url.find("client_id=file-client&"), std::string::npos) << url;
    // The page says this in the failing rows too. It is shown without regard to how the profile
    // look-up ends, so the notices are where the outcome is told.
    EXPECT_NE(browse(url).find("Orbrand is connected."), std::string::npos);
    ASSERT_TRUE(w.engine->attempts().wait_idle(60s));

    EXPECT_EQ(google.token_statuses(), std::vector<int>{200});
    const auto requests = google.parsed();
    // In order: the sign-in page, the token exchange and the profile. The size is asserted before
    // the third is read.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2]["method"], "GET");
    EXPECT_EQ(requests[2]["path"], "/gmail/v1/users/me/profile");
    // The log keeps headers as pairs of name and value, so the search is for the written pair,
    // with the access token the fake has just handed out.
    EXPECT_NE(requests[2]["headers"].dump().find(R"(["Authorization","Bearer fake-access-1"])"), std::string::npos)
        << requests[2]["headers"].dump();
    EXPECT_EQ(w.notices(), c.notices);
    EXPECT_EQ(w.rows(), c.rows);
    // Without an address there is no name to keep the token under, so a failed look-up must leave
    // nothing in the vault, even though the exchange gave a refresh token.
    EXPECT_EQ(MUST(w.engine->vault()->get("no.orbrand.google", "kari@gmail.com")),
              c.rows.empty() ? std::nullopt : std::optional<std::string>("fake-refresh-1"));
  }
}

// The orbrandd program: `orbrandd connect` prints the address, the browser follows it, and the
// daemon's audit log tells how the sign-in ended. No token or secret reaches its log.
TEST(SignIn, TheCommandLinePrintsTheAddressAndTheDaemonFinishesTheSignIn) {
  REQUIRE_SIGN_IN_PEERS();
  testing_support::TempHome home;
  ScopedEnv vault("ORBRAND_VAULT", "memory");
  Provider google(home.path(), "google", {"--client-id", google_id, "--client-secret", "g-secret-value"});
  ASSERT_TRUE(google.service.ok()) << google.service.error();
  std::string bot;
  {
    // The store is closed at the end of this block, before the daemon opens the same database.
    auto store = MUST(orbrand_store::Store::open(orbrand_ipc::database_path()));
    bot = MUST(store.create_bot({.name = "Post"})).id;
  }
  // The provider's settings go to the daemon only. The connect command below gets none of them, so
  // the address it prints must come from the daemon. The debug level makes the log as talkative as
  // possible for the search at the end.
  orbrandd_test::Child daemon({{orbrandd_test::daemon_program(), "serve"},
                               {{"ORBRAND_GOOGLE_CLIENT_ID", google_id},
                                {"ORBRAND_GOOGLE_CLIENT_SECRET", "g-secret-value"},
                                {"ORBRAND_GOOGLE_AUTH_URL", google.service.url() + "/o/oauth2/v2/auth"},
                                {"ORBRAND_GOOGLE_TOKEN_URL", google.service.url() + "/token"},
                                {"ORBRAND_GMAIL_API", google.service.url()},
                                {"SPDLOG_LEVEL", "debug"}}});
  ASSERT_TRUE(daemon.started()) << daemon.start_error();
  // The command would find nobody to talk to if it ran before the daemon listens.
  ASSERT_TRUE(daemon.wait_for_err("listening on")) << daemon.err();

  const auto connect = testing_support::run({orbrandd_test::daemon_program(), "connect", bot, "gmail"});
  ASSERT_EQ(connect.exit_code, 0) << connect.err;
  // The address is the first line of the output, and whatever follows it is left out.
  const std::string url = connect.out.substr(0, connect.out.find('\n'));
  ASSERT_TRUE(url.starts_with(google.service.url() + "/o/oauth2/v2/auth?client_id=")) << connect.out;
  EXPECT_NE(browse(url).find("Orbrand is connected."), std::string::npos);

  const std::string db = orbrand_ipc::database_path().string();
  std::string detail;
  // The engine is in another process, so there are no attempts to wait for and the database is
  // polled instead: 600 rounds with 100 ms between them, a minute at the least before giving up.
  for (int i = 0; i < 600 && detail.empty(); ++i) {
    const auto read = testing_support::run(
        {"/usr/bin/sqlite3", db, "SELECT detail FROM audit_log WHERE kind = 'connection' ORDER BY id"});
    detail = read.out;
    if (detail.empty()) std::this_thread::sleep_for(100ms);
  }
  // The newline comes from sqlite3, which ends each row with one. A second connection row would
  // make the text differ.
  EXPECT_EQ(detail, "✓ Connected to Gmail as kari@gmail.com\n");
  EXPECT_EQ(google.token_statuses(), std::vector<int>{200});

  // The daemon is stopped before its log is read, so the search also covers what it writes while
  // shutting down.
  daemon.signal(SIGTERM);
  EXPECT_TRUE(daemon.wait_exit(60s).has_value());
  const auto requests = google.parsed();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2]["path"], "/gmail/v1/users/me/profile");
  const std::string log = daemon.err();
  // These are taken from the real token request, as the code and the verifier differ from run to
  // run and cannot be written down here.
  for (const auto& member : {"code", "code_verifier", "client_secret"}) {
    const auto form = requests[1]["body"].get<std::string>();
    const auto at = form.find(std::string(member) + "=");
    ASSERT_NE(at, std::string::npos) << member;
    // Cuts out the value between "=" and the next "&". For "code=abc&" at 0 that is from 5 with
    // length 8-0-4-1, so 3. For the last member find gives npos, and substr then stops at the end
    // of the text.
    const auto value = form.substr(at + std::strlen(member) + 1, form.find('&', at) - at - std::strlen(member) - 1);
    EXPECT_EQ(log.find(value), std::string::npos) << member << " in the daemon's log";
  }
  const std::string target = requests[0]["path"];
  // Seven is the length of "&state=", so this points at the first character of the value, which
  // runs to the next "&".
  const auto state_at = target.find("&state=") + 7;
  EXPECT_EQ(log.find(target.substr(state_at, target.find('&', state_at) - state_at)), std::string::npos) << "state";
  EXPECT_EQ(log.find("fake-refresh-1"), std::string::npos);
  EXPECT_EQ(log.find("fake-access-1"), std::string::npos);
}

}  // namespace
