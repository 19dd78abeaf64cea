/*
 * Keeps, for each key, the hosts a bot may reach and the secret it must present. Setting a key
 * replaces its whole entry, forgetting it removes the entry, and a request is allowed only if the
 * bot is known, the secret matches and the host and port fit. The map is shared under one mutex.
 */
#include "orbrand_engine/bot_egress.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

#include "base/hex.hpp"

namespace orbrand_engine {

namespace egress = orbrand_sandbox::egress;

// Returns 32 random bytes as 64 hex digits, or a failure with OpenSSL's error text.
base::Result<std::string> BotEgress::new_secret() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    const unsigned long code = ERR_get_error();
    char text[256] = "no error text";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return base::fail(std::string("the random source failed: ") + text);
  }
  std::string secret = base::hex::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // A plain memset of a dying buffer may be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return secret;
}

void BotEgress::set(std::string_view key, const std::vector<std::string>& hosts, std::string secret) {
  // Built before the lock is taken, so normalizing hosts does not hold up allows.
  auto entry = std::make_shared<Entry>();
  entry->allowed.hosts.reserve(hosts.size());
  for (const auto& host : hosts) entry->allowed.hosts.push_back(egress::normalize(host));
  entry->allowed.ports = {443};
  entry->secret = std::move(secret);
  std::shared_ptr<const Entry> replaced;  // freed after the lock
  std::lock_guard lock(mutex_);
  auto& slot = entries_[std::string(key)];
  replaced = std::exchange(slot, std::move(entry));
}

void BotEgress::forget(std::string_view key) {
  std::shared_ptr<const Entry> dropped;  // freed after the lock
  std::lock_guard lock(mutex_);
  if (const auto found = entries_.find(key); found != entries_.end()) {
    dropped = std::move(found->second);
    entries_.erase(found);
  }
}

bool BotEgress::allows(const std::optional<std::string>& bot, const std::optional<std::string>& secret,
                       std::string_view host, std::uint16_t port) const {
  if (!bot || !secret) return false;
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(*bot);
  if (found == entries_.end()) return false;
  return egress::secret_matches(found->second->secret, *secret) && found->second->allowed.matches(host, port);
}

}  // namespace orbrand_engine
