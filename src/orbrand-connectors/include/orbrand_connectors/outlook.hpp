#pragma once
// The Microsoft Graph client and the Outlook connector: a bot's Microsoft account and its access
// token (cached in memory, refreshed from the refresh token in the vault, one refresh at a time),
// the one authorised request every Graph call goes through, the encoding of an id as one path
// segment, the mail helpers the Outlook tools share, and the tools that read and file mail. The
// same record serves the Teams connector with its own vault service and accounts. Every error
// text is meant for the agent or the user unchanged and never holds a token.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_value.hpp"
#include "base/result.hpp"
#include "orbrand_connectors/accounts.hpp"
#include "orbrand_connectors/connector.hpp"
#include "orbrand_connectors/mail.hpp"
#include "orbrand_connectors/oauth.hpp"
#include "orbrand_connectors/outgoing.hpp"
#include "orbrand_connectors/token_cache.hpp"
#include "orbrand_vault/vault.hpp"

namespace orbrand_connectors::outlook {

// Where the refresh tokens of the Outlook connector's accounts are kept.
inline constexpr std::string_view vault_service = "no.orbrand.microsoft";
// Where those of the Teams connector's accounts are kept.
inline constexpr std::string_view teams_vault_service = "no.orbrand.teams";

// Largest file that a draft may carry, in bytes.
inline constexpr std::uint64_t upload_most_bytes = 3'145'728;

// ORBRAND_GRAPH_API when set (as given, a trailing "/" kept), else Graph's public endpoint.
std::string graph();

// The id as one URL path segment: controls, space, `"#<>?` + "`{}/%\" and every non-ASCII byte
// percent-escaped, tab, line feed and carriage return dropped, "." and ".." empty.
std::string id_segment(std::string_view id);

// The mail address of the account an access token belongs to, from GET /v1.0/me.
base::Result<std::string> profile_address(std::string_view access_token);

enum class Method { Get, Post };

// ---- Reading Graph's answers. None of these fails or throws. ----

// "{name} <{address}>", or the address alone when the name is empty or the same.
std::string person(const base::json::Value& recipient);
// `person` of each element, joined by ", ".
std::string people(const base::json::Value& recipients);
// Whether the message's To or Cc hold the alias.
bool to_alias_of(std::string_view alias, const base::json::Value& message);
// The Graph path of a mail list with its form-encoded query string.
std::string search_path(const MailSearch& filters, std::uint32_t count);

// The recipient objects of the addresses under `key`, or "«{item}» is not an email address".
base::Result<base::json::Value> recipients_of(const base::json::Value& args, std::string_view key);
// The Graph message of a mail to write (recipients, and subject and body `with_content`).
base::Result<base::json::Value> message(const base::json::Value& args, bool with_bcc, bool with_content);
// The JSON text that uploads one file to a draft: its name, media type and bytes in Base64,
// written once without a copy of the Base64 text.
std::string upload_of(const Outgoing& file);
// The body of an answer: the message without subject and body, then the text as `comment`.
base::Result<base::json::Value> answer_body(const base::json::Value& args, bool with_bcc);

class Outlook final : public Connector {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Reads `graph` once; `clock` is the monotonic clock that token lifetimes are measured on.
  Outlook(std::optional<oauth::OAuthClient> oauth, std::shared_ptr<orbrand_vault::Vault> vault,
          std::shared_ptr<const Accounts> accounts, Clock clock = &std::chrono::steady_clock::now);
  ~Outlook();
  Outlook(const Outlook&) = delete;
  Outlook& operator=(const Outlook&) = delete;

  const std::string& base() const { return base_; }
  const std::string& service() const { return service_; }
  // Set by the engine before first use, for the client inside the Teams connector.
  void set_service(std::string service) { service_ = std::move(service); }
  const Accounts& accounts() const { return *accounts_; }

  // A valid access token of the account, refreshed when the cached one ended or is missing.
  base::Result<std::string> token(std::string_view account) const;

