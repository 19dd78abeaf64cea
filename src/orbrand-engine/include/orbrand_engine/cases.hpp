#pragma once
// Cases: pieces of work several bots share. The bots reach the cases they are members of
// through the `cases` connector's six tools; the user reaches every case through the engine's
// case operations. Every change goes to the apps as the `case` event, and a case tool used in a
// run marks the run as working in that case, so its later proposals are attached to it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/beneath.hpp"
#include "base/instant.hpp"
#include "base/result.hpp"
#include "orbrand_connectors/connector.hpp"
#include "orbrand_engine/documents.hpp"
#include "orbrand_ipc/case.hpp"

namespace orbrand_store {
class SharedStore;
}

namespace orbrand_engine {

class Shared;

namespace cases {

// Bot id to bot name, of every bot not archived; empty when the store cannot list them.
using Names = std::map<std::string, std::string>;
Names names(orbrand_store::SharedStore& store);
// The bot's name from the map, else its id; "the user" for no bot.
std::string who(const std::optional<std::string>& bot, const Names& names);

// A UTC time in the local zone, "%d.%m. %H:%M" (18.10. 14:05).
std::string day(base::Instant at);

// The text a bot reads of a case: the header, the latest fact per key, the documents and the
// last 60 notes and status lines.
std::string describe(const orbrand_ipc::Case& case_, const std::vector<orbrand_ipc::CaseEntry>& entries,
                     const Names& names);

// The bot's current run works in the case from now on; nothing when the bot is in no run.
void working_in(Shared& shared, std::string_view bot, std::string_view case_id);
// Sends the case as it stands to the apps; nothing when it cannot be read.
void case_changed(Shared& shared, std::string_view case_id);

// The user's operations: every case, whoever its members are; what they write has no bot.

// Open cases (every case with `all`), most recently changed first, at most 200.
base::Result<std::vector<orbrand_ipc::Case>> list(Shared& shared, bool all);
// The case, its entries and its attached proposals, read under one lock.
base::Result<orbrand_ipc::CaseDetail> detail(Shared& shared, std::string_view id);
// A case opened by the user, with no members and no entry.
base::Result<orbrand_ipc::CaseDetail> open_new(Shared& shared, std::string_view title);

struct Change {
  std::optional<orbrand_ipc::CaseStatus> status;
  std::optional<std::string> add_member;     // a bot's id
  std::optional<std::string> remove_member;  // a bot's id
  std::optional<std::string> note;
};
// Members, a note, the status, each leaving a status entry; steps stored before a failure stay,
// and a failure sends no event.
base::Result<orbrand_ipc::CaseDetail> update(Shared& shared, std::string_view id, const Change& change);

// The case as a package: a folder under the folder of bot folders with the case's PDF, copies
// of its documents and the audit record of what was decided, a zip beside it, and an entry in
// the case. Gives the folder's path. `write_record` writes the record of the decided proposals
// into the opened folder and gives its JSON file. Everything beneath the folder of bot folders is
// reached without following a link. An export that fails takes away the folder it made; a
// document that is no longer the file attached, or is larger than `document_limit`, is listed as
// missing, and one larger than the disk has room for fails the export naming it.
// The title with every ": " as " - ": the package folder's base name and the record's label.
std::string dashed(std::string_view title);
using RecordWriter = std::function<base::Result<std::filesystem::path>(
    const orbrand_ipc::Case& case_, const std::vector<orbrand_ipc::Action>& decided, const base::Folder& folder)>;
base::Result<std::filesystem::path> export_case(Shared& shared, std::string_view id, const RecordWriter& write_record,
                                                std::string_view version);
// The package folder alone, as the export writes it before zipping: the PDF, the copies and the
// record, with no zip and no entry in the case.
base::Result<std::filesystem::path> write_package(Shared& shared, std::string_view id, const RecordWriter& write_record,
                                                  std::string_view version);

// The most of one document a case package copies, in bytes: a file in a bot's folder may be
// anything, a sparse file that reads as endless zeros included.
inline constexpr std::uint64_t document_limit = std::uint64_t{1} << 30;

// The folder `name` in `parent` and all in it as a ZIP archive "name.zip" beside it, whose one top
// level is the folder; everything read and written through the folders' descriptors, links left
// out. False when it cannot be written (nothing is left at the archive's name then).
bool zip_folder(const base::Folder& parent, const std::string& name);

// The bots' tools.
class Cases final : public orbrand_connectors::Connector {
 public:
  explicit Cases(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::string_view id() const override { return "cases"; }
  std::string label() const override;
  std::vector<orbrand_connectors::ToolSpec> tools() const override;
  base::Result<orbrand_connectors::Outcome> call(std::string_view bot, std::string_view tool,
                                                 const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;
  std::string title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  base::Result<std::string> execute(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;

 private:
  base::Result<orbrand_ipc::Case> member_of(std::string_view bot, std::string_view case_id) const;
  base::Result<void> write(std::string_view bot, std::string_view case_id, orbrand_ipc::CaseEntryKind kind,
                           const std::optional<std::string>& key, std::string_view text) const;
  // Whether the bot reads the file itself: it lies in the bot's own folder under `folders`, or it
  // is a document of a case the bot is in.
  base::Result<bool> readable_by(std::string_view bot, const base::Folder& folders, const documents::Given& file) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace cases
}  // namespace orbrand_engine
