#pragma once
// The Outlook and Teams connectors as the engine builds them at start: two Graph clients with
// copies of Microsoft's sign-in client (none when sign-in is not set up), the vault that holds
// the accounts' refresh tokens (under "no.orbrand.microsoft" and "no.orbrand.teams"), and the
// store's answers for a bot's Outlook or Teams account, its address and its folder.

#include <filesystem>
#include <memory>

#include "orbrand_connectors/outlook.hpp"
#include "orbrand_connectors/teams.hpp"

namespace orbrand_store {
class SharedStore;
}

namespace orbrand_engine {

std::shared_ptr<orbrand_connectors::outlook::Outlook> open_outlook(
    const std::filesystem::path& home, const std::shared_ptr<orbrand_store::SharedStore>& store,
    std::shared_ptr<orbrand_vault::Vault> vault);

std::shared_ptr<orbrand_connectors::teams::Teams> open_teams(const std::filesystem::path& home,
                                                             const std::shared_ptr<orbrand_store::SharedStore>& store,
                                                             std::shared_ptr<orbrand_vault::Vault> vault);

}  // namespace orbrand_engine
