#include "orbrand_engine/gmail_slot.hpp"

#include "orbrand_engine/store_accounts.hpp"

namespace orbrand_engine {

std::shared_ptr<orbrand_connectors::gmail::Gmail> open_gmail(const std::filesystem::path& home,
                                                            const std::shared_ptr<orbrand_store::SharedStore>& store,
                                                            std::shared_ptr<orbrand_vault::Vault> vault) {
  return std::make_shared<orbrand_connectors::gmail::Gmail>(orbrand_connectors::oauth::OAuthClient::google(home),
                                                            std::move(vault),
                                                            std::make_shared<StoreAccounts>(store, "gmail"));
}

}  // namespace orbrand_engine
