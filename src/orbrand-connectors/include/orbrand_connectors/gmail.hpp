#pragma once
// The Gmail API client that the Gmail connector stands on: a bot's Google account and its access
// token (cached in memory, refreshed from the refresh token in the vault, one refresh at a time),
// one authorised request, the list path of a mail search, attachment bytes, the check of Gmail
// ids; the pure readers of a fetched message (a header, the readable text, the parts that carry
// files, HTML turned into text); and the road out: the MIME writer, the multipart upload and
// `Gmail::deliver`. Every error text is meant for the agent or the user unchanged and never holds
// a token.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

namespace orbrand_connectors::gmail {

// Where the refresh token of a Google account is kept (the account is the address).
inline constexpr std::string_view vault_service = "no.orbrand.google";

// ---- Reading a message value as the API gives it. None of these fails or throws. ----

// The value of the first header of the message's payload with this name (ASCII letters compared
// without case); none when that header's value is not a string.
std::optional<std::string> header(const base::json::Value& message, std::string_view name);

// The readable text of a payload: the first text/plain part depth first, else the first
// text/html part as plain text, else empty. Undecodable parts are passed over; invalid UTF-8
// shows as U+FFFD.
std::string body_text(const base::json::Value& payload);

// A part that carries a file, with a copy of its `body` (null when it has none).
struct AttachmentPart {
  std::string file_name;
  base::json::Value body;
};

// The parts with a non-empty file name, depth first, a part before its children.
std::vector<AttachmentPart> attachment_parts(const base::json::Value& payload);

// HTML as plain text: tags, style and script elements dropped, a line feed for br and p, six
// entities decoded, lines trimmed and empty ones dropped.
std::string strip_html(std::string_view html);

// URL-safe base64 as Gmail writes it: trailing "=" dropped and read unpadded, else the whole
// text read with canonical padding; none when neither reads.
std::optional<std::string> decode_data(std::string_view data);

// The text itself when it is a Gmail id (non-empty, ASCII letters, digits, "-" and "_"), else
// "«{text}» is not a Gmail id".
base::Result<std::string> gmail_id(std::string_view text);

// ---- Writing a message. ----

// What is known of the message being answered.
struct Reply {
  std::optional<std::string> thread_id;
  std::optional<std::string> message_id;
  std::optional<std::string> references;
};

// The input of `build_message`; it only borrows.
struct OutgoingMail {
  std::string_view from;
  std::span<const std::string> to;
  std::span<const std::string> cc;
  std::span<const std::string> bcc;
  std::string_view subject;
  std::string_view body;
  std::span<const Outgoing> attachments;
  const Reply* reply = nullptr;
};

// Longest header line, in octets without its CR LF, that relays must take.
inline constexpr std::size_t header_line_limit = 998;

// "orbrand-" and the 32 hexadecimal digits of a fresh random UUID.
std::string boundary();

// The whole message, lines ended by CR LF; or the first address's error.
base::Result<std::string> build_message(const OutgoingMail& mail);

// One address for a header: bare, or a display name (as it is, quoted or as an encoded word)
// and the address in angle brackets; "«{text}» is not an email address" when it does not read.
base::Result<std::string> address(std::string_view text);
// The addresses joined by ", ", or the first error.
base::Result<std::string> addresses(std::span<const std::string> list);

// ASCII text unchanged; any other as one "=?UTF-8?B?…?=" word.
std::string encode_word(std::string_view text);

// Standard padded base64 in lines of 76 characters, each ended by CR LF.
std::string base64_lines(std::string_view bytes);

// The address of the account an access token belongs to, from its Gmail profile.
base::Result<std::string> profile_address(std::string_view access_token);

// ---- The client. ----

enum class Method { Get, Post };

// The connector of a bot's Google account: six mail tools, the engine's mailbox questions and the
// primary calendar. A bot without a Google account gets none from every question.
class Gmail final : public Connector {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Reads ORBRAND_GMAIL_API once; `clock` is the monotonic clock that token lifetimes are
  // measured on.
  Gmail(std::optional<oauth::OAuthClient> oauth, std::shared_ptr<orbrand_vault::Vault> vault,
        std::shared_ptr<const Accounts> accounts, Clock clock = &std::chrono::steady_clock::now);
  ~Gmail();
  Gmail(const Gmail&) = delete;
  Gmail& operator=(const Gmail&) = delete;

  const std::string& api() const { return api_; }
  const Accounts& accounts() const { return *accounts_; }

  // A valid access token of the account, refreshed when the cached one ended or is missing.
  base::Result<std::string> token(std::string_view account) const;

  // One authorised request; the path is relative to "{api}/gmail/v1/users/me/" unless it begins
  // with "http". No retry; a 401 drops the cached token.
  base::Result<base::json::Value> request(std::string_view bot, Method method, std::string_view path,
                                          const base::json::Value* body = nullptr) const;

  // The list path of a search: labels, the page size, then `q` and `pageToken` form-encoded.
  std::string search_path(std::string_view bot, const MailSearch& filters, std::uint32_t max,
                          const std::optional<std::string>& page_token) const;

  // The bytes of the message's first attachment with exactly this name, and the message's sender.
  base::Result<Attachment> fetch_attachment(std::string_view bot, std::string_view message_id,
                                            std::string_view file_name) const;

  // Saves a draft or sends the mail a tool call describes; Gmail's answer.
  base::Result<base::json::Value> deliver(std::string_view bot, const base::json::Value& args, bool draft) const;

  // The multipart upload of a message with its metadata to "drafts" or "messages/send".
  base::Result<base::json::Value> upload(std::string_view bot, std::string_view endpoint,
                                         const base::json::Value& metadata, std::string_view message) const;

  // ---- The connector. ----
  std::string_view id() const override { return "gmail"; }
  std::string label() const override { return "Gmail"; }
  std::vector<ToolSpec> tools() const override;
  bool available_for(std::string_view bot) const override;
  std::optional<std::string> refuse(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;
  base::json::Value prepare(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  std::vector<std::string> recipients(std::string_view tool, const base::json::Value& args) const override;
  base::Result<Outcome> call(std::string_view bot, std::string_view tool,
                             const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;
  std::string title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  base::Result<std::string> execute(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;

  ServiceAnswer<std::vector<MailHit>> find_mail(std::string_view bot, const MailSearch& search,
                                                std::uint32_t limit) const override;
  ServiceAnswer<std::vector<base::Instant>> new_mail(std::string_view bot, base::Instant since) const override;
  ServiceAnswer<MessageFate> message_fate(std::string_view bot, std::string_view message_id) const override;
  ServiceAnswer<Attachment> attachment(std::string_view bot, std::string_view message_id,
                                       std::string_view file_name) const override;

  ServiceAnswer<std::vector<Meeting>> meetings(std::string_view bot, base::Instant from,
                                               base::Instant to) const override;
  ServiceAnswer<std::string> create_event(std::string_view bot, const Meeting& meeting) const override;

 private:
  struct Transport;

  Transport& transport() const;

  std::string api_;
  std::optional<oauth::OAuthClient> oauth_;
  std::shared_ptr<orbrand_vault::Vault> vault_;
  std::shared_ptr<const Accounts> accounts_;
  TokenCache tokens_;
  // The shared connections are made behind the const operations of the connector.
  mutable std::once_flag transport_once_;
  mutable std::unique_ptr<Transport> transport_;
};

}  // namespace orbrand_connectors::gmail
