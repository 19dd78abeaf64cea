#pragma once
// The `proof` request: an audit record of a proposal or a period, written by the engine's record
// writer over the daemon's store, vault and folder of bot folders.

#include <optional>
#include <string>

#include "base/instant.hpp"
#include "base/result.hpp"
#include "orbrandd/engine_operations.hpp"

namespace orbrandd {

class Engine;

base::Result<ProofFiles> write_proof(Engine& engine, const std::optional<std::string>& action,
                                     const std::optional<std::string>& bot, std::optional<base::Instant> from,
                                     std::optional<base::Instant> to);

}  // namespace orbrandd
