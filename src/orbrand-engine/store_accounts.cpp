#include "orbrand_engine/store_accounts.hpp"

#include "orbrand_engine/documents.hpp"
#include "orbrand_ipc/paths.hpp"
#include "orbrand_store/shared_store.hpp"

namespace orbrand_engine {

std::optional<std::string> StoreAccounts::account_for(std::string_view bot) const {
  auto account = store_->lock()->connection(bot, connector_);
  if (!account) return std::nullopt;
  return std::move(*account);
}

std::optional<std::string> StoreAccounts::alias_for(std::string_view bot) const {
  auto found = store_->lock()->bot(bot);
  if (!found) return std::nullopt;
  return std::move(found->mail_alias);
}

std::optional<std::filesystem::path> StoreAccounts::folder_for(std::string_view bot) const {
  auto found = store_->lock()->bot(bot);
  if (!found) return std::nullopt;
  return orbrand_ipc::folders_dir() / documents::plain(found->name);
}

}  // namespace orbrand_engine
