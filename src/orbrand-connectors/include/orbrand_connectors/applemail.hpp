#pragma once
// The Mail on Mac connector: the mail accounts already set up in the Mac's Mail app, reached only
// through ten short AppleScripts that `osascript` runs (or, when ORBRAND_APPLEMAIL names a
// program, through that program, started with the script's name and arguments). The scripts
// answer in plain text with control characters between records (30), fields (31) and list items
// (29); the readers here turn those answers into listings, messages and the engine's answers.
// Nothing is kept between calls: every operation asks Mail afresh.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/instant.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"
#include "orbrand_connectors/accounts.hpp"
#include "orbrand_connectors/connector.hpp"
#include "orbrand_connectors/mail.hpp"

namespace orbrand_connectors::applemail {

inline constexpr char RS = '\x1e';  // between records
inline constexpr char FS = '\x1f';  // between the fields of a record
inline constexpr char LS = '\x1d';  // between the items of a list field

// Where and how long a script runs. The defaults are the product's; tests point `osascript` at a
// recorder and shorten the limit.
struct Runner {
  std::filesystem::path osascript = "/usr/bin/osascript";
  std::chrono::milliseconds limit{120'000};
};

// The names of the ten scripts.
inline constexpr std::string_view script_names[] = {"accounts", "list",       "index", "details", "read",
                                                   "attachment", "fate",     "dates", "archive", "compose"};

// The handlers every script is run after.
std::string_view prelude();
// A script's own text by name; none for a name that is no script.
std::optional<std::string_view> script(std::string_view name);

// Whether Mail can be asked on this system at all: a stand-in is named, or `osascript` is there
// to run the scripts (it never is on Linux).
bool available(const Runner& runner = {});

// Runs one script with its arguments and answers its standard output (one final line feed
// dropped), or an error text for people.
base::Result<std::string> run(std::string_view name, const std::vector<std::string>& args,
                              const Runner& runner = {});

// The error text for what a failed script wrote to its standard error.
std::string error_text(std::string_view standard_error);

// An answer as records of fields, split at RS and then FS; empty records and fields stay. An
// empty answer has no records.
std::vector<std::vector<std::string>> records(std::string_view answer);
// A list field: its items between LS, empty ones dropped, not trimmed.
std::vector<std::string> list(std::string_view field);
// "&lt;", "&gt;", "&quot;", "&#39;" and then "&amp;" decoded, each over the whole text: one
// level only.
std::string unescaped(std::string_view text);
// The reference time plus a signed whole number of seconds; none for anything else or a time
// out of range.
std::optional<base::Instant> when(std::string_view seconds, base::Instant reference);
// A count written in decimal with an optional "+" and surrounding white space; 0 otherwise.
std::uint64_t count_of(std::string_view text);

// One message as a listing shows it.
struct Listed {
  std::string id;
  std::string sender;
  std::string subject;
  std::vector<std::string> recipients;  // To, then Cc
  std::uint64_t attachments = 0;
  std::optional<base::Instant> received;
  bool unread = false;

  friend bool operator==(const Listed&, const Listed&) = default;
};

// One message in full.
struct Read {
  std::string sender;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string subject;
  std::optional<base::Instant> received;
  std::string body;
  std::vector<std::string> attachments;

  friend bool operator==(const Read&, const Read&) = default;
};

// One row of the whole-mailbox index: "{mailbox}:{place}:{Mail id}" and what the filters look at.
struct IndexRow {
  std::string key;
  base::Instant received;
  std::string subject;
  std::string sender;

  friend bool operator==(const IndexRow&, const IndexRow&) = default;
};

// The rows of a list or details answer, newest first, unknown times last (stable).
std::vector<Listed> listed(std::string_view answer, base::Instant reference);
// The rows of an index answer with a known time, in the script's order.
std::vector<IndexRow> indexed(std::string_view answer, base::Instant reference);
// The keys of the rows that pass the filters, newest first, one per Mail id in a row, at most
// `limit`.
std::vector<std::string> wanted(const std::vector<IndexRow>& rows, const MailSearch& search, std::size_t limit);
// The read script's answer as a message; "Mail gave back something unexpected." when short.
base::Result<Read> read_answer(std::string_view answer, base::Instant reference);
// One line of a listing.
std::string line_of(const Listed& row);

// One account of the Mail app.
struct Account {
  std::string name;
  std::vector<std::string> addresses;

  friend bool operator==(const Account&, const Account&) = default;
};

class AppleMail final : public Connector {
 public:
  explicit AppleMail(std::shared_ptr<const Accounts> accounts, Runner runner = {});

  // Mail's enabled accounts, in Mail's order; the first script a connected bot runs, and the one
  // that makes macOS ask the user whether Orbrand may use Mail.
  static base::Result<std::vector<Account>> check_access(const Runner& runner = {});

  // One message read through the read script.
  base::Result<Read> read(std::string_view id) const;
  // The bytes of the message's attachment with this name, saved by Mail into a private folder
  // of its own that is gone again when this returns.
  base::Result<Attachment> fetch_attachment(std::string_view id, std::string_view name) const;
  // Builds the mail in Mail and sends it ("send") or leaves it open as a draft ("draft").
  base::Result<std::string> compose(std::string_view bot, std::string_view mode, const base::json::Value& args) const;
  // The compose script's eight arguments for a call, or the call's error.
  base::Result<std::vector<std::string>> compose_args(std::string_view bot, std::string_view mode,
                                                      const base::json::Value& args) const;

  std::string_view id() const override { return "applemail"; }
  std::string label() const override;
  std::vector<ToolSpec> tools() const override;
  bool available_for(std::string_view bot) const override;
  std::optional<std::string> refuse(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;
  base::json::Value prepare(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  ServiceAnswer<std::vector<MailHit>> find_mail(std::string_view bot, const MailSearch& search,
                                                std::uint32_t limit) const override;
  ServiceAnswer<Attachment> attachment(std::string_view bot, std::string_view message_id,
                                       std::string_view file_name) const override;
  ServiceAnswer<std::vector<base::Instant>> new_mail(std::string_view bot, base::Instant since) const override;
  ServiceAnswer<MessageFate> message_fate(std::string_view bot, std::string_view message_id) const override;
  std::vector<std::string> recipients(std::string_view tool, const base::json::Value& args) const override;
  base::Result<Outcome> call(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;
  std::string title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  base::Result<std::string> execute(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;

 private:
  // A script run, and the time its answer's ages count from: read just before it starts, so
  // the times computed trail the real ones by the start-up delay and never lead them.
  base::Result<std::pair<std::string, base::Instant>> timed(std::string_view name,
                                                            const std::vector<std::string>& args) const;
  base::Result<std::string> listing(std::string_view bot, const base::json::Value& args) const;

  std::shared_ptr<const Accounts> accounts_;
  Runner runner_;
};

}  // namespace orbrand_connectors::applemail
