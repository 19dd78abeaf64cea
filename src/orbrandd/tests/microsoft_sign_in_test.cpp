// Connecting Outlook and then Teams for one bot with the daemon's own services: the loopback
// sign-in at the fake Microsoft, the address asked of its Graph (GET /v1.0/me with the fresh
// token), and each refresh token kept under its own vault service.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orbrand_i18n/lang.hpp"
#include "orbrand_store/store.hpp"
#include "orbrandd/engine.hpp"
#include "orbrandd/runtime.hpp"
#include "tavik_core/model/item_content.hpp"
#include "tavik_core/model/transcript_item.hpp"
#include "testing/logged_fake.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using orbrandd::Engine;
using testing_support::ScopedEnv;

// The fake and the engine are given the same id, one by `--client-id` and the other through the
// environment, so the two sides agree on who is signing in.
constexpr const char* microsoft_id = "00000000-0000-0000-0000-0000000000aa";

TEST(MicrosoftSignIn, OutlookThenTeamsKeepTheirOwnTokensAndTheAddressFromGraph) {
  REQUIRE_PYTHON_MODULE("oauthlib");
  REQUIRE_PROGRAM("/usr/bin/curl");
  testing_support::TempHome home;
  ScopedEnv vault_env("ORBRAND_VAULT", "memory");
  // With `--mail-null` the fake's profile has no mail address, so the account expected below can
  // come just from the `--upn` value.
  testing_support::LoggedFake microsoft(home.path(), "microsoft",
                                        {"--client-id", microsoft_id, "--tenant", "contoso", "--mail-null", "--upn",
                                         "kari@firma.onmicrosoft.com"});
  ASSERT_TRUE(microsoft.service.ok()) << microsoft.service.error();
  // Sign-in and Graph both point at the one fake, so a single request log holds the calls of both.
  // The variables are set before the engine starts and stay set until the test returns.
  ScopedEnv ms_id("ORBRAND_MICROSOFT_CLIENT_ID", microsoft_id), tenant("ORBRAND_MICROSOFT_TENANT", "contoso"),
      login("ORBRAND_MICROSOFT_LOGIN", microsoft.url().c_str()), graph("ORBRAND_GRAPH_API", microsoft.url().c_str());
  // The browser page is compared with English text below, so the language is fixed first.
  orbrand_i18n::CURRENT.set(orbrand_i18n::Lang::En);
  orbrandd::Runtime runtime{orbrandd::Runtime::Options{.threads = 2}};
  auto store = MUST(orbrand_store::Store::open(home.path() / "orbrand.db"));
  const std::string bot = MUST(store.create_bot({.name = "Post"})).id;
  auto engine = MUST(runtime.block_on(Engine::start(home.path(), std::move(store), orbrandd::StartOptions{})));

  for (const char* connector : {"outlook", "teams"}) {
    SCOPED_TRACE(connector);
    const std::string url = MUST(engine->connect(bot, connector));
    const auto browsed = testing_support::run({"/usr/bin/curl", "-sL", "--max-time", "30", url});
    EXPECT_NE(browsed.out.find("Orbrand is connected."), std::string::npos) << browsed.out << browsed.err;
    // The page reaching curl does not show that the attempt has ended. Waiting here keeps the two
    // sign-ins apart and lets the rows and tokens be read afterwards.
    ASSERT_TRUE(engine->attempts().wait_idle(60s));
  }
  std::vector<std::string> profile_asks;
  for (const auto& line : microsoft.requests()) {
    const Json r = Json::parse(line);
    if (r["path"] == "/v1.0/me") profile_asks.push_back(r["method"].get<std::string>());
  }
  // One GET for each connector: a repeated profile request, or a sign-in that skipped it, changes
  // the length of this list.
  EXPECT_EQ(profile_asks, (std::vector<std::string>{"GET", "GET"}));
  std::map<std::string, std::string> rows;
  for (auto& c : MUST(engine->connections(bot))) rows[c.connector] = c.account;
  EXPECT_EQ(rows, (std::map<std::string, std::string>{{"outlook", "kari@firma.onmicrosoft.com"},
                                                      {"teams", "kari@firma.onmicrosoft.com"}}));
  // Both entries have the same account name, so the service name alone keeps them apart; under a
  // shared one, both reads would give the same token.
  const auto outlook_token = MUST(engine->vault()->get("no.orbrand.microsoft", "kari@firma.onmicrosoft.com"));
  const auto teams_token = MUST(engine->vault()->get("no.orbrand.teams", "kari@firma.onmicrosoft.com"));
  ASSERT_TRUE(outlook_token && teams_token);
  EXPECT_NE(*outlook_token, *teams_token);
  // The engine is shut down and released while the runtime it was started on still exists; the
  // runtime is left last.
  engine->shutdown();
  engine.reset();
  runtime.leave();
}

}  // namespace
