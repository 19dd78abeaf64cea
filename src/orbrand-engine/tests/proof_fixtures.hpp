#pragma once
// Audit record contents for the tests, and small edits of their JSON text.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orbrand_engine/proof.hpp"
#include "orbrand_store/audit.hpp"
#include "orbrand_vault/vault.hpp"

namespace proof_fixtures {

base::Instant at(std::string_view rfc3339);

// An audit log entry as the store keeps it, its hash computed by the log's own rule.
orbrand_store::AuditRecord entry(std::int64_t id, std::string prev_hash, std::string kind, std::string detail,
                                 std::optional<std::string> run = "run-1");

// One decided proposal with every member filled, quoting the given audit entries.
orbrand_engine::proof::ProofAction action(std::string id, std::vector<orbrand_store::AuditRecord> audit = {});

// A record of one proposal with an account and a head.
orbrand_engine::proof::ProofContent rich_content();

// A record of a period of all bots, without account, actions or head.
orbrand_engine::proof::ProofContent bare_content();

// The text without the member `name` that stands at `indent` spaces (its whole value, and the
// comma it leaves behind); the text unchanged when there is none.
std::string without_member(std::string_view text, int indent, std::string_view name);

// Fills a new store at `database` with 100,000 audit entries and returns the signed file of a
// record of 20 proposals quoting 100 entries each, spread over the log (for the benchmarks).
std::string large_log_record(const std::filesystem::path& database, orbrand_vault::Vault& vault);

}  // namespace proof_fixtures
