#pragma once
// The `proof` request: an audit record of a proposal or a period, written by the engine's record
// writer over the daemon's store, vault and folder of bot folders.

#include <filesystem>
#include <optional>
#include <string>

#include "base/beneath.hpp"
#include "base/instant.hpp"
#include "base/result.hpp"
#include "orbrandd/engine_operations.hpp"
#include "orbrand_ipc/case.hpp"

namespace orbrandd {

class Engine;

base::Result<ProofFiles> write_proof(Engine& engine, const std::optional<std::string>& action,
                                     const std::optional<std::string>& bot, std::optional<base::Instant> from,
                                     std::optional<base::Instant> to);

// The audit record of a case's decided proposals, written into the case package's folder; its
// JSON file.
base::Result<std::filesystem::path> write_case_proof(Engine& engine, const orbrand_ipc::Case& case_,
                                                     const std::vector<orbrand_ipc::Action>& decided,
                                                     std::string_view label, const base::Folder& folder);

}  // namespace orbrandd
