// This machine's audit record key in the vault, its fingerprint, and signatures that Debian's
// python3-nacl and openssl accept.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "orbrand_engine/proof.hpp"
#include "orbrand_vault/vault.hpp"
#include "proof_fixtures.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

namespace proof = orbrand_engine::proof;

// A vault whose every operation fails, or only `set`.
class FailingVault final : public orbrand_vault::Vault {
 public:
  // With only_set true, reads go to memory_, which stays empty because set fails in both modes, so
  // a caller finds no item and then fails when it stores one. With false the lookup itself fails.
  explicit FailingVault(bool only_set) : only_set_(only_set) {}
  base::Result<std::optional<std::string>> get(std::string_view s, std::string_view a) override {
    if (only_set_) return memory_.get(s, a);
    return base::fail("the keyring is locked");
  }
  base::Result<void> set(std::string_view, std::string_view, std::string_view) override {
    return base::fail("the keyring refused the item");
  }
  base::Result<void> delete_(std::string_view s, std::string_view a) override { return memory_.delete_(s, a); }

 private:
  bool only_set_;
  orbrand_vault::Memory memory_;
};

std::optional<std::string> stored(orbrand_vault::Vault& vault) {
  return MUST(vault.get(proof::key_service, proof::key_account));
}

TEST(ProofKey, MadeOnFirstUseThenTheSame) {
  orbrand_vault::Memory vault;
  // Asked before signing_key, because that call stores an item; on an empty vault public_key has
  // to answer nullopt and leave the vault empty.
  EXPECT_EQ(MUST(proof::public_key(vault)), std::nullopt);
  EXPECT_EQ(stored(vault), std::nullopt) << "public_key made a key";

  const auto key = MUST(proof::signing_key(vault));
  const auto item = stored(vault);
  ASSERT_TRUE(item);
  // The item is the 32-byte seed as 64 lower-case hex digits; the public key has no place in it
  // and follows from the seed.
  EXPECT_TRUE(std::regex_match(*item, std::regex("[0-9a-f]{64}"))) << *item;
  EXPECT_EQ(proof::hex(key.seed()), *item);
  const auto public_hex = proof::hex(key.public_key());
  // Repeated calls have to find the stored seed again; a new key on a later call would change
  // public_hex or the item compared after the loop.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(MUST(proof::public_key(vault)), std::optional<std::string>(public_hex));
    EXPECT_EQ(proof::hex(MUST(proof::signing_key(vault)).public_key()), public_hex);
  }
  EXPECT_EQ(stored(vault), item);
}

TEST(ProofKey, ItemsAsStored) {
  // A fixed seed and the Ed25519 public key that belongs to it, so the expected key does not come
  // from the code under test.
  const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  const std::string public_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  std::string upper = seed;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    const char* name;
    std::string item;
    bool damaged;
  };
  // A seed is 32 bytes, so exactly 64 digits once the white space around them is gone: 62 digits
  // give 31 bytes, 66 give 33, and 63 leave half a byte. The row with g keeps the length at 64, so
  // the digit check alone has to refuse it. An empty item counts as damaged, not as absent, so no
  // new key may take its place.
  const Row rows[] = {
      {"lower case", seed, false},
      {"upper case", upper, false},
      {"white space around", " \t\n" + seed + "\r\n ", false},
      {"62 digits", seed.substr(0, 62), true},
      {"66 digits", seed + "00", true},
      {"63 digits", seed.substr(0, 63), true},
      {"a character that is no digit", seed.substr(0, 63) + "g", true},
      {"white space inside", seed.substr(0, 32) + " " + seed.substr(32), true},
      {"empty", "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    orbrand_vault::Memory vault;
    MUST(vault.set(proof::key_service, proof::key_account, row.item));
    auto key = proof::signing_key(vault);
    const auto shown = proof::public_key(vault);
    const auto file = proof::signed_file(proof_fixtures::bare_content(), vault);
    if (row.damaged) {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().to_string(), "the audit record key in the keyring is damaged");
      ASSERT_FALSE(shown.ok());
      EXPECT_EQ(shown.error().to_string(), "the audit record key in the keyring is damaged");
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.error().to_string(), "the audit record key in the keyring is damaged");
    } else {
      EXPECT_EQ(proof::hex(MUST(std::move(key)).public_key()), public_hex);
      EXPECT_EQ(*shown, std::optional<std::string>(public_hex));
    }
    // Holds for both kinds of row: a damaged item is kept rather than overwritten with a new key,
    // and an accepted one is not rewritten in lower case or trimmed.
    EXPECT_EQ(stored(vault), std::optional<std::string>(row.item)) << "the item was replaced";
  }
}

TEST(ProofKey, VaultErrorsPassThrough) {
  FailingVault locked(false);
  EXPECT_EQ(proof::signing_key(locked).error().to_string(), "the keyring is locked");
  EXPECT_EQ(proof::public_key(locked).error().to_string(), "the keyring is locked");
  FailingVault refusing(true);
  // Here get answers nullopt, so signing_key goes on to make a key and the error comes from
  // storing it; no key may be handed out that the vault did not keep.
  EXPECT_EQ(proof::signing_key(refusing).error().to_string(), "the keyring refused the item");
  EXPECT_EQ(proof::signed_file(proof_fixtures::bare_content(), refusing).error().to_string(),
            "the keyring refused the item");
  EXPECT_EQ(stored(refusing), std::nullopt);
}

