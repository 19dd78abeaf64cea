#pragma once
// The access tokens of one provider's accounts, kept in memory until a minute before they end and
// refreshed one at a time from the refresh token in the vault. Shared by the Google and Microsoft
// clients.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "orbrand_connectors/oauth.hpp"

namespace orbrand_vault {
class Vault;
}

namespace orbrand_connectors {

class TokenCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Which refresh token a refresh answer writes over the stored one: only one that differs
  // (Google), or any it carries (Microsoft).
  enum class Store { Changed, Carried };

  // `provider` names the sign-in in the error without a client ("Google sign-in is not set up").
  TokenCache(std::string provider, Store store, Clock clock)
      : provider_(std::move(provider)), store_(store), clock_(std::move(clock)) {}

  // A cached access token of the account, else one refreshed with the refresh token stored under
  // (service, account); a refresh token from the answer is stored before the access token is
  // cached (a failed write caches nothing).
  base::Result<std::string> token(const std::optional<oauth::OAuthClient>& oauth, orbrand_vault::Vault& vault,
                                  std::string_view service, std::string_view account) const;
  // Drops the account's access token (after the provider refused it), so the next call refreshes.
  void forget(std::string_view account) const;

 private:
  struct Cached {
    std::string access;
    std::chrono::steady_clock::time_point expiry;
  };
  std::optional<std::string> cached(const std::string& account) const;

  std::string provider_;
  Store store_;
  Clock clock_;
  // Changed behind the const operations of the connectors that hold it.
  mutable std::mutex tokens_mutex_;
  mutable std::map<std::string, Cached, std::less<>> tokens_;
  mutable std::mutex refreshing_;
};

}  // namespace orbrand_connectors
