#pragma once
// Signed audit records: a JSON file whose `payload` string holds the pretty-printed content and
// whose `signature` holds this machine's Ed25519 public key and a signature over the payload's
// bytes. Anyone can check a record with the key inside it; on this machine it can also be
// compared with the hash-chained audit log and told apart from records signed elsewhere.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ed25519.hpp"
#include "base/instant.hpp"
#include "base/json.hpp"
#include "base/json_time.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"
#include "orbrand_ipc/action.hpp"
#include "orbrand_ipc/explain.hpp"
#include "orbrand_ipc/proposal.hpp"
#include "orbrand_policy/action_class.hpp"
#include "orbrand_policy/decision.hpp"
#include "orbrand_policy/reason.hpp"
#include "orbrand_store/audit.hpp"

namespace orbrand_store {
class Store;
}
namespace orbrand_vault {
class Vault;
}

namespace orbrand_engine::proof {

// The only version this build writes and reads.
inline constexpr std::uint32_t version = 1;

struct ProofSignature {
  std::string key;  // 64 lower-case hexadecimal digits: the Ed25519 public key
  std::string sig;  // the 64-byte signature over the payload, standard base64 (88 characters)
  friend bool operator==(const ProofSignature&, const ProofSignature&) = default;
};

struct ProofFile {
  std::uint32_t orbrand_proof = version;
  std::string payload;  // the pretty-printed ProofContent, without a final line feed
  ProofSignature signature;
  friend bool operator==(const ProofFile&, const ProofFile&) = default;
};

namespace scope {
struct Action {
  std::string id;  // the proposal's id
  friend bool operator==(const Action&, const Action&) = default;
};
struct Period {
  std::optional<std::string> bot;  // none: every bot
  base::Instant from;
  base::Instant to;
  friend bool operator==(const Period&, const Period&) = default;
};
struct Case {
  std::string id;
  std::string title;
  friend bool operator==(const Case&, const Case&) = default;
};
}  // namespace scope

// What a record covers; tagged by `kind`: "action", "period", "case".
using Scope = std::variant<scope::Action, scope::Period, scope::Case>;

// The system account the daemon runs under.
struct Account {
  std::string login;
  std::string name;  // the full name; empty when the system gives none

  // The effective user's login and the full name from the user database (the GECOS field up to
  // its first comma); none when the system names no login.
  static std::optional<Account> current();

