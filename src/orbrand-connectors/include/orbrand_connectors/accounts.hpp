#pragma once
// How a connector learns which account, mail alias and folder belong to a bot. The engine makes
// one for each connector id, answering from the bot's stored connections and settings.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orbrand_connectors {

// Called from any thread; a store failure reads as none.
class Accounts {
 public:
  virtual ~Accounts() = default;

  // The account this connector is connected to for the bot (for mail, the mailbox address).
  virtual std::optional<std::string> account_for(std::string_view bot) const = 0;
  // The address the bot answers to, when it has its own.
  virtual std::optional<std::string> alias_for(std::string_view bot) const = 0;
  // The bot's own folder: the user's folder of bot folders joined with the bot's name.
  virtual std::optional<std::filesystem::path> folder_for(std::string_view bot) const = 0;
};

}  // namespace orbrand_connectors
