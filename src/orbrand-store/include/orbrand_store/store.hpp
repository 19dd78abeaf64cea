#pragma once
// The daemon's database handle: one SQLite connection to `orbrand.db` plus the audit-chain
// checkpoint kept in memory.
//
// A handle is used by one thread at a time. The connection is opened without SQLite's own mutex,
// so whoever shares a handle between threads wraps it in one mutex held for each whole call (the
// daemon does). Another process reads the same file through its own handle while the daemon
// writes; either side waits up to 5000 ms for a lock held by the other.
//
// Every operation returns its result or an error; errors carry SQLite's own message, under a
// context where one helps. The store never retries, logs or aborts. Each store topic (bots,
// transcripts, proposals, ...) adds its operations as methods here, defined in its own source
// file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.hpp"
#include "base/result.hpp"
#include "orbrand_ipc/bot.hpp"
#include "orbrand_ipc/connection.hpp"
#include "orbrand_ipc/memory.hpp"
#include "orbrand_store/audit.hpp"
#include "orbrand_store/facts.hpp"

namespace orbrand_store {

// Where every "now" the store writes comes from.
using Clock = std::function<base::Instant()>;

struct OpenOptions {
  // Empty: the system clock.
  Clock clock{};
  // Empty: the 32 scripts of this build. Tests give their own list; the version a handle
  // accepts is the length of the list it was opened with.
  std::optional<std::span<const std::string_view>> migrations{};
};

// An audit entry id with its hash: the newest row, or the point up to which the chain was found
// whole (id 0 stands for the start of the log).
struct AuditPoint {
  std::int64_t id = 0;
  std::string hash;
  friend bool operator==(const AuditPoint&, const AuditPoint&) = default;
};

namespace detail {
struct StoreAccess;
}

class Store {
 public:
  // Opens read-write, creating the file and the folders above it when missing, applies the
  // connection settings and runs every missing migration. A new file is made mode 0600 and new
  // folders 0700: the file holds mail, transcripts and tokens. Files and folders that exist
  // keep their modes.
  static base::Result<Store> open(const std::filesystem::path& path, const OpenOptions& options = {});
  // Opens an existing file for reading only, changing nothing: no settings but the busy
  // timeout, no migration; an older schema is accepted as it is.
  static base::Result<Store> open_readonly(const std::filesystem::path& path, const OpenOptions& options = {});

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // The clock given at opening.
  base::Instant now() const;

  // --- audit log (audit.cpp) ---

  // Appends one row in one immediate transaction: either the whole row or nothing.
  base::Result<void> audit(const AuditEntry& entry);
  // The row with the highest id; none for an empty log.
  base::Result<std::optional<AuditPoint>> audit_head();
  base::Result<std::optional<AuditRecord>> audit_record(std::int64_t id);
  // The rows of a run, in id order.
  base::Result<std::vector<AuditRecord>> audit_records(std::string_view run_id);
  // Walks the whole chain: the number of rows found whole, or "the audit log is broken at
  // entry {id}" naming the first row that does not link or does not match its hash.
  base::Result<std::uint64_t> verify_audit();
  // Walks the rows after `id`, the first of which must carry `hash` as its previous hash.
  base::Result<std::uint64_t> verify_audit_from(std::int64_t id, std::string_view hash);
  // Whether the chain is whole, walking only from the checkpoint of the last walk on. Every
  // failure reads as false.
  bool audit_intact();
  // The point up to which this handle last found the chain whole: the entry before the newest
  // one walked, so the next check looks at that newest entry again. Never written to the file.
  const std::optional<AuditPoint>& audit_checkpoint() const;

  // --- bots and settings (bots.cpp) ---

