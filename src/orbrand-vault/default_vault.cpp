#include <cstdlib>
#include <cstring>

#include "orbrand_vault/vault.hpp"

namespace orbrand_vault {

std::shared_ptr<Vault> default_vault() {
  // Exactly "memory": any other spelling, spacing or encoding keeps the secrets in the keyring.
  const char* choice = std::getenv("ORBRAND_VAULT");
  if (choice != nullptr && std::strcmp(choice, "memory") == 0) return std::make_shared<Memory>();
  return std::make_shared<SecretService>();
}

}  // namespace orbrand_vault
