/*
 * Makes, uses and checks Ed25519 signatures through libsodium, while OpenSSL's big numbers serve
 * the separate question of whether 32 bytes encode a curve point. A key is expanded from a seed
 * into a secret and a public half; signing reads the secret half, and verification needs just the
 * public one. Secret bytes are wiped when a key is destroyed or moved from, so a moved-from key
 * must not sign.
 */
#include "base/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>

namespace base::ed25519 {

namespace {

// libsodium's functions may be used only after sodium_init, which is safe to call from many
// threads; it fails only when the system has no random source at all.
void ready() {
  static const bool done = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)done;
}

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

}  // namespace

SigningKey::SigningKey(std::span<const std::uint8_t, 32> seed) {
  ready();
  crypto_sign_ed25519_seed_keypair(public_key_.data(), secret_.data(), seed.data());
}

SigningKey SigningKey::generate() {
  ready();
  Seed seed;
  randombytes_buf(seed.data(), seed.size());
  SigningKey key(seed);
  wipe(seed.data(), seed.size());
  return key;
}

SigningKey::~SigningKey() { wipe(secret_.data(), secret_.size()); }

SigningKey::SigningKey(SigningKey&& other) noexcept : secret_(other.secret_), public_key_(other.public_key_) {
  wipe(other.secret_.data(), other.secret_.size());
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  // Without this test a self-move would wipe the key's own secret.
  if (this != &other) {
    secret_ = other.secret_;
    public_key_ = other.public_key_;
    wipe(other.secret_.data(), other.secret_.size());
  }
  return *this;
}

Signature SigningKey::sign(std::string_view message) const {
  // ready() is not repeated here, since building a key from its seed has already called it.
  Signature signature{};
  crypto_sign_ed25519_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                               message.size(), secret_.data());
  return signature;
}

bool is_point(std::span<const std::uint8_t, 32> key) {
  // y is the little-endian number without the top bit, which is the sign of x.
  std::array<std::uint8_t, 32> y_bytes;
  // BN_bin2bn reads big-endian, so the bytes are reversed and the sign bit lands in y_bytes[0].
  for (int i = 0; i < 32; ++i) y_bytes[static_cast<std::size_t>(i)] = key[static_cast<std::size_t>(31 - i)];
  const bool x_odd = (y_bytes[0] & 0x80) != 0;
  y_bytes[0] &= 0x7f;
  const std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p(BN_new()), y(BN_bin2bn(y_bytes.data(), 32, nullptr)), d(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()),
      one(BN_new());
  if (!ctx || !p || !y || !d || !u || !v || !x2 || !one) return false;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  // Only the reduced form counts: y = p would otherwise pass as a second encoding of 0.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  BN_one(one.get());
  Bn numerator(BN_new()), denominator(BN_new());
  BN_set_word(numerator.get(), 121665);
  BN_sub(numerator.get(), p.get(), numerator.get());
  BN_set_word(denominator.get(), 121666);
  BN_mod_inverse(denominator.get(), denominator.get(), p.get(), ctx.get());
  BN_mod_mul(d.get(), numerator.get(), denominator.get(), p.get(), ctx.get());
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  BN_mod_sqr(u.get(), y.get(), p.get(), ctx.get());
  // v must be derived while u still holds y^2; u becomes y^2 - 1 only afterwards.
  BN_mod_mul(v.get(), d.get(), u.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), u.get(), one.get(), p.get(), ctx.get());
  if (BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
  BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  // This happens for y = 1 and y = p - 1: the byte 01 followed by 31 zeros passes, but not with
  // the top bit of the last byte set.
  if (BN_is_zero(x2.get())) return !x_odd;  // x = 0 has no negative
  Bn x(BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get()));
  // No root means x^2 is not a square, so no point has this y. The error is cleared so that later
  // OpenSSL calls on this thread don't find it. When a root exists, x and p - x differ in parity,
  // so either sign bit is valid.
  if (!x) {
    ERR_clear_error();
    return false;
  }
  return true;
}

bool verify(const PublicKey& key, std::string_view message, const Signature& signature) {
  ready();
  return crypto_sign_ed25519_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                             message.size(), key.data()) == 0;
}

void wipe(void* data, std::size_t size) {
  ready();
  sodium_memzero(data, size);
}

}  // namespace base::ed25519
