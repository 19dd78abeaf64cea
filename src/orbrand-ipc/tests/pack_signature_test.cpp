// Pack signatures: keys and signatures made by openssl (an independent signer), every row also
// judged by python3 with nacl (libsodium, strict) after the same key lookup and the same strict
// base64 reading, so the expected column does not come from this code.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/base64.hpp"
#include "base/ed25519.hpp"
#include "base/hex.hpp"
#include "orbrand_ipc/pack.hpp"
#include "orbrand_ipc_testing/openssl_key.hpp"
#include "orbrand_ipc_testing/pack.hpp"
#include "pack_fixtures.hpp"
#include "testing/ed25519_points.hpp"
#include "testing/must.hpp"
#include "testing/support.hpp"

namespace {

using namespace pack_test;
using orbrand_ipc_testing::openssl;
using orbrand_ipc_testing::OpensslKey;

// The signature with its scalar S replaced by S + L, the group's order: the same point on the
// curve, but not the canonical encoding a strict verifier asks for.
std::string with_unreduced_scalar(const std::string& sig_base64) {
  std::string sig = base::base64::decode(sig_base64).value_or(std::string(64, '\0'));
  const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(sig[32 + i]) + order[i] + carry;
    sig[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return base::base64::encode(sig);
}

// Step 10 in python3: the table lookup and strict base64 as described for packs, then nacl.
constexpr const char* oracle = R"(
import sys, json, base64, nacl.signing
trusted = json.loads(sys.argv[1])
for line in sys.stdin.read().splitlines():
    row = json.loads(line)
    try:
        key = row['key'].strip().lower()
        if key not in trusted: raise ValueError('not trusted')
        key_bytes = bytes.fromhex(key)
        sig = row['sig'].strip()
        sig_bytes = base64.b64decode(sig, validate=True)
        if base64.b64encode(sig_bytes).decode() != sig: raise ValueError('not canonical')
        if len(key_bytes) != 32 or len(sig_bytes) != 64: raise ValueError('length')
        nacl.signing.VerifyKey(key_bytes).verify(row['payload'].encode('utf-8'), sig_bytes)
        print(1)
    except Exception:
        print(0)
)";

class PackSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAM(openssl);
    REQUIRE_PYTHON_MODULE("nacl");
    folder_ = std::filesystem::temp_directory_path() / ("orbrand-pack-signature-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    orbrand_ipc_testing::forget_trusted_publishers();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  std::filesystem::path folder_;
};

TEST_F(PackSignature, TheBuiltInTableHoldsOnePublisher) {
  const auto publishers = orbrand_ipc::pack::trusted_publishers();
  ASSERT_EQ(publishers.size(), 1u);
  EXPECT_EQ(publishers[0].name, "Korvanta AS");
  EXPECT_TRUE(std::regex_match(publishers[0].key, std::regex("[0-9a-f]{64}"))) << publishers[0].key;
  base::ed25519::PublicKey key{};
  const auto bytes = base::hex::decode(publishers[0].key).value_or("");
  ASSERT_EQ(bytes.size(), 32u);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  EXPECT_TRUE(base::ed25519::is_point(key));

  // A test's publisher comes after the built-in one, and only until forgotten.
  orbrand_ipc_testing::trust_publisher("Test", std::string(64, 'a'));
  EXPECT_EQ(orbrand_ipc::pack::trusted_publishers().size(), 2u);
  EXPECT_EQ(orbrand_ipc::pack::trusted_publishers()[1].name, "Test");
  orbrand_ipc_testing::forget_trusted_publishers();
  EXPECT_EQ(orbrand_ipc::pack::trusted_publishers(), publishers);
}

TEST_F(PackSignature, VerifiedOnlyWhenATrustedKeyStrictlySigned) {
  const OpensslKey trusted(folder_, "trusted");
  const OpensslKey stranger(folder_, "stranger");
  ASSERT_EQ(trusted.key().size(), 64u);
  const std::string small_order_key(testing_support::ed25519_small_order_points[0]);
  orbrand_ipc_testing::trust_publisher("Korvanta AS", trusted.key());
  orbrand_ipc_testing::trust_publisher("Small order", small_order_key);

  const std::string text = payload({{"name", json_string("Regnskap for små bedrifter")}});
  const std::string sig = trusted.sign(text);
  std::string upper = trusted.key();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = base::base64::decode(sig).value();
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
  // The last character before "==" carries 2 bits of the last byte and 4 bits that must be zero.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string stray = sig;
  stray[85] = alphabet[alphabet.find(sig[85]) | 1];
  std::string changed = text;
  changed[changed.find("små")] = 'S';
  const std::string small_r =
      base::hex::encode(base::hex::decode(testing_support::ed25519_small_order_points[4]).value()) +
      base::hex::encode(base::base64::decode(sig).value().substr(32));
  const std::string identity_r_zero_s = std::string(testing_support::ed25519_small_order_points[0]) + std::string(64, '0');

  struct Row {
    std::string name;
    std::string payload;                 // the text in the file
    std::string key;
    std::string sig;
    bool want;
  };
  const std::vector<Row> rows = {
      {"signed by the trusted key", text, trusted.key(), sig, true},
      {"the key in upper-case hexadecimal", text, upper, sig, true},
      {"white space around key and sig", text, " " + trusted.key() + "\n", "\t" + sig + " ", true},
      {"a key not in the table", text, stranger.key(), stranger.sign(text), false},
      {"a changed signature", text, trusted.key(), base::base64::encode(flipped), false},
      {"a key of 62 characters", text, trusted.key().substr(0, 62), sig, false},
      {"a sig without its padding", text, trusted.key(), sig.substr(0, 86), false},
      {"a sig with stray bits in its last character", text, trusted.key(), stray, false},
      {"a sig of 63 bytes", text, trusted.key(), base::base64::encode(base::base64::decode(sig).value().substr(0, 63)), false},
      {"one character of the payload changed", changed, trusted.key(), sig, false},
      {"only the payload's layout changed", text + " ", trusted.key(), sig, false},
      {"a non-canonical S", text, trusted.key(), with_unreduced_scalar(sig), false},
      {"a small-order R", text, trusted.key(), base::base64::encode(base::hex::decode(small_r).value()), false},
      {"a small-order key in the table, R the identity, S zero", text, small_order_key,
       base::base64::encode(base::hex::decode(identity_r_zero_s).value()), false},
  };

  std::string trusted_keys = "[";
  for (const auto& publisher : orbrand_ipc::pack::trusted_publishers())
    trusted_keys += (trusted_keys.size() > 1 ? "," : "") + json_string(publisher.key);
  trusted_keys += "]";
  std::string input;
  for (const auto& row : rows) {
    input += R"({"key":)" + json_string(row.key) + R"(,"sig":)" + json_string(row.sig) +
             R"(,"payload":)" + json_string(row.payload) + "}\n";
  }
  const auto judged = testing_support::python(oracle, {trusted_keys}, input);
  ASSERT_EQ(judged.exit_code, 0) << judged.err;
  std::istringstream answers(judged.out);

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int oracle_says = -1;
    answers >> oracle_says;
    EXPECT_EQ(oracle_says, row.want ? 1 : 0);
    const auto opened = MUST(orbrand_ipc::pack::open(file(row.payload, signature(row.key, row.sig))));
    EXPECT_EQ(opened.verified, row.want ? std::optional<std::string>("Korvanta AS") : std::nullopt);
  }

