// The Secret Service vault against Debian's secret-tool on the same private bus, without a bus,
// and with a bus that goes away.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "orbrand_vault/vault.hpp"
#include "testing/keyring_session.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using orbrand_vault::SecretService;
using testing_support::KeyringOptions;
using testing_support::KeyringSession;
using testing_support::ScopedEnv;

// Items as secret-tool lists them: a line "[/<path>]" each.
int items_listed(const testing_support::RunOutput& search) {
  int count = 0;
  std::size_t at = 0;
  while ((at = search.out.find("\n[/", at)) != std::string::npos) ++count, ++at;
  return count + (search.out.starts_with("[/") ? 1 : 0);
}

class SecretServicePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_KEYRING_PROGRAMS();
    keyring_.emplace();
    ASSERT_TRUE(keyring_->ok()) << keyring_->error();
  }
  std::optional<KeyringSession> keyring_;
  SecretService vault_;
};

TEST_F(SecretServicePeer, SecretToolReadsWhatSetStored) {
  MUST(vault_.set("no.orbrand.claude", "oauth-token", "sk-ant-oat01-æøå"));
  const auto lookup = keyring_->secret_tool({"lookup", "service", "no.orbrand.claude", "account", "oauth-token"});
  EXPECT_EQ(lookup.exit_code, 0) << lookup.err;
  EXPECT_EQ(lookup.out, "sk-ant-oat01-æøå");
}

TEST_F(SecretServicePeer, TwoSetsLeaveOneItem) {
  MUST(vault_.set("no.orbrand.claude", "oauth-token", "first"));
  MUST(vault_.set("no.orbrand.claude", "oauth-token", "second"));
  const auto search = keyring_->secret_tool({"search", "--all", "service", "no.orbrand.claude"});
  EXPECT_EQ(search.exit_code, 0) << search.err;
  EXPECT_EQ(items_listed(search), 1) << search.out << search.err;
  EXPECT_NE(search.out.find("secret = second"), std::string::npos) << search.out;
  EXPECT_NE(search.out.find("label = "), std::string::npos);
}

TEST_F(SecretServicePeer, AnItemSecretToolStoredIsReadAndDeleted) {
  const auto store =
      keyring_->secret_tool({"store", "--label=made elsewhere", "service", "no.orbrand.github", "account", "me"},
                            "ghp_token from elsewhere");
  ASSERT_EQ(store.exit_code, 0) << store.err;
  EXPECT_EQ(MUST(vault_.get("no.orbrand.github", "me")), std::optional<std::string>("ghp_token from elsewhere"));
  MUST(vault_.delete_("no.orbrand.github", "me"));
  EXPECT_EQ(MUST(vault_.get("no.orbrand.github", "me")), std::nullopt);
  const auto search = keyring_->secret_tool({"search", "--all", "service", "no.orbrand.github"});
  EXPECT_EQ(items_listed(search), 0) << search.out << search.err;
}

TEST_F(SecretServicePeer, SetOverAnItemSecretToolStoredLeavesOneItemWithTheNewValue) {
  const auto store = keyring_->secret_tool(
      {"store", "--label=made elsewhere", "service", "no.orbrand.github", "account", "me"}, "old");
  ASSERT_EQ(store.exit_code, 0) << store.err;
  MUST(vault_.set("no.orbrand.github", "me", "new"));
  EXPECT_EQ(MUST(vault_.get("no.orbrand.github", "me")), std::optional<std::string>("new"));
  const auto search = keyring_->secret_tool({"search", "--all", "service", "no.orbrand.github"});
  EXPECT_EQ(items_listed(search), 1) << search.out << search.err;
  const auto lookup = keyring_->secret_tool({"lookup", "service", "no.orbrand.github", "account", "me"});
  EXPECT_EQ(lookup.out, "new");
}

TEST_F(SecretServicePeer, AnItemThatIsNotUtf8IsAnErrorNamingTheItem) {
  const auto store = keyring_->secret_tool({"store", "--label=x", "service", "s", "account", "a"}, "\xff\xfe");
  ASSERT_EQ(store.exit_code, 0) << store.err;
  const auto got = vault_.get("s", "a");
  ASSERT_FALSE(got.ok()) << "returned " << (got.value() ? **got : "none");
  EXPECT_EQ(got.error().to_string(), "the keyring item of service s and account a is not UTF-8 text");
  // The item stays as it was for whoever stored it.
  EXPECT_EQ(keyring_->secret_tool({"lookup", "service", "s", "account", "a"}).out, "\xff\xfe");
}

TEST_F(SecretServicePeer, NamesThatDBusCannotCarryAreRefused) {
  using namespace std::string_literals;
  const std::string with_nul = "no.orbrand.claude\0x"s;
  for (const std::string& bad : {with_nul, "\xc3("s}) {
    EXPECT_FALSE(vault_.set(bad, "a", "v").ok());
    EXPECT_FALSE(vault_.get("no.orbrand.claude", bad).ok());
    EXPECT_FALSE(vault_.delete_(bad, bad).ok());
  }
  // Nothing was stored under a cut name.
  EXPECT_EQ(MUST(vault_.get("no.orbrand.claude", "a")), std::nullopt);
}

// Without a bus every operation fails with the system's text straight away, and making the vault
// never fails. The timeout is long, so only a hang would run into it.
TEST(SecretServiceWithoutBus, EveryOperationFailsAtOnce) {
  const auto folder = KeyringSession::make_folder();
  ASSERT_FALSE(folder.empty());
  const std::string nobody = "unix:path=" + (folder / "no-bus-here").string();
  struct Row {
    const char* name;
    const char* address;  // nullptr: unset
  };
  const Row rows[] = {{"address unset", nullptr}, {"nobody listens", nobody.c_str()}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", row.address);
    // No user bus in the runtime folder, no display to start one for.
    ScopedEnv runtime("XDG_RUNTIME_DIR", folder.c_str());
    ScopedEnv display("DISPLAY", nullptr);
    SecretService vault(60s);
    const auto started = std::chrono::steady_clock::now();
    const auto got = vault.get("no.orbrand.claude", "oauth-token");
    const auto stored = vault.set("no.orbrand.claude", "oauth-token", "v");
    const auto removed = vault.delete_("no.orbrand.claude", "oauth-token");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ASSERT_FALSE(got.ok());
    ASSERT_FALSE(stored.ok());
    ASSERT_FALSE(removed.ok());
    EXPECT_FALSE(got.error().message().empty());
    EXPECT_EQ(got.error().message(), stored.error().message());
    EXPECT_EQ(got.error().message(), removed.error().message());
  }
  std::filesystem::remove_all(folder);
}

// The bus going away fails the next call (and does not end the process, GLib's default for the
// shared connection); a new bus is reached by the call after.
TEST(SecretServiceBusGone, FailsThenReachesTheNextBus) {
  REQUIRE_KEYRING_PROGRAMS();
  SecretService vault(30s);
  {
    KeyringSession first;
    ASSERT_TRUE(first.ok()) << first.error();
    MUST(vault.set("no.orbrand.claude", "oauth-token", "on the first bus"));
    first.stop();
    const auto got = vault.get("no.orbrand.claude", "oauth-token");
    EXPECT_FALSE(got.ok());
  }
  KeyringSession second;
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(MUST(vault.get("no.orbrand.claude", "oauth-token")), std::nullopt);
  MUST(vault.set("no.orbrand.claude", "oauth-token", "on the second bus"));
  EXPECT_EQ(second.secret_tool({"lookup", "service", "no.orbrand.claude", "account", "oauth-token"}).out,
            "on the second bus");
}

}  // namespace
