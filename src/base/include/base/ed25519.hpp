#pragma once
// Ed25519 signatures (RFC 8032) through libsodium, verified strictly: public keys and signature
// points of small order, keys not in their canonical encoding and signatures whose scalar is not
// reduced are refused (a lenient verifier would accept forged signatures for such keys).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace base::ed25519 {

using Seed = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// A signing key made from its 32-byte seed (RFC 8032's private key). The seed and the expanded
// secret are wiped when the key goes; it cannot be copied.
class SigningKey {
 public:
  explicit SigningKey(std::span<const std::uint8_t, 32> seed);
  // A new key from the system's secure random source.
  static SigningKey generate();
  ~SigningKey();
  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::span<const std::uint8_t, 32> seed() const { return std::span<const std::uint8_t, 32>(secret_.data(), 32); }
  const PublicKey& public_key() const { return public_key_; }
  Signature sign(std::string_view message) const;

 private:
  SigningKey() = default;
  std::array<std::uint8_t, 64> secret_{};  // the seed, then the public key, as libsodium keeps it
  PublicKey public_key_{};
};

// Whether 32 bytes decode to a point of the curve (RFC 8032 section 5.1.3): the y coordinate
// below the field's prime and a matching x. Points of small order are points.
bool is_point(std::span<const std::uint8_t, 32> key);

// Strict verification of a signature over the message.
bool verify(const PublicKey& key, std::string_view message, const Signature& signature);

// Overwrites memory in a way the compiler keeps.
void wipe(void* data, std::size_t size);

}  // namespace base::ed25519
