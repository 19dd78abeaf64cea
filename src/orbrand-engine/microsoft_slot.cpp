/*
 * Builds the Outlook and Teams connectors from the same parts: a Microsoft OAuth client, the vault
 * and an account list in the store. Teams works through an Outlook object of its own, whose
 * accounts are listed under "teams" and not "outlook".
 */
#include "orbrand_engine/microsoft_slot.hpp"

#include "orbrand_engine/store_accounts.hpp"

namespace orbrand_engine {

std::shared_ptr<orbrand_connectors::outlook::Outlook> open_outlook(
    const std::filesystem::path& home, const std::shared_ptr<orbrand_store::SharedStore>& store,
    std::shared_ptr<orbrand_vault::Vault> vault) {
  return std::make_shared<orbrand_connectors::outlook::Outlook>(
      orbrand_connectors::oauth::OAuthClient::microsoft(home), std::move(vault),
      std::make_shared<StoreAccounts>(store, "outlook"));
}

std::shared_ptr<orbrand_connectors::teams::Teams> open_teams(const std::filesystem::path& home,
                                                             const std::shared_ptr<orbrand_store::SharedStore>& store,
                                                             std::shared_ptr<orbrand_vault::Vault> vault) {
  auto graph = std::make_shared<orbrand_connectors::outlook::Outlook>(
      orbrand_connectors::oauth::OAuthClient::microsoft(home), std::move(vault),
      std::make_shared<StoreAccounts>(store, "teams"));
  // Set before Teams takes the object over, so that Teams does not use it under another vault
  // service name.
  graph->set_service(std::string(orbrand_connectors::outlook::teams_vault_service));
  return std::make_shared<orbrand_connectors::teams::Teams>(std::move(graph));
}

}  // namespace orbrand_engine