  // No signature, or a null one: unverified, no error.
  EXPECT_EQ(MUST(orbrand_ipc::pack::open(file(text))).verified, std::nullopt);
  EXPECT_EQ(MUST(orbrand_ipc::pack::open(file(text, "null"))).verified, std::nullopt);

  // The signature covers the payload's bytes after the JSON escapes are undone: the same payload
  // written with escapes in the file still holds.
  std::string escaped = file(text, signature(trusted.key(), sig));
  const auto at = escaped.find("små");
  ASSERT_NE(at, std::string::npos);
  escaped.replace(at, std::string("små").size(), "sm\\u00e5");
  EXPECT_EQ(MUST(orbrand_ipc::pack::open(escaped)).verified, "Korvanta AS");

  // The name shown is the table's, whatever the signature names.
  const std::string named = R"({"publisher":"Someone Else","key":")" + trusted.key() + R"(","sig":")" + sig + R"("})";
  EXPECT_EQ(MUST(orbrand_ipc::pack::open(file(text, named))).verified, "Korvanta AS");

  // Without the test's publishers only the built-in key is trusted.
  orbrand_ipc_testing::forget_trusted_publishers();
  EXPECT_EQ(MUST(orbrand_ipc::pack::open(file(text, signature(trusted.key(), sig)))).verified, std::nullopt);
}

}  // namespace
