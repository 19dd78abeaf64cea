#pragma once
// The test mailbox: a connector whose whole state is a few JSON files in one folder, so that a
// user can try bots without any mail account. `inbox.json` is seeded with four sample messages
// the first time, approved sends are appended to `outbox.json` instead of being delivered,
// drafts go to `drafts.json`, and `calendar.json` holds a small calendar.
//
// Every operation reads the files afresh; the one mutex serialises every read-modify-write of
// them within this daemon. A file is replaced whole (base::replace_file): a crash or a kill never
// leaves half a file, and the next write of the file takes away what a killed one left. A file
// that exists but does not read is kept aside under a second name ("<name>.unreadable-<UTC
// time>") before a write replaces it.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_value.hpp"
#include "base/result.hpp"
#include "orbrand_connectors/accounts.hpp"
#include "orbrand_connectors/connector.hpp"

namespace orbrand_connectors::testpost {

// An attachment of a test message: its content is `text`, else the bare-named `file` in the
// mailbox folder. Empty texts read and write as null.
struct TestAttachment {
  std::string name;
  std::optional<std::string> file;
  std::optional<std::string> text;

  friend bool operator==(const TestAttachment&, const TestAttachment&) = default;
};

// One mail of the inbox.
struct Message {
  std::string id;  // compared byte for byte; the first in file order wins
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  std::string body;
  std::string received_at;  // RFC 3339 text as stored
  bool archived = false;
  std::vector<TestAttachment> attachments;

  friend bool operator==(const Message&, const Message&) = default;
};

// One mail of the outbox.
struct Sent {
  std::vector<std::string> to;
  std::string subject;
  std::string body;
  std::optional<std::string> in_reply_to;
  std::string sent_at;
  std::vector<std::string> attachments;  // names of the files sent from the bot's folder

  friend bool operator==(const Sent&, const Sent&) = default;
};

inline constexpr std::string_view inbox_file = "inbox.json";
inline constexpr std::string_view outbox_file = "outbox.json";
inline constexpr std::string_view drafts_file = "drafts.json";
inline constexpr std::string_view calendar_file = "calendar.json";

// The placeholder address that stands for the user in the seed.
inline constexpr std::string_view user_address = "du@orbrand.example";

// The four seed messages m1 to m4, all received at `received_at`.
std::vector<Message> seed(const std::string& received_at);

// Whether the bot is offered the test mailbox.
using Offered = std::function<bool(std::string_view bot)>;
// What a write does between writing the temporary file and renaming it: an error text stops the
// write there (tests stand a full disk in with it).
using WriteFault = std::function<std::optional<std::string>(const std::filesystem::path& temporary)>;

class Testpost final : public Connector {
 public:
  // Makes the folder (with its parents) and seeds the inbox when it has none; the operating
  // system's error otherwise. `offered` and `accounts` are unset in the result.
  static base::Result<std::shared_ptr<Testpost>> open(const std::filesystem::path& folder);
  explicit Testpost(std::filesystem::path folder);

  // Set once by the engine, before the connector is shared.
  void set_offered(Offered offered) { offered_ = std::move(offered); }
  void set_accounts(std::shared_ptr<const Accounts> accounts) { accounts_ = std::move(accounts); }
  // Off only in benchmarks that weigh what the sync of every write costs.
  void set_sync_writes(bool sync) { sync_writes_ = sync; }
  void set_write_fault(WriteFault fault) { write_fault_ = std::move(fault); }

  const std::filesystem::path& folder() const { return folder_; }
  // Held around every read-modify-write of the files.
  std::mutex& lock() const { return lock_; }

  // The files' lists in file order; a missing or unreadable file reads as empty. None of them
  // takes the lock: callers that go on to write hold it.
  std::vector<Message> inbox() const;
  std::vector<Sent> outbox() const;
  std::vector<base::json::Value> drafts() const;
  std::vector<Meeting> calendar() const;

  // The list written whole to its file (an existing file that does not read is kept aside
  // first); the operating system's error text on failure, the old file then left as it was.
  base::Result<void> write(std::string_view file, const std::vector<Message>& messages) const;
  base::Result<void> write(std::string_view file, const std::vector<Sent>& sent) const;
  base::Result<void> write(std::string_view file, const std::vector<base::json::Value>& values) const;
  base::Result<void> write(std::string_view file, const std::vector<Meeting>& meetings) const;

