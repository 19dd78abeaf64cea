// The audit record key in the user's keyring: a record made in this process checks out as this
// machine's in a second process on the same keyring.

#include <gtest/gtest.h>

#include <fstream>

#include "orbrand_engine/proof.hpp"
#include "orbrand_vault/vault.hpp"
#include "proof_fixtures.hpp"
#include "testing/keyring_session.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace proof = orbrand_engine::proof;

class ProofInKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_KEYRING_PROGRAMS();
    keyring_.emplace();
    ASSERT_TRUE(keyring_->ok()) << keyring_->error();
  }
  std::optional<testing_support::KeyringSession> keyring_;
  testing_support::ScopedEnv keyring_vault_{"ORBRAND_VAULT", nullptr};
};

TEST_F(ProofInKeyring, ARecordMadeHereIsThisMachinesInAnotherProcess) {
  testing_support::TempHome home;
  const auto vault = orbrand_vault::default_vault();
  const auto text = MUST(proof::signed_file(proof_fixtures::rich_content(), *vault));
  const auto record = home.path() / "Audit record.json";
  std::ofstream(record, std::ios::binary) << text;

  auto env = keyring_->environment();
  env.push_back("ORBRAND_VAULT=keychain");
  const auto peer = testing_support::run({ORBRAND_PROOF_PEER, record.string()}, {}, env);
  EXPECT_EQ(peer.out, "this_mac true\n") << peer.err;

  // The key is stored as the other process reads it, and another keyring does not know it.
  const auto item = keyring_->secret_tool({"lookup", "service", "no.orbrand.proof-key", "account", "ed25519-private"});
  EXPECT_EQ(item.out.size(), 64u);
  EXPECT_EQ(MUST(proof::public_key(*vault)), MUST(proof::read_file(text)).signature.key);
}

TEST_F(ProofInKeyring, AKeyItemThatIsNotUtf8IsTheVaultsError) {
  const auto planted = keyring_->secret_tool(
      {"store", "--label=x", "service", "no.orbrand.proof-key", "account", "ed25519-private"}, "\xff\xfe");
  ASSERT_EQ(planted.exit_code, 0) << planted.err;
  orbrand_vault::SecretService vault;
  const std::string message =
      "the keyring item of service no.orbrand.proof-key and account ed25519-private is not UTF-8 text";
  EXPECT_EQ(proof::signing_key(vault).error().to_string(), message);
  EXPECT_EQ(proof::public_key(vault).error().to_string(), message);
  EXPECT_EQ(keyring_->secret_tool({"lookup", "service", "no.orbrand.proof-key", "account", "ed25519-private"}).out,
            "\xff\xfe");
}

}  // namespace
