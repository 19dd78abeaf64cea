#pragma once
// The connectors' view of a bot's account, mail alias and folder, answered from the store: one
// instance per account-using connector, made when the connectors are built.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orbrand_connectors/accounts.hpp"

namespace orbrand_store {
class SharedStore;
}

namespace orbrand_engine {

class StoreAccounts final : public orbrand_connectors::Accounts {
 public:
  StoreAccounts(std::shared_ptr<orbrand_store::SharedStore> store, std::string connector)
      : store_(std::move(store)), connector_(std::move(connector)) {}

  // Each takes the store's lock for its one read; a store error, a missing bot included, is none.
  std::optional<std::string> account_for(std::string_view bot) const override;
  std::optional<std::string> alias_for(std::string_view bot) const override;
  // The folder of bot folders joined with the bot's name made safe for a file name.
  std::optional<std::filesystem::path> folder_for(std::string_view bot) const override;

  const std::string& connector() const { return connector_; }

 private:
  std::shared_ptr<orbrand_store::SharedStore> store_;
  std::string connector_;
};

}  // namespace orbrand_engine
