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
#include "orbrand_ipc/search_hit.hpp"
#include "orbrand_store/audit.hpp"

// The conversation items' descriptions are long; only the callers of these methods include them.
namespace tavik_core::model {
struct ItemContent;
struct TranscriptItem;
}  // namespace tavik_core::model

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

  // --- transcript items and search (transcripts.cpp, search.cpp) ---
  // A bot's one thread has the bot's id, so these take the bot's id where they mean the thread.
  // Callers include tavik_core/model/transcript_item.hpp, which few others need.

  // Appends with the next sequence number (1 for the first) in one immediate transaction, and
  // sets the bot's `last_line` and `last_activity_at` when the item tells something (a user
  // text, a top-level answer, an error notice). Fails with "bot id" for an id that is not a UUID.
  base::Result<tavik_core::model::TranscriptItem> append_item(std::string_view bot_id,
                                                              const tavik_core::model::ItemContent& content);
  // Replaces an item's content in place; its id, time and number, the bot's line and the search
  // index stay as they were. "no item {seq}" when the thread has no such item.
  base::Result<tavik_core::model::TranscriptItem> replace_item(std::string_view bot_id, std::int64_t seq,
                                                               const tavik_core::model::ItemContent& content);
  // The newest `limit` items numbered below `before` (all when none), oldest first. To page
  // back, pass the smallest number of the previous page.
  base::Result<std::vector<tavik_core::model::TranscriptItem>> items(std::string_view bot_id,
                                                                     std::optional<std::int64_t> before,
                                                                     std::uint32_t limit);
  // "no item {seq}" when the thread has no such item.
  base::Result<tavik_core::model::TranscriptItem> item(std::string_view bot_id, std::int64_t seq);
  // The latest `limit` items appended at or before `until`, oldest first.
  base::Result<std::vector<tavik_core::model::TranscriptItem>> items_until(std::string_view bot_id,
                                                                           base::Instant until,
                                                                           std::uint32_t limit);
  // The text of the latest assistant item, sub-agent answers included.
  base::Result<std::optional<std::string>> last_reply(std::string_view bot_id);
  // The text of the latest user item, untrimmed; none when it is empty or only white space.
  base::Result<std::optional<std::string>> last_user_text(std::string_view bot_id);
  // The user's and the assistant's items of every bot, archived ones included, that hold every
  // word of `text` (the last one as a prefix), best match first. Case and diacritics do not
  // matter; any character that is not a letter or digit separates words, so no input can make
  // the query invalid. Text without words gives no hits and runs no query.
  base::Result<std::vector<orbrand_ipc::SearchHit>> search(std::string_view text, std::uint32_t limit);

 private:
  struct Impl;
  friend struct detail::StoreAccess;
  explicit Store(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace orbrand_store
