#pragma once
// Ed25519 keys and signatures made by openssl, an independent signer, for tests of signed packs.
// Test-only, header-only: it runs programs and reports through GoogleTest.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/json_value.hpp"
#include "base/hex.hpp"
#include "testing/support.hpp"

namespace orbrand_ipc_testing {

inline constexpr const char* openssl = "/usr/bin/openssl";

// One openssl Ed25519 key in a temporary folder, and signatures made with it.
class OpensslKey {
 public:
  explicit OpensslKey(const std::filesystem::path& folder, const std::string& name) : pem_(folder / (name + ".pem")) {
    const auto made = testing_support::run({openssl, "genpkey", "-algorithm", "ed25519", "-out", pem_.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    const auto der = testing_support::run({openssl, "pkey", "-in", pem_.string(), "-pubout", "-outform", "DER"});
    EXPECT_EQ(der.exit_code, 0) << der.err;
    // The DER form of an Ed25519 public key ends in its 32 raw bytes.
    if (der.out.size() >= 32) key_ = base::hex::encode(std::string_view(der.out).substr(der.out.size() - 32));
  }

  const std::string& key() const { return key_; }

  // The signature over the bytes, in padded standard base64.
  std::string sign(const std::string& bytes) const {
    const auto message = pem_.parent_path() / "message";
    std::ofstream(message, std::ios::binary) << bytes;
    const auto signed_ =
        testing_support::run({openssl, "pkeyutl", "-sign", "-inkey", pem_.string(), "-rawin", "-in", message.string()});
    EXPECT_EQ(signed_.exit_code, 0) << signed_.err;
    EXPECT_EQ(signed_.out.size(), 64u);
    return base::base64::encode(signed_.out);
  }

 private:
  std::filesystem::path pem_;
  std::string key_;
};

// A pack file's text around the payload, signed by the key when one is given.
inline std::string pack_file(const std::string& payload, const OpensslKey* key = nullptr) {
  const auto quoted = [](std::string_view text) { return base::json::Value(text).dump(); };
  std::string out = R"({"orbrand_pack":1,"payload":)" + quoted(payload);
  if (key != nullptr) {
    out += R"(,"signature":{"publisher":"Anyone","key":)" + quoted(key->key()) + R"(,"sig":)" +
           quoted(key->sign(payload)) + "}";
  }
  return out + "}";
}

}  // namespace orbrand_ipc_testing