TEST(ProofKey, Fingerprint) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  const std::string key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  const auto out = testing_support::python(
      "import hashlib, sys\n"
      "h = hashlib.sha256(bytes.fromhex(sys.argv[1])).hexdigest()[:16]\n"
      "print(' '.join(h[i:i + 4] for i in range(0, 16, 4)), end='')\n",
      {key});
  // The digest is taken over the 32 decoded bytes, not over the hex text; its first 16 hex digits
  // in four groups with three spaces make 19 characters.
  const std::string print = proof::fingerprint(key);
  EXPECT_EQ(print, out.out);
  EXPECT_EQ(print.size(), 19u);
  EXPECT_EQ(proof::fingerprint("  " + key + "\n"), print);
  EXPECT_EQ(proof::fingerprint(std::string(key).replace(0, 2, "D7")), print);
  // Odd lengths, characters that are no digits and white space inside give an empty string instead
  // of an error.
  for (const char* bad : {"xyz", "abc", "d75a 9801", "zz"}) EXPECT_EQ(proof::fingerprint(bad), "") << bad;
  EXPECT_EQ(proof::fingerprint("").size(), 19u);  // the SHA-256 of no bytes
}

// Eight threads making the first record at once: one key is stored and it signed all eight.
TEST(ProofKey, EightFirstRecordsAtOnceShareOneStoredKey) {
  orbrand_vault::Memory vault;
  std::vector<std::string> files(8);
  std::vector<std::string> errors(8);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // The threads spin until go is set, so that their calls overlap on the empty vault. Each writes
  // only to its own index of vectors sized beforehand, so these need no lock.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto content = proof_fixtures::bare_content();
      content.orbrand = "thread " + std::to_string(i);
      auto file = proof::signed_file(content, vault);
      if (file.ok()) files[static_cast<std::size_t>(i)] = *file;
      else errors[static_cast<std::size_t>(i)] = file.error().to_string();
    });
  go = true;
  for (auto& t : threads) t.join();
  const auto item = stored(vault);
  ASSERT_TRUE(item);
  const auto seed = base::hex::decode(*item);
  ASSERT_TRUE(seed && seed->size() == 32);
  // The span views the bytes held by seed and needs exactly 32 of them, which the assertion above
  // has established.
  const base::ed25519::SigningKey key(std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(seed->data()), 32));
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(errors[static_cast<std::size_t>(i)], "");
    const auto file = MUST(proof::read_file(files[static_cast<std::size_t>(i)]));
    EXPECT_EQ(file.signature.key, proof::hex(key.public_key()));
    const auto sig = base::base64::decode(file.signature.sig);
    ASSERT_TRUE(sig && sig->size() == 64);
    base::ed25519::Signature signature;
    std::copy(sig->begin(), sig->end(), signature.begin());
    // Checked against the key rebuilt from the stored item, so a thread that signed with a key of
    // its own that was not the one kept would fail here.
    EXPECT_TRUE(base::ed25519::verify(key.public_key(), file.payload, signature));
  }
}

// Every record we sign checks out with libsodium through python3-nacl and with OpenSSL's
// command line, which takes the key wrapped as DER.
TEST(ProofKey, SignaturesVerifyWithNaclAndOpenssl) {
  REQUIRE_PYTHON_MODULE("nacl");
  REQUIRE_PROGRAM("/usr/bin/openssl");
  testing_support::TempHome home;
  orbrand_vault::Memory vault;
  for (const auto& content : {proof_fixtures::rich_content(), proof_fixtures::bare_content()}) {
    const auto file = MUST(proof::read_file(MUST(proof::signed_file(content, vault))));
    // verify raises on a wrong signature, so ok is printed only after success. The payload goes in
    // through standard input as the exact bytes that were signed.
    const auto nacl = testing_support::python(
        "import sys, base64, nacl.signing\n"
        "nacl.signing.VerifyKey(bytes.fromhex(sys.argv[1])).verify(sys.stdin.buffer.read(), base64.b64decode(sys.argv[2]))\n"
        "print('ok')\n",
        {file.signature.key, file.signature.sig}, file.payload);
    EXPECT_EQ(nacl.out, "ok\n") << nacl.err;

    const auto folder = home.path();
    // The temporary streams close at the end of their statements, so the files are complete before
    // openssl opens them.
    std::ofstream(folder / "payload", std::ios::binary) << file.payload;
    std::ofstream(folder / "sig", std::ios::binary) << *base::base64::decode(file.signature.sig);
    std::ofstream(folder / "key.der", std::ios::binary)
        << *base::hex::decode("302a300506032b6570032100" + file.signature.key);
    // -rawin hands openssl the message itself, since Ed25519 signs the whole message and not a
    // digest made beforehand.
    const auto openssl = testing_support::run({"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-inkey",
                                               (folder / "key.der").string(), "-keyform", "DER", "-rawin", "-in",
                                               (folder / "payload").string(), "-sigfile", (folder / "sig").string()});
    EXPECT_EQ(openssl.exit_code, 0) << openssl.out << openssl.err;
    EXPECT_NE(openssl.out.find("Signature Verified Successfully"), std::string::npos) << openssl.out;
  }
}

}  // namespace