  // A list read from its file, and whether the file exists but did not read (the next write
  // then keeps it aside).
  template <class T>
  struct Loaded {
    std::vector<T> items;
    bool unreadable = false;
  };
  Loaded<Message> load_inbox() const;
  Loaded<Sent> load_outbox() const;
  Loaded<base::json::Value> load_drafts() const;
  Loaded<Meeting> load_calendar() const;
  // Writes the list over the file it was loaded from.
  base::Result<void> write_back(std::string_view file, const Loaded<Message>& loaded) const;
  base::Result<void> write_back(std::string_view file, const Loaded<Sent>& loaded) const;
  base::Result<void> write_back(std::string_view file, const Loaded<base::json::Value>& loaded) const;
  base::Result<void> write_back(std::string_view file, const Loaded<Meeting>& loaded) const;

  // The named attachment of the first message with the id, or the error text for the bot.
  base::Result<Attachment> fetch_attachment(std::string_view message_id, std::string_view name) const;

  // The connector.
  std::string_view id() const override { return "testpost"; }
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
  ServiceAnswer<std::vector<Meeting>> meetings(std::string_view bot, base::Instant from,
                                               base::Instant to) const override;
  ServiceAnswer<std::string> create_event(std::string_view bot, const Meeting& meeting) const override;
  std::vector<std::string> recipients(std::string_view tool, const base::json::Value& args) const override;
  base::Result<Outcome> call(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;
  base::Result<std::string> execute(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;

 private:
  // The bot's address when the engine's answers give one.
  std::optional<std::string> alias_for(std::string_view bot) const;
  std::optional<std::filesystem::path> folder_for(std::string_view bot) const;
  bool offered_to(std::string_view bot) const;
  // Replaces the file with the text; with `keep_aside` the existing file (which did not read)
  // is kept aside first.
  base::Result<void> replace(std::string_view file, const std::string& text, bool keep_aside) const;
  base::Result<Outcome> run_tool(std::string_view bot, std::string_view tool, const base::json::Value& args) const;
  base::Result<std::string> send(std::string_view bot, const base::json::Value& args) const;

  std::filesystem::path folder_;
  Offered offered_;
  mutable std::mutex lock_;
  std::shared_ptr<const Accounts> accounts_;
  bool sync_writes_ = true;
  WriteFault write_fault_;
};

}  // namespace orbrand_connectors::testpost

template <>
inline constexpr auto base::json::describe<orbrand_connectors::testpost::TestAttachment> =
    base::json::record("TestAttachment",
                       base::json::field("name", &orbrand_connectors::testpost::TestAttachment::name),
                       base::json::field("file", &orbrand_connectors::testpost::TestAttachment::file,
                                         base::json::null_when_absent),
                       base::json::field("text", &orbrand_connectors::testpost::TestAttachment::text,
                                         base::json::null_when_absent))
        .without_array_form();

template <>
inline constexpr auto base::json::describe<orbrand_connectors::testpost::Message> =
    base::json::record("Message", base::json::field("id", &orbrand_connectors::testpost::Message::id),
                       base::json::field("from", &orbrand_connectors::testpost::Message::from),
                       base::json::field("to", &orbrand_connectors::testpost::Message::to),
                       base::json::field("subject", &orbrand_connectors::testpost::Message::subject),
                       base::json::field("body", &orbrand_connectors::testpost::Message::body),
                       base::json::field("received_at", &orbrand_connectors::testpost::Message::received_at),
                       base::json::field("archived", &orbrand_connectors::testpost::Message::archived,
                                         base::json::default_when_missing),
                       base::json::field("attachments", &orbrand_connectors::testpost::Message::attachments,
                                         base::json::omit_when_empty))
        .without_array_form();

template <>
inline constexpr auto base::json::describe<orbrand_connectors::testpost::Sent> =
    base::json::record("Sent", base::json::field("to", &orbrand_connectors::testpost::Sent::to),
                       base::json::field("subject", &orbrand_connectors::testpost::Sent::subject),
                       base::json::field("body", &orbrand_connectors::testpost::Sent::body),
                       base::json::field("in_reply_to", &orbrand_connectors::testpost::Sent::in_reply_to,
                                         base::json::null_when_absent),
                       base::json::field("sent_at", &orbrand_connectors::testpost::Sent::sent_at),
                       base::json::field("attachments", &orbrand_connectors::testpost::Sent::attachments,
                                         base::json::omit_when_empty))
        .without_array_form();
