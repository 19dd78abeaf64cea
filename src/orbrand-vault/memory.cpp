#include "orbrand_vault/vault.hpp"

namespace orbrand_vault {

// Keys and copies are made outside the lock, so the mutex covers one map operation only.

base::Result<std::optional<std::string>> Memory::get(std::string_view service, std::string_view account) {
  const std::pair<std::string, std::string> key(service, account);
  std::lock_guard lock(mutex_);
  const auto it = items_.find(key);
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

base::Result<void> Memory::set(std::string_view service, std::string_view account, std::string_view value) {
  std::pair<std::string, std::string> key(service, account);
  std::string held(value);
  {
    std::lock_guard lock(mutex_);
    items_[std::move(key)].swap(held);
  }
  return {};  // `held` now has the replaced value, freed after the lock is let go
}

base::Result<void> Memory::delete_(std::string_view service, std::string_view account) {
  const std::pair<std::string, std::string> key(service, account);
  std::string removed;
  {
    std::lock_guard lock(mutex_);
    const auto it = items_.find(key);
    if (it == items_.end()) return {};
    removed.swap(it->second);
    items_.erase(it);
  }
  return {};
}

}  // namespace orbrand_vault
