/*
 * Hands out a sign-in's access token from memory, or trades the stored refresh token for a new
 * one. A lookup takes only tokens_mutex_; a refresh holds refreshing_ throughout and takes
 * tokens_mutex_ briefly inside it, so cached tokens stay readable during the network call.
 */
#include "orbrand_connectors/token_cache.hpp"

#include <algorithm>
#include <cstdint>

#include "orbrand_vault/vault.hpp"

namespace orbrand_connectors {

std::optional<std::string> TokenCache::cached(const std::string& account) const {
  const auto now = clock_();
  std::lock_guard lock(tokens_mutex_);
  const auto found = tokens_.find(account);
  if (found == tokens_.end() || !(now < found->second.expiry)) return std::nullopt;
  return found->second.access;
}

base::Result<std::string> TokenCache::token(const std::optional<oauth::OAuthClient>& oauth, orbrand_vault::Vault& vault,
                                            std::string_view service_view, std::string_view account_view) const {
  const std::string account(account_view);
  const std::string service(service_view);
  if (auto access = cached(account)) return std::move(*access);
  std::lock_guard refreshing(refreshing_);
  // Looked up again because another thread may have refreshed while this one waited for the lock.
  if (auto access = cached(account)) return std::move(*access);
  if (!oauth) return base::fail(provider_ + " sign-in is not set up");
  const auto stored = TRY(vault.get(service, account));
  if (!stored) return base::fail(account + " must be connected again");
  auto fresh = TRY(oauth->refresh(*stored));
  // Saved before the access token is cached or returned: if the vault write fails, the call fails
  // and nothing is cached.
  if (fresh.refresh_token && (store_ == Store::Carried || *fresh.refresh_token != *stored))
    TRY(vault.set(service, account, *fresh.refresh_token));
  // Used until a minute before the provider's stated end; a lifetime past ten years is read as ten.
  const std::uint64_t lifetime = std::min<std::uint64_t>(fresh.expires_in, 10ULL * 365 * 24 * 3600);
  // A lifetime of 3600 gives 3540 seconds; 60 or less gives 0, so the token is returned once and
  // the next call refreshes.
  const auto left = std::chrono::seconds(lifetime > 60 ? static_cast<std::int64_t>(lifetime - 60) : 0);
  const auto expiry = clock_() + left;
  {
    std::lock_guard lock(tokens_mutex_);
    tokens_.insert_or_assign(account, Cached{fresh.access_token, expiry});
  }
  return std::move(fresh.access_token);
}

void TokenCache::forget(std::string_view account) const {
  std::lock_guard lock(tokens_mutex_);
  if (const auto found = tokens_.find(account); found != tokens_.end()) tokens_.erase(found);
}

}  // namespace orbrand_connectors
