#pragma once
// The parts of the engine's start and of its small operations that work on the store alone:
// repairing what the last stop left, the settings read at start, the language and keep-awake
// choices, and the test mailbox's availability test.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "orbrand_store/shared_store.hpp"
#include "orbrand_engine/ntfy_settings.hpp"

namespace orbrand_engine {

class KeepAwake;

namespace startup {

// Bots left running or waiting become interrupted, runs left running are closed as interrupted
// now, delegated tasks under way go back to pending; when bots were interrupted, one info line
// says how many. The first store error fails it; what was written before stays.
base::Result<void> repair(orbrand_store::Store& store);

// The stored language becomes the process-wide language; without one it stays English.
base::Result<void> read_language(orbrand_store::Store& store);

// The stored push settings; none when unset or when the value does not read.
base::Result<std::optional<NtfySettings>> read_ntfy(orbrand_store::Store& store);

// Whether the test mailbox offers itself to the bot: only when the bot has no gmail, outlook or
// applemail connection. A store error answers no.
bool testpost_available(orbrand_store::SharedStore& store, std::string_view bot);

}  // namespace startup

// Stores "nb" or "en" for the code and then makes it the process-wide language; a store failure
// changes nothing.
base::Result<void> set_language(orbrand_store::SharedStore& store, std::string_view code);

// Without a choice the presence of the setting "keep_awake" decides; a no deletes it first. Then
// the child follows the wanted state, and a yes is stored ("1") only once the child holds the
// lock, so a refused one leaves the setting as it was. The store's lock is let go before the
// child is touched.
base::Result<bool> keep_awake(orbrand_store::SharedStore& store, KeepAwake& child, std::optional<bool> choice);

}  // namespace orbrand_engine