  friend bool operator==(const Account&, const Account&) = default;
};

// The newest audit log entry when the record was made.
struct AuditHead {
  std::int64_t id = 0;
  std::string hash;
  friend bool operator==(const AuditHead&, const AuditHead&) = default;
};

// One tool call the bot made before proposing.
struct Source {
  base::Instant at;
  std::string tool;
  base::json::Value args;
  std::string sha256;  // of the call's answer text, 64 lower-case hexadecimal digits
  bool ok = false;
  friend bool operator==(const Source&, const Source&) = default;
};

// One proposal with what led to it and what came of it.
struct ProofAction {
  std::string id;
  std::string bot;
  std::string bot_name;  // the bot's id when the bot no longer exists
  std::string tool;
  orbrand_policy::ActionClass klass = orbrand_policy::ActionClass::Read;
  orbrand_ipc::Proposal proposal;
  base::json::Value payload;
  orbrand_ipc::ActionStatus status = orbrand_ipc::ActionStatus::Pending;
  std::optional<std::string> result;
  base::Instant created_at;
  std::optional<base::Instant> decided_at;
  std::optional<orbrand_ipc::DecidedVia> decided_via;
  std::optional<std::string> decided_by;  // left out, not null, when absent
  std::optional<base::Instant> executed_at;
  std::vector<std::string> checks;
  orbrand_ipc::Trigger trigger;
  std::vector<std::string> asked;
  std::vector<orbrand_ipc::ExplainStep> steps;
  std::vector<Source> sources;
  orbrand_policy::Decision decision = orbrand_policy::Decision::Propose;
  orbrand_policy::Reason reason;
  // As in the explanation: the tool, not the rules, made it a proposal. Written only when true.
  bool always_asks = false;
  std::vector<orbrand_store::AuditRecord> audit;
  friend bool operator==(const ProofAction&, const ProofAction&) = default;
};

// The signed content.
struct ProofContent {
  base::Instant made_at;
  std::string orbrand;  // the daemon's version
  Scope scope;
  std::optional<Account> account;
  std::vector<ProofAction> actions;
  std::optional<AuditHead> audit_head;  // none when the log was empty
  bool audit_intact = false;
  friend bool operator==(const ProofContent&, const ProofContent&) = default;
};

// --- reading and writing ---

// The payload text: pretty JSON, members in declaration order, no final line feed.
std::string payload_text(const ProofContent& content);
// The file's text: the pretty ProofFile and one line feed.
std::string file_text(const ProofFile& file);
// Strict readers: members in any order, unknown ones ignored, none twice, the required ones
// present, nothing but white space after the value. Errors end with " at line L column C".
base::Result<ProofFile> read_file(std::string_view text);
base::Result<ProofContent> read_content(std::string_view text);

// --- the machine's key (in the vault: service "no.orbrand.proof-key", account "ed25519-private") ---

inline constexpr std::string_view key_service = "no.orbrand.proof-key";
inline constexpr std::string_view key_account = "ed25519-private";

// The signing key; made and stored on first use. Making it is serialised within the process,
// and the key used is the one read back from the vault after storing.
base::Result<base::ed25519::SigningKey> signing_key(orbrand_vault::Vault& vault);
// The public key as 64 hexadecimal digits; none when there is no key yet. Never makes one.
base::Result<std::optional<std::string>> public_key(orbrand_vault::Vault& vault);
// The first 16 hexadecimal digits of the SHA-256 of the key's bytes in four groups of four
// ("3f2a 9c01 77de 0b45"); empty when the text is not hexadecimal.
std::string fingerprint(std::string_view public_key_hex);
// 32 bytes as 64 lower-case hexadecimal digits.
std::string hex(std::span<const std::uint8_t, 32> bytes);
// Hexadecimal text, trimmed of white space, as bytes; none for an odd length or a non-digit.
std::optional<std::string> unhex(std::string_view text);

// Signs the content with the machine's key: the file, and its text ready to be written.
base::Result<ProofFile> signed_record(const ProofContent& content, orbrand_vault::Vault& vault);
base::Result<std::string> signed_file(const ProofContent& content, orbrand_vault::Vault& vault);

// --- verifying ---

struct Verified {
  ProofContent content;
  std::string key;  // the record's key exactly as written
  std::vector<std::int64_t> hash_mismatches;
  // Quoted entries this machine's log lacks or holds otherwise, then the head's id when its hash
  // differs; none without a store.
  std::optional<std::vector<std::int64_t>> differs;
  bool log_intact = false;  // false without a store
  // Whether the record's key is this machine's; none without a vault, without a key here, or when
  // the vault could not give it.
  std::optional<bool> this_mac;
  // Why this machine's key could not be read (no keyring on this system, a damaged key): the
  // record is checked all the same, only not compared with it.
  std::optional<std::string> key_unreadable;
};

// Checks a record's text; the store (read only) and the vault are optional. Checking needs only
// the key inside the record, so a vault that fails leaves the comparison out instead of failing.
base::Result<Verified> verify(std::string_view text, orbrand_store::Store* store, orbrand_vault::Vault* vault);

}  // namespace orbrand_engine::proof

template <>
inline constexpr auto base::json::describe<orbrand_engine::proof::ProofSignature> =
    base::json::record("ProofSignature", base::json::field("key", &orbrand_engine::proof::ProofSignature::key),
                       base::json::field("sig", &orbrand_engine::proof::ProofSignature::sig))
        .without_array_form();

template <>
inline constexpr auto base::json::describe<orbrand_engine::proof::ProofFile> =
    base::json::record("ProofFile",
                       base::json::field("orbrand_proof", &orbrand_engine::proof::ProofFile::orbrand_proof),
                       base::json::field("payload", &orbrand_engine::proof::ProofFile::payload),
                       base::json::field("signature", &orbrand_engine::proof::ProofFile::signature))
        .without_array_form();

template <>
inline constexpr auto base::json::describe<orbrand_engine::proof::scope::Action> =
    base::json::record("Action", base::json::field("id", &orbrand_engine::proof::scope::Action::id))
        .without_array_form();

template <>
inline constexpr auto base::json::describe<orbrand_engine::proof::scope::Period> =
    base::json::record("Period",
                       base::json::field("bot", &orbrand_engine::proof::scope::Period::bot, base::json::null_when_absent),
                       base::json::field("from", &orbrand_engine::proof::scope::Period::from),
                       base::json::field("to", &orbrand_engine::proof::scope::Period::to))
        .without_array_form();

template <>
inline constexpr auto base::json::describe<orbrand_engine::proof::scope::Case> =
    base::json::record("Case", base::json::field("id", &orbrand_engine::proof::scope::Case::id),
                       base::json::field("title", &orbrand_engine::proof::scope::Case::title))
        .without_array_form();

