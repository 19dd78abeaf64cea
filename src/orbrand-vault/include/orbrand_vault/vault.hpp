#pragma once
// Where the daemon keeps its secrets (sign-ins, tokens, the audit record signing key): one small
// interface keyed by a service and an account, with the user's keyring behind it on a desktop
// and a map in memory for tests.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace orbrand_vault {

// Every implementation may be called from many threads at once. Service, account and value are
// UTF-8 text; callers add their own context to an error.
class Vault {
 public:
  virtual ~Vault() = default;

  // The stored value, or none when there is no such item.
  virtual base::Result<std::optional<std::string>> get(std::string_view service,
                                                       std::string_view account) = 0;
  // Stores the value, replacing any earlier value of the same item.
  virtual base::Result<void> set(std::string_view service, std::string_view account,
                                 std::string_view value) = 0;
  // Removes the item; an item that is not there is no error.
  virtual base::Result<void> delete_(std::string_view service, std::string_view account) = 0;
};

// Secrets in the process only: they are gone when it ends. Never fails.
class Memory final : public Vault {
 public:
  base::Result<std::optional<std::string>> get(std::string_view service,
                                               std::string_view account) override;
  base::Result<void> set(std::string_view service, std::string_view account,
                         std::string_view value) override;
  base::Result<void> delete_(std::string_view service, std::string_view account) override;

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// Items of the freedesktop Secret Service (GNOME Keyring, KWallet) on the session bus, with the
// string attributes `service` and `account`. The bus is reached at the first call (and again
// after it went away), so making one never fails; every call that the keyring does not answer
// within `timeout` (a locked collection waiting on an unlock prompt) fails instead of holding its
// thread.
class SecretService final : public Vault {
 public:
  static constexpr std::chrono::milliseconds default_timeout = std::chrono::seconds(10);

  explicit SecretService(std::chrono::milliseconds timeout = default_timeout) : timeout_(timeout) {}

  base::Result<std::optional<std::string>> get(std::string_view service,
                                               std::string_view account) override;
  base::Result<void> set(std::string_view service, std::string_view account,
                         std::string_view value) override;
  base::Result<void> delete_(std::string_view service, std::string_view account) override;

 private:
  class Call;
  std::chrono::milliseconds timeout_;
};

// The process's vault: `Memory` when ORBRAND_VAULT is exactly "memory", else `SecretService`.
// Make it once and share it; two memory vaults do not see each other's items.
std::shared_ptr<Vault> default_vault();

}  // namespace orbrand_vault
