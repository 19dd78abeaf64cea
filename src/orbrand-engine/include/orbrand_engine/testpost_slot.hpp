#pragma once
// The test mailbox as the engine opens it at start: the folder `testpost` in the home folder,
// offered to a bot only while it has no gmail, outlook or applemail connection, with the store's
// answers for the bot's address and folder.

#include <filesystem>
#include <memory>

#include "base/result.hpp"
#include "orbrand_connectors/testpost.hpp"

namespace orbrand_store {
class SharedStore;
}

namespace orbrand_engine {

// The connector for the test mailbox's slot; the operating system's error stops the start.
base::Result<std::shared_ptr<orbrand_connectors::testpost::Testpost>> open_testpost(
    const std::filesystem::path& home, const std::shared_ptr<orbrand_store::SharedStore>& store);

}  // namespace orbrand_engine
