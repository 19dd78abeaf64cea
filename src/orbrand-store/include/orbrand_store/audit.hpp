#pragma once
// The audit log's rows and the hash that chains them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace orbrand_store {

// What a writer hands to `Store::audit`: one event.
struct AuditEntry {
  std::string kind{};  // a short word chosen by the writer, "tool_call" for a tool call
  std::optional<std::string> bot_id{};
  std::optional<std::string> run_id{};
  std::optional<std::string> tool{};
  std::optional<std::string> klass{};     // the tool's action class text
  std::optional<std::string> decision{};  // "allow", "allow_logged", "propose", ...
  std::string detail{};
  bool ok = false;
};

// One row as read back. Its JSON form (signed audit records) has the 12 keys in this order,
// absent optionals as null.
struct AuditRecord {
  std::int64_t id = 0;
  std::string at;  // exactly as stored, never parsed: the hash covers this text
  std::string kind;
  std::optional<std::string> bot;
  std::optional<std::string> run;
  std::optional<std::string> tool;
  std::optional<std::string> klass;
  std::optional<std::string> decision;
  std::string detail;
  bool ok = false;
  std::string prev_hash;
  std::string hash;

  // Whether `hash` matches this record's own fields and `prev_hash`; looks at no other row.
  bool hash_checks_out() const;

  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

// The `prev_hash` of the first row: 64 "0".
inline constexpr std::string_view audit_start_hash =
    "0000000000000000000000000000000000000000000000000000000000000000";

// SHA-256, as 64 lower-case hexadecimal digits, over ten values in this order, each as its byte
// length (unsigned 64-bit, little-endian) followed by its UTF-8 bytes: the previous hash, `at`,
// kind, bot id, run id, tool, class, decision, detail, and ok as "1" or "0". An absent value
// counts as the empty text, so absent and empty hash alike; stored chains rely on this.
std::string audit_hash(std::string_view prev_hash, std::string_view at, const AuditEntry& entry);

}  // namespace orbrand_store

template <>
inline constexpr auto base::json::describe<orbrand_store::AuditRecord> = base::json::record(
    "AuditRecord",
    base::json::field("id", &orbrand_store::AuditRecord::id),
    base::json::field("at", &orbrand_store::AuditRecord::at),
    base::json::field("kind", &orbrand_store::AuditRecord::kind),
    base::json::field("bot", &orbrand_store::AuditRecord::bot, base::json::null_when_absent),
    base::json::field("run", &orbrand_store::AuditRecord::run, base::json::null_when_absent),
    base::json::field("tool", &orbrand_store::AuditRecord::tool, base::json::null_when_absent),
    base::json::field("class", &orbrand_store::AuditRecord::klass, base::json::null_when_absent),
    base::json::field("decision", &orbrand_store::AuditRecord::decision, base::json::null_when_absent),
    base::json::field("detail", &orbrand_store::AuditRecord::detail),
    base::json::field("ok", &orbrand_store::AuditRecord::ok),
    base::json::field("prev_hash", &orbrand_store::AuditRecord::prev_hash),
    base::json::field("hash", &orbrand_store::AuditRecord::hash));