  // One authorised request to "{base}/v1.0/me/{path}"; the path comes encoded, with its query.
  // The JSON answer, null for an empty one. No retry; a 401 drops the cached token.
  base::Result<base::json::Value> request(std::string_view bot, Method method, std::string_view path,
                                          const base::json::Value* body = nullptr) const;
  // The same with the body already written as JSON text, for bodies too large to copy twice.
  base::Result<base::json::Value> request_text(std::string_view bot, Method method, std::string_view path,
                                               const std::string* body) const;
  // The answer's text as it came (bytes that are not UTF-8 shown as U+FFFD), for the loops that
  // read a large answer in place rather than as a value; blank for an empty answer.
  base::Result<std::string> answer_text(std::string_view bot, Method method, std::string_view path,
                                        const std::string* body = nullptr) const;

  // The message's attachments as (id, file name), in Graph's order.
  base::Result<std::vector<std::pair<std::string, std::string>>> attachments(std::string_view bot,
                                                                             std::string_view message_id) const;
  // The bytes of the first attachment with exactly this name, and the message's sender.
  base::Result<Attachment> fetch_attachment(std::string_view bot, std::string_view message_id,
                                            std::string_view file_name) const;
  // Saves a draft (a new one or an answer) and uploads the bot's pinned files to it; the draft.
  base::Result<base::json::Value> draft_with_attachments(std::string_view bot, const base::json::Value& args,
                                                         bool with_bcc) const;

  // ---- The connector. ----
  std::string_view id() const override { return "outlook"; }
  std::string label() const override { return "Outlook"; }
  std::vector<ToolSpec> tools() const override;
  bool available_for(std::string_view bot) const override;
  base::Result<Outcome> call(std::string_view bot, std::string_view tool,
                             const base::json::Value& args) const override;

  // Mail that leaves only through proposals: the refusal of files that do not resolve and of
  // messages not sent to the bot's alias, the pinned files, the addresses reached, the card, and
  // the carrying out of an approved call.
  std::optional<std::string> refuse(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;
  base::json::Value prepare(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  std::vector<std::string> recipients(std::string_view tool, const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;
  std::string title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  base::Result<std::string> execute(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;

  // The engine's questions to the bot's mailbox; none when the bot has no Outlook account.
  ServiceAnswer<Attachment> attachment(std::string_view bot, std::string_view message_id,
                                       std::string_view file_name) const override;
  ServiceAnswer<std::vector<MailHit>> find_mail(std::string_view bot, const MailSearch& search,
                                                std::uint32_t limit) const override;
  ServiceAnswer<std::vector<base::Instant>> new_mail(std::string_view bot, base::Instant since) const override;
  ServiceAnswer<MessageFate> message_fate(std::string_view bot, std::string_view message_id) const override;

  // The account's calendar: the meetings of a range and a new event Outlook sends invitations for.
  ServiceAnswer<std::vector<Meeting>> meetings(std::string_view bot, base::Instant from,
                                               base::Instant to) const override;
  ServiceAnswer<std::string> create_event(std::string_view bot, const Meeting& meeting) const override;

 private:
  struct Transport;

  Transport& transport() const;

  std::string base_;
  std::optional<oauth::OAuthClient> oauth_;
  std::string service_{vault_service};
  std::shared_ptr<orbrand_vault::Vault> vault_;
  std::shared_ptr<const Accounts> accounts_;
  TokenCache tokens_;
  // The shared connections are made behind the const operations of the connector.
  mutable std::once_flag transport_once_;
  mutable std::unique_ptr<Transport> transport_;
};

// The "{from} to {to}" query of a calendar range: whole seconds in UTC, the fields read, by
// start, at most 50.
std::string calendar_path(base::Instant from, base::Instant to);
// The "mailFolders/inbox/messages?" query of the newest 50 messages received after `since`.
std::string new_mail_path(base::Instant since);
// The Graph event written for a meeting (its id and organizer are not sent).
base::json::Value event_of(const Meeting& meeting);

// The schema of a mail to write, with `bcc` last when asked.
base::json::Value mail_schema(bool with_bcc);

}  // namespace orbrand_connectors::outlook
