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
#include "orbrand_store/audit.hpp"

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

 private:
  struct Impl;
  friend struct detail::StoreAccess;
  explicit Store(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace orbrand_store