template <>
inline constexpr auto base::json::describe<orbrand_engine::proof::Scope> =
    base::json::tagged_union<orbrand_engine::proof::Scope>("Scope", "kind", "action", "period", "case")
        .without_array_form();

template <>
inline constexpr auto base::json::describe<orbrand_engine::proof::Account> =
    base::json::record("Account", base::json::field("login", &orbrand_engine::proof::Account::login),
                       base::json::field("name", &orbrand_engine::proof::Account::name))
        .without_array_form();

template <>
inline constexpr auto base::json::describe<orbrand_engine::proof::AuditHead> =
    base::json::record("AuditHead", base::json::field("id", &orbrand_engine::proof::AuditHead::id),
                       base::json::field("hash", &orbrand_engine::proof::AuditHead::hash))
        .without_array_form();

template <>
inline constexpr auto base::json::describe<orbrand_engine::proof::Source> =
    base::json::record("Source", base::json::field("at", &orbrand_engine::proof::Source::at),
                       base::json::field("tool", &orbrand_engine::proof::Source::tool),
                       base::json::field("args", &orbrand_engine::proof::Source::args),
                       base::json::field("sha256", &orbrand_engine::proof::Source::sha256),
                       base::json::field("ok", &orbrand_engine::proof::Source::ok))
        .without_array_form();

template <>
inline constexpr auto base::json::describe<orbrand_engine::proof::ProofAction> =
    base::json::record(
        "ProofAction", base::json::field("id", &orbrand_engine::proof::ProofAction::id),
        base::json::field("bot", &orbrand_engine::proof::ProofAction::bot),
        base::json::field("bot_name", &orbrand_engine::proof::ProofAction::bot_name),
        base::json::field("tool", &orbrand_engine::proof::ProofAction::tool),
        base::json::field("class", &orbrand_engine::proof::ProofAction::klass),
        base::json::field("proposal", &orbrand_engine::proof::ProofAction::proposal),
        base::json::field("payload", &orbrand_engine::proof::ProofAction::payload),
        base::json::field("status", &orbrand_engine::proof::ProofAction::status),
        base::json::field("result", &orbrand_engine::proof::ProofAction::result, base::json::null_when_absent),
        base::json::field("created_at", &orbrand_engine::proof::ProofAction::created_at),
        base::json::field("decided_at", &orbrand_engine::proof::ProofAction::decided_at, base::json::null_when_absent),
        base::json::field("decided_via", &orbrand_engine::proof::ProofAction::decided_via, base::json::null_when_absent),
        base::json::field("decided_by", &orbrand_engine::proof::ProofAction::decided_by, base::json::omit_when_absent),
        base::json::field("executed_at", &orbrand_engine::proof::ProofAction::executed_at, base::json::null_when_absent),
        base::json::field("checks", &orbrand_engine::proof::ProofAction::checks),
        base::json::field("trigger", &orbrand_engine::proof::ProofAction::trigger),
        base::json::field("asked", &orbrand_engine::proof::ProofAction::asked),
        base::json::field("steps", &orbrand_engine::proof::ProofAction::steps),
        base::json::field("sources", &orbrand_engine::proof::ProofAction::sources),
        base::json::field("decision", &orbrand_engine::proof::ProofAction::decision),
        base::json::field("reason", &orbrand_engine::proof::ProofAction::reason),
        base::json::field("always_asks", &orbrand_engine::proof::ProofAction::always_asks, base::json::only_when_true),
        base::json::field("audit", &orbrand_engine::proof::ProofAction::audit))
        .without_array_form();

// `account` may be missing (read as none); `audit_head` must be there, null or not.
template <>
inline constexpr auto base::json::describe<orbrand_engine::proof::ProofContent> =
    base::json::record(
        "ProofContent", base::json::field("made_at", &orbrand_engine::proof::ProofContent::made_at),
        base::json::field("orbrand", &orbrand_engine::proof::ProofContent::orbrand),
        base::json::field("scope", &orbrand_engine::proof::ProofContent::scope),
        base::json::field("account", &orbrand_engine::proof::ProofContent::account, base::json::null_when_absent),
        base::json::field("actions", &orbrand_engine::proof::ProofContent::actions),
        base::json::field("audit_head", &orbrand_engine::proof::ProofContent::audit_head, base::json::required),
        base::json::field("audit_intact", &orbrand_engine::proof::ProofContent::audit_intact))
        .without_array_form();
