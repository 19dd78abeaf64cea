#pragma once
// Writing audit records: one decided proposal, or every proposal decided in a period, gathered
// with what led to it (its explanation, the tool calls the bot made before it, its audit log
// entries, the card's warnings), signed with this machine's key and saved as a JSON file and a
// PDF with one base name. Everything here blocks; the daemon runs it on its blocking pool.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/beneath.hpp"
#include "base/instant.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"
#include "orbrand_engine/proof.hpp"
#include "orbrand_engine/proof_pdf.hpp"
#include "orbrand_engine/replay.hpp"

namespace orbrand_ipc {
struct Action;
struct Explanation;
}  // namespace orbrand_ipc
namespace orbrand_store {
class SharedStore;
}

namespace orbrand_engine {
class Shared;
}

namespace orbrand_engine::proof {

// The two files of a record, full paths.
struct Written {
  std::filesystem::path pdf;
  std::filesystem::path json;
  friend bool operator==(const Written&, const Written&) = default;
};

// One tool call as the bot's thread recorded it, and a span of time, both ends included.
using RecordedCall = replay::Call;
using Window = replay::Span;

// What the writer asks of the engine's explanations: a proposal's explanation, and the tool
// calls a bot made, read from its thread.
class Explanations {
 public:
  virtual ~Explanations() = default;
  // The proposal's explanation. Takes the store's lock itself; never called with it held.
  virtual base::Result<orbrand_ipc::Explanation> explain(std::string_view action) = 0;
  // The bot's recorded calls within each window, one list per window in the windows' order. A
  // record asks once per bot, so the thread is read once however many proposals it covers.
  // Called with the store's lock held.
  virtual base::Result<std::vector<std::vector<RecordedCall>>> calls_in(orbrand_store::Store& store,
                                                                        std::string_view bot,
                                                                        std::span<const Window> windows) = 0;
};

// The PDF writer's signature, so that a test can make it fail.
using Render = std::function<base::Result<std::string>(std::string_view title, std::string_view footer,
                                                       std::span<const proof_pdf::Line> lines)>;

struct WriterSetup {
  std::shared_ptr<Shared> shared;  // the store, and the bots' threads for the notice
  std::shared_ptr<orbrand_vault::Vault> vault;
  std::shared_ptr<Explanations> explanations;
  std::string version;                 // the daemon's version
  std::filesystem::path folders;       // the folder of bot folders
  Render render = proof_pdf::render;   // the PDF writer
};

class Writer {
 public:
  explicit Writer(WriterSetup setup);

  // With an action: a record of that proposal (the rest ignored). Else from `from` to `to`
  // (now when absent), of the bot or of every bot. A written record is announced in the
  // bot's thread when there is a bot.
  base::Result<Written> proof(const std::optional<std::string>& action, const std::optional<std::string>& bot,
                              std::optional<base::Instant> from, std::optional<base::Instant> to);
  base::Result<Written> proof_of_action(std::string_view id);
  base::Result<Written> proof_of_period(const std::optional<std::string>& bot, base::Instant from, base::Instant to);
  // Into the audit records folder, named in the current language.
  base::Result<Written> write_proof(const Scope& scope, const std::vector<orbrand_ipc::Action>& actions,
                                    std::string_view label);
  // The record of the proposals, in their order, into the opened folder. The pair's files are
  // created exclusively: two writes of one label never share a name.
  base::Result<Written> write_proof_in(const Scope& scope, const std::vector<orbrand_ipc::Action>& actions,
                                       std::string_view label, const base::Folder& folder);

 private:
  base::Result<Written> of_action(const orbrand_ipc::Action& action);

  WriterSetup setup_;
};

// The record's base name for a label: the title, a space and the label, with "/", ":", "\" and
// NUL as "-", without surrounding white space or leading dots.
std::string base_name(std::string_view title, std::string_view label);

// The label of a one-proposal record: its local creation day and its title's first 60 characters.
std::string action_label(const orbrand_ipc::Action& action);
// The label of a period: the name, then the local days of both ends joined by an en dash.
std::string period_label(std::string_view name, base::Instant from, base::Instant to);

}  // namespace orbrand_engine::proof
