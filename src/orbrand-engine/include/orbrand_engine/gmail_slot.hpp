#pragma once
// The Gmail connector as the engine builds it at start: Google's sign-in client (from the
// settings or google.json in the home folder, none when sign-in is not set up), the vault that
// holds the accounts' refresh tokens, and the store's answers for a bot's Google account, its
// address and its folder.

#include <filesystem>
#include <memory>

#include "orbrand_connectors/gmail.hpp"

namespace orbrand_store {
class SharedStore;
}

namespace orbrand_engine {

std::shared_ptr<orbrand_connectors::gmail::Gmail> open_gmail(const std::filesystem::path& home,
                                                            const std::shared_ptr<orbrand_store::SharedStore>& store,
                                                            std::shared_ptr<orbrand_vault::Vault> vault);

}  // namespace orbrand_engine