  // A new bot with its one thread (whose id is the bot's), both or neither. Name, role and
  // instructions are trimmed; "a bot needs a name" when no name remains. A blank model is none.
  base::Result<orbrand_ipc::Bot> create_bot(const orbrand_ipc::NewBot& bot);
  // Merges the patch into the stored bot and returns it as read back. Switching the agent clears
  // the agent session id. A token budget above the largest signed 64-bit number is refused, as
  // is a name that is blank after trimming; nothing is written then.
  base::Result<orbrand_ipc::Bot> update_bot(std::string_view id, const orbrand_ipc::BotPatch& patch);
  // The bot, archived or not, with its pending count, today's cost and running start computed
  // now; "no bot {id}" without a row.
  base::Result<orbrand_ipc::Bot> bot(std::string_view id);
  // Every bot not archived, the most recently active (or created) first.
  base::Result<std::vector<orbrand_ipc::Bot>> bots();
  // Like the setters below: an id without a row changes nothing and is no error.
  base::Result<void> set_status(std::string_view id, orbrand_ipc::BotStatus status);
  // The agent program's resume id for the bot; none when unset or without a row.
  base::Result<std::optional<std::string>> agent_session(std::string_view id);
  base::Result<void> set_agent_session(std::string_view id, const std::optional<std::string>& session);
  base::Result<std::optional<std::string>> setting(std::string_view key);
  // None removes the key.
  base::Result<void> set_setting(std::string_view key, const std::optional<std::string>& value);

  // --- memories and skills (memories.cpp) ---

  // A new memory without an id, else a change of the bot's memory with that id ("no memory
  // {id}" when the bot has none). The text is trimmed and must hold 1 to 2000 characters.
  base::Result<orbrand_ipc::Memory> save_memory(std::string_view bot, const std::optional<std::string>& id,
                                                std::string_view text, std::string_view written_by,
                                                bool after_outside_text);
  // Oldest first.
  base::Result<std::vector<orbrand_ipc::Memory>> memories(std::string_view bot);
  base::Result<orbrand_ipc::Memory> memory(std::string_view id);
  // The memory as it was.
  base::Result<orbrand_ipc::Memory> delete_memory(std::string_view id);
  // A skill whose trimmed name matches one of the bot's skills ignoring ASCII case replaces it
  // in place (its id and age stay); otherwise a new skill.
  base::Result<orbrand_ipc::Skill> save_skill(const NewSkill& skill);
  // Oldest first.
  base::Result<std::vector<orbrand_ipc::Skill>> skills(std::string_view bot);
  base::Result<orbrand_ipc::Skill> skill(std::string_view id);
  // The skill as it was.
  base::Result<orbrand_ipc::Skill> delete_skill(std::string_view id);

  // --- connections and facts met in outside text (facts.cpp) ---

  // The account the bot uses with the connector.
  base::Result<std::optional<std::string>> connection(std::string_view bot, std::string_view connector);
  // Ordered by connector.
  base::Result<std::vector<orbrand_ipc::Connection>> connections(std::string_view bot);
  // Replaces an earlier account of the same connector; the connection time is now.
  base::Result<void> set_connection(std::string_view bot, std::string_view connector, std::string_view account);
  // None when the bot had no such connection (nothing is deleted then).
  base::Result<std::optional<RemovedConnection>> remove_connection(std::string_view bot, std::string_view connector);
  base::Result<bool> connection_used(std::string_view connector, std::string_view account);
  // Records the pair as met now; the first meeting's time stays.
  base::Result<void> see_account(std::string_view counterparty, std::string_view account);
  // Records the invoice as met now; another amount for the same number is another invoice.
  base::Result<void> see_invoice(std::string_view supplier, std::string_view number, std::int64_t amount);
  // In no particular order.
  base::Result<std::vector<SeenInvoice>> invoices_of(std::string_view supplier);
  // The other sides met with the key, in no particular order.
  base::Result<std::vector<SeenPair>> seen(SeenBy by, std::string_view key);
  // None also when the stored record or its time cannot be read, so the caller fetches anew.
  base::Result<std::optional<StoredOrganisation>> organisation(std::string_view number);
  // Replaces the number's record, fetched now.
  base::Result<void> save_organisation(std::string_view number, const orbrand_ipc::OrgStatus& status);

 private:
  struct Impl;
  friend struct detail::StoreAccess;
  explicit Store(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace orbrand_store
