// This machine's audit record key: an Ed25519 seed kept in the vault as 64 hexadecimal digits.

#include <mutex>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "orbrand_engine/proof.hpp"
#include "orbrand_vault/vault.hpp"

namespace orbrand_engine::proof {

namespace {

constexpr std::string_view damaged = "the audit record key in the keyring is damaged";

// Two first uses at once must not each make a key: one would sign with a key the vault no
// longer holds. Making is serialised here; other processes are covered by reading back.
std::mutex making;

void wipe(std::string& secret) {
  base::ed25519::wipe(secret.data(), secret.size());
  secret.clear();
}

// The key held by the item's text; the text is wiped.
base::Result<base::ed25519::SigningKey> key_from(std::string& item) {
  auto seed = unhex(item);
  wipe(item);
  if (!seed || seed->size() != 32) {
    if (seed) wipe(*seed);
    return base::fail(std::string(damaged));
  }
  base::ed25519::SigningKey key(std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(seed->data()), 32));
  wipe(*seed);
  return key;
}

}  // namespace

std::string hex(std::span<const std::uint8_t, 32> bytes) {
  return base::hex::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> unhex(std::string_view text) { return base::hex::decode(base::utf8::trim_white_space(text)); }

std::string fingerprint(std::string_view public_key_hex) {
  const auto bytes = unhex(public_key_hex);
  if (!bytes) return {};
  const auto digest = base::sha256(*bytes);
  const std::string digits = hex(digest);
  return digits.substr(0, 4) + " " + digits.substr(4, 4) + " " + digits.substr(8, 4) + " " + digits.substr(12, 4);
}

base::Result<base::ed25519::SigningKey> signing_key(orbrand_vault::Vault& vault) {
  auto item = TRY(vault.get(key_service, key_account));
  if (item) return key_from(*item);
  std::lock_guard lock(making);
  item = TRY(vault.get(key_service, key_account));
  if (item) return key_from(*item);
  auto made = base::ed25519::SigningKey::generate();
  std::string text = hex(made.seed());
  auto stored = vault.set(key_service, key_account, text);
  wipe(text);
  if (!stored.ok()) return std::move(stored).error();
  // The key used is the one the vault holds now, should another process have stored its own.
  item = TRY(vault.get(key_service, key_account));
  if (!item) return base::fail("the audit record key was stored but cannot be read back");
  return key_from(*item);
}

base::Result<std::optional<std::string>> public_key(orbrand_vault::Vault& vault) {
  auto item = TRY(vault.get(key_service, key_account));
  if (!item) return std::optional<std::string>();
  wipe(*item);
  const auto key = TRY(signing_key(vault));
  return std::optional<std::string>(hex(key.public_key()));
}

base::Result<ProofFile> signed_record(const ProofContent& content, orbrand_vault::Vault& vault) {
  std::string payload = payload_text(content);
  const auto key = TRY(signing_key(vault));
  const auto signature = key.sign(payload);
  return ProofFile{version, std::move(payload),
                   {hex(key.public_key()), base::base64::encode(std::string_view(
                                               reinterpret_cast<const char*>(signature.data()), signature.size()))}};
}

base::Result<std::string> signed_file(const ProofContent& content, orbrand_vault::Vault& vault) {
  return file_text(TRY(signed_record(content, vault)));
}

}  // namespace orbrand_engine::proof
