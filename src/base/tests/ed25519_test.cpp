// Ed25519 through libsodium: the published vectors, point decoding against a python3 oracle of
// RFC 8032's decoding, and strictness with python3-nacl (libsodium) as the expected column.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "base/ed25519.hpp"
#include "base/hex.hpp"
#include "testing/ed25519_points.hpp"
#include "testing/support.hpp"

namespace {

namespace ed = base::ed25519;

const char* const vectors_file = "/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/Ed25519/sign.input";

// Text that is not hex, or not exactly N bytes long, gives an array of zeros and no failure here.
// A mistyped literal therefore shows up later, as a mismatch in the check that uses it.
template <std::size_t N>
std::array<std::uint8_t, N> bytes_of(std::string_view hex_text) {
  const auto bytes = base::hex::decode(hex_text);
  std::array<std::uint8_t, N> out{};
  if (bytes && bytes->size() == N) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The result is lower-case hex, the case of the expected texts in these tests, so keys and
// signatures compare as plain strings and a failure prints them readably.
std::string text_of(std::span<const std::uint8_t> bytes) {
  return base::hex::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// An empty field decodes to the empty message, which is valid input for signing. Bad hex becomes
// "?", whose signature cannot match the vector's, so the line fails instead of being passed over.
std::string as_text(std::string_view hex_text) { return base::hex::decode(hex_text).value_or("?"); }

// Each line: seed and public key, public key, message, signature and message, nothing.
TEST(Ed25519, PublishedVectorsSignAndVerify) {
  if (!std::filesystem::exists(vectors_file)) {
    // A missing file fails the test in CI, where a skip could go unnoticed, but only skips it on a
    // developer's machine.
    if (testing_support::in_ci()) FAIL() << "missing " << vectors_file << " (python3-cryptography-vectors)";
    GTEST_SKIP() << "skipped: missing " << vectors_file << " (python3-cryptography-vectors)";
  }
  std::ifstream in(vectors_file);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::stringstream split(line);
    // std::getline keeps an empty field between two colons, so an empty message still has its
    // place. It yields nothing after the last colon, so a line that ends in one gives four fields
    // and not five.
    for (std::string field; std::getline(split, field, ':');) fields.push_back(field);
    ASSERT_GE(fields.size(), 4u) << line;
    SCOPED_TRACE("vector " + std::to_string(count));
    // The first field holds 128 digits: 64 for the seed, then 64 for the public key. Only the seed
    // goes in, and the public key derived from it is held against the second field.
    const ed::SigningKey key(bytes_of<32>(fields[0].substr(0, 64)));
    ASSERT_EQ(text_of(key.public_key()), fields[1]);
    const std::string message = as_text(fields[2]);
    const auto signature = key.sign(message);
    // Ed25519 signatures are deterministic, so the bytes can be compared directly. The field holds
    // the signature followed by the message; its first 128 digits are the 64 signature bytes.
    ASSERT_EQ(text_of(signature), fields[3].substr(0, 128));
    const auto public_key = bytes_of<32>(fields[1]);
    // Key and signature come from the file here, not from the objects above, so verification is
    // checked independently of signing.
    ASSERT_TRUE(ed::verify(public_key, message, bytes_of<64>(fields[3].substr(0, 128))));
    ASSERT_TRUE(ed::is_point(public_key));
    // The refusals are tried on 16 of the 1024 vectors: counts 0, 64, 128 and so on up to 960.
    if (count % 64 == 0) {
      auto changed = signature;
      changed[static_cast<std::size_t>(count) % 64] ^= 0x01;
      EXPECT_FALSE(ed::verify(public_key, message, changed));
      EXPECT_FALSE(ed::verify(public_key, message + "x", signature));
    }
    ++count;
  }
  // The exact count catches a truncated file, and also an unreadable one, for which the loop would
  // run zero times and check nothing.
  EXPECT_EQ(count, 1024);
}

// A key must give back the seed it was built from and still work after a move. The moved-from key
// is not touched again, so nothing here fixes its state.
TEST(Ed25519, SigningKeyKeepsItsSeed) {
  const auto seed = bytes_of<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ed::SigningKey key(seed);
  EXPECT_EQ(text_of(key.seed()), "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ed::SigningKey moved(std::move(key));
  EXPECT_EQ(text_of(moved.public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto one = ed::SigningKey::generate();
  const auto two = ed::SigningKey::generate();
  // Guards against a generator that returns a constant. Two random 32-byte seeds are equal with a
  // chance of 1 in 2^256.
  EXPECT_NE(text_of(one.seed()), text_of(two.seed()));
  EXPECT_TRUE(ed::verify(one.public_key(), "message", one.sign("message")));
}

// RFC 8032 section 5.1.3, step by step, in python3: 1 when the 32 bytes decode to a point.
constexpr const char* decoding_oracle = R"(
import sys
p = 2**255 - 19
d = -121665 * pow(121666, p - 2, p) % p
def point(h):
    n = int.from_bytes(bytes.fromhex(h), 'little')
    sign, y = n >> 255, n & ((1 << 255) - 1)
    if y >= p: return 0
    x2 = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p
    if x2 == 0: return 0 if sign else 1
    x = pow(x2, (p + 3) // 8, p)
    if (x * x - x2) % p != 0: x = x * pow(2, (p - 1) // 4, p) % p
    return 1 if (x * x - x2) % p == 0 else 0
for line in sys.stdin.read().split():
    print(point(line))
)";

// Nine chosen edge cases and 400 random keys go to the oracle in one python run, one key a line.
// The answers come back in the same order, so both loops must walk the same vector.
TEST(Ed25519, PointDecodingAgreesWithRfc8032) {
  REQUIRE_PROGRAM("/usr/bin/python3");
  std::vector<std::string> keys = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // the identity
      "0100000000000000000000000000000000000000000000000000000000000080",  // x = 0 with the sign set
      "0000000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "0200000000000000000000000000000000000000000000000000000000000000",
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
  };
  // The fixed seed makes each run test the same 400 keys, so a failure can be repeated.
  std::mt19937_64 random(32);
  for (int i = 0; i < 400; ++i) {
    std::string bytes(32, '\0');
    for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
    keys.push_back(base::hex::encode(bytes));
  }
  std::string input;
  for (const auto& k : keys) input += k + "\n";
  const auto out = testing_support::python(decoding_oracle, {}, input);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  std::istringstream answers(out.out);
  int points = 0;
  for (const auto& k : keys) {
    // If the output ends early, want stays at -1 and counts as "not a point". Missing answers then
    // show as mismatches for keys that do decode, and an empty output also fails the lower bound
    // on points.
    int want = -1;
    answers >> want;
    SCOPED_TRACE(k);
    EXPECT_EQ(ed::is_point(bytes_of<32>(k)), want == 1);
    points += want == 1;
  }
  // About half of all y values give a point; both kinds are well covered.
  EXPECT_GT(points, 100);
  // With 409 keys about 200 should decode. The wide bounds only catch an oracle that gives nearly
  // the same answer to everything.
  EXPECT_LT(points, 350);
}

// What libsodium refuses and a lenient verifier accepts. python3-nacl (libsodium) gives the
// expected column; the identity key with R = identity and S = 0, which python3-cryptography
// (OpenSSL) accepts for any message, shows the behaviour this project must not have.
TEST(Ed25519, StrictVerificationAsPythonNacl) {
  REQUIRE_PYTHON_MODULE("nacl");
  const auto& small_order = testing_support::ed25519_small_order_points;
  // One fixed key and one message serve all rows, so the accepted row and the refused ones differ
  // only in the key or signature bytes.
  const ed::SigningKey key(bytes_of<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  const std::string message = "an audit record";
  const auto good = key.sign(message);
  const std::string good_key = text_of(key.public_key());
  const std::string good_sig = text_of(good);

  struct Row {
    std::string name, key, sig;
    bool accepted;
  };
  std::vector<Row> rows = {{"a good signature", good_key, good_sig, true}};
  // Each point is used twice: as the public key, with a signature made of the first table entry
  // and a zero S, and as R in front of the good signature's own S. Each decodes as a point, so a
  // true is_point does not mean that verify will accept the key.
  for (const std::string_view view : small_order) {
    const std::string point(view);
    EXPECT_TRUE(ed::is_point(bytes_of<32>(point))) << point;  // a point: refused at verification
    rows.push_back({"small-order key " + point, point, std::string(small_order[0]) + std::string(64, '0'), false});
    rows.push_back({"small-order R " + point, good_key, point + good_sig.substr(64), false});
  }
  // S + L: the same signature with its scalar not reduced.
  {
    // Adding the group order L to S leaves S times the base point unchanged, because L times the
    // base point is the identity. The signature equation would still hold, so only a check that S
    // is below L refuses this one.
    auto s = good;
    const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                    0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    // S is the second half of the signature, little-endian like the order, so the sum runs upward
    // from byte 32. For example 0x20 + 0xed is 0x10d: 0x0d is stored and 1 carried. A reduced S is
    // below L, which is under 2^253, so the sum fits in 32 bytes and no carry is left over.
    for (int i = 0; i < 32; ++i) {
      const unsigned sum = s[32 + i] + order[i] + carry;
      s[32 + i] = static_cast<std::uint8_t>(sum & 0xff);
      carry = sum >> 8;
    }
    rows.push_back({"S + L", good_key, text_of(s), false});
  }

  std::string input;
  // The row's name stays out of the input because it contains spaces and the script splits each
  // line into exactly two parts.
  for (const auto& row : rows) input += row.key + " " + row.sig + "\n";
  // The message is written out again inside the script and must stay equal to `message`, or the
  // good signature would be refused. The import stands outside the try, so a broken module ends in
  // a non-zero exit code and not in a column of zeros.
  const auto nacl = testing_support::python(
      "import sys, nacl.signing\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    k, s = line.split()\n"
      "    try:\n"
      "        nacl.signing.VerifyKey(bytes.fromhex(k)).verify(b'an audit record', bytes.fromhex(s)); print(1)\n"
      "    except Exception:\n"
      "        print(0)\n",
      {}, input);
  ASSERT_EQ(nacl.exit_code, 0) << nacl.err;
  std::istringstream answers(nacl.out);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int expected = -1;
    answers >> expected;
    // The table's own column is checked against nacl first, then verify against the table, so a
    // failure tells whether the expectation or the implementation is off.
    EXPECT_EQ(expected == 1, row.accepted);
    EXPECT_EQ(ed::verify(bytes_of<32>(row.key), message, bytes_of<64>(row.sig)), row.accepted);
  }

  // Required only at this point, so the rows above have been checked even where this module is
  // absent.
  REQUIRE_PYTHON_MODULE("cryptography");
  // Verification compares S·B with R + k·A. With S = 0 and both R and A the identity, the two
  // sides are the identity whatever k is, and k is the only part that depends on the message. If
  // the module refuses this, the exception keeps "accepted" from being printed.
  const auto lenient = testing_support::python(
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
      "k = bytes.fromhex('01' + '00' * 31)\n"
      "Ed25519PublicKey.from_public_bytes(k).verify(k + bytes(32), b'any message at all')\n"
      "print('accepted')\n");
  EXPECT_EQ(lenient.out, "accepted\n") << "python3-cryptography no longer accepts it: " << lenient.err;
  // The same key and signature as in the script: R is the first table entry and S is 64 zero
  // digits, which are 32 bytes.
  EXPECT_FALSE(ed::verify(bytes_of<32>(small_order[0]), "any message at all",
                          bytes_of<64>(std::string(small_order[0]) + std::string(64, '0'))));
}

}  // namespace
