// The Gmail API client over libcurl: access tokens cached per account and refreshed one at a
// time, one authorised request, the multipart upload, attachment bytes, delivery of a draft or a
// mail, and the profile look-up after a sign-in.
//
// Every request has its own easy handle; the handles share one connection, DNS and TLS session
// cache, made once on first use, so concurrent calls reuse connections without waiting for each
// other. The token map is locked only for one look-up, insert or removal; the refresh lock is
// taken before it, never after.

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/base64.hpp"
#include "base/characters.hpp"
#include "base/curl.hpp"
#include "curl_share.hpp"
#include "http_status.hpp"
#include "sending.hpp"
#include "base/json_answer.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/args.hpp"
#include "orbrand_connectors/form.hpp"
#include "orbrand_connectors/gmail.hpp"
#include "members.hpp"

namespace orbrand_connectors::gmail {
namespace {

using members::Json;
using members::member;
using members::string_member;

constexpr std::string_view default_api = "https://gmail.googleapis.com";
// Both limits cover a whole transfer, from connecting to the last byte; upload() takes the longer
// one because it carries attachments.
constexpr auto request_limit = std::chrono::seconds(30);
constexpr auto upload_limit = std::chrono::seconds(300);
// Characters of an error answer quoted in the error text.
constexpr std::size_t quoted_answer = 300;

// Unlike the calendar's address, this one is not checked for being a URL; a malformed value shows
// up as a curl failure of the request. The Gmail object reads it once when it is made,
// profile_address() at each call.
std::string api_base() {
  const char* set = std::getenv("ORBRAND_GMAIL_API");
  if (set && base::utf8::is_valid(set)) return set;
  return std::string(default_api);
}


// Gives "404 Not Found", or the bare number for a status without a known phrase.
std::string status_text(long status) {
  const auto phrase = http_reason_phrase(status);
  return std::to_string(status) + (phrase.empty() ? "" : " " + std::string(phrase));
}

// What one exchange gave: curl's failure (with whether an answer had begun) or the answer.
struct Answer {
  CURLcode code = CURLE_OK;
  std::string failure;  // curl's description when code is not CURLE_OK
  long status = 0;      // 0 when no answer came
  // May hold the first part of an answer when the transfer broke off.
  std::string text;
  bool changes = false;   // the request may change something at Gmail
  bool went_out = false;  // a failed transfer had sent some of the request
};

// The pieces of a request body, sent one after another without joining them first.
struct Pieces {
  // These are views only: the strings behind them must stay alive and unchanged until exchange()
  // returns.
  std::vector<std::string_view> pieces;
  // `index` is the piece being sent and `offset` the bytes of it already handed to curl; together
  // they carry the position from one read() call to the next.
  std::size_t index = 0;
  std::size_t offset = 0;

  // Counts the whole body whatever has been sent so far, as the length announced to the server
  // must.
  std::size_t size() const {
    std::size_t total = 0;
    for (const auto piece : pieces) total += piece.size();
    return total;
  }
  // Curl's read callback, static so that it is a plain function pointer. It fills the buffer
  // across piece borders, and returning 0 ends the body. With pieces of 5 and 10 bytes and room
  // for 8, the first call gives 5 + 3 and leaves index 1, offset 3; the second gives the last 7;
  // the third gives 0.
  static std::size_t read(char* out, std::size_t size, std::size_t count, void* self) {
    auto& p = *static_cast<Pieces*>(self);
    const std::size_t room = size * count;
    std::size_t written = 0;
    while (written < room && p.index < p.pieces.size()) {
      const std::string_view piece = p.pieces[p.index];
      const std::size_t n = std::min(room - written, piece.size() - p.offset);
      std::copy_n(piece.data() + p.offset, n, out + written);
      written += n;
      p.offset += n;
      // Also true at once for an empty piece, where `n` is 0, so the loop steps past it instead of
      // standing still.
      if (p.offset == piece.size()) {
        ++p.index;
        p.offset = 0;
      }
    }
    return written;
  }
};

// `token` is a view, so the caller keeps the token's string alive during the exchange. A content
// type makes the request a POST with a body, whatever `method` says.
struct Request {
  std::string_view method = "GET";
  std::string url;
  std::string_view token;
  std::string content_type;  // empty: no body
  Pieces body;
  std::chrono::seconds limit = request_limit;
};

// Through the service's shared connections when `shared` is given.
Answer exchange(Request request, const CurlShare* shared) {
  Answer answer;
  base::curl::global_init();
  CurlShare::Easy easy = shared ? shared->easy() : CurlShare::Easy(curl_easy_init(), {});
  // The status stays 0 and `went_out` false, so judge() reports a plain failure and not a change
  // that may have happened.
  if (!easy) {
    answer.code = CURLE_OUT_OF_MEMORY;
    answer.failure = "the HTTP client could not make a request";
    return answer;
  }
  std::unique_ptr<curl_slist, base::curl::ListFree> headers;
  bool complete = true;
  // When an append fails, curl leaves the old list as it was, so `headers` keeps and later frees
  // it. `complete` remembers the failure, and the request is then given up rather than sent
  // without its authorisation or content type.
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    complete = complete && grown;
    if (!grown) return;
    (void)headers.release();  // the list grew in place or was new: `grown` owns it all
    headers.reset(grown);
  };
  add("Authorization: Bearer " + std::string(request.token));
  // An empty value removes the header. Curl would otherwise add "Expect: 100-continue" to larger
  // bodies and wait for the server's go-ahead before sending them.
  add("Expect:");
  if (!request.content_type.empty()) add("Content-Type: " + request.content_type);
  if (!complete) {
    answer.code = CURLE_OUT_OF_MEMORY;
    answer.failure = "out of memory";
    return answer;
  }
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Set before the transfer because judge() needs it most when the transfer fails.
  answer.changes = !request.content_type.empty() || sending::changes(request.method);
  if (answer.changes) sending::at_most_once(e);
  if (!request.content_type.empty()) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Pieces::read);
    // Points into the `request` parameter, which this function holds by value, so the read
    // position stays valid for the whole transfer.
    curl_easy_setopt(e, CURLOPT_READDATA, &request.body);
    // The size is known in advance and goes out as the length of the body. The cast matters: curl
    // reads this option as a curl_off_t through variable arguments, where no conversion takes
    // place.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "POST") {
    // A POST without a body still needs its empty data set explicitly; with only CURLOPT_POST curl
    // would fall back to its default reader and take the body from standard input.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count() * 1000));
  // Keeps curl from using signals for its timeouts, which is needed when several threads make
  // requests.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &base::curl::collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer.text);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  answer.code = curl_easy_perform(e);
  // Read even after a failure: a status other than 0 then means that an answer had begun, which
  // judge() uses to choose its message.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  if (answer.code != CURLE_OK) {
    // The error buffer usually tells more than the code's general description, but curl may leave
    // it empty.
    answer.failure = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(answer.code));
    answer.went_out = sending::went_out(e);
  }
  return answer;
}

// Steps shared by every authorised call once the answer is in: a failure to send, to read, a
// status outside 2xx, or JSON that does not read. A change that went out without a whole answer
// may have happened, and says so.
base::Result<base::json::Value> judge(Answer answer) {
  // Must come before the other failure checks. A POST that times out after its body was sent may
  // have delivered the mail, and a plain failure would invite a second sending. A GET with the
  // same timeout falls through to the checks below.
  if (answer.code != CURLE_OK && answer.changes && answer.went_out)
    return sending::unknown("Gmail", sending::cut_short(answer.status, answer.failure));
  if (answer.code != CURLE_OK && answer.status == 0) return base::fail("Gmail: " + answer.failure);
  if (answer.code != CURLE_OK) return base::fail(answer.failure);
  // Done before the text is quoted or parsed, since both the error message and the JSON reader
  // need valid UTF-8.
  base::utf8::repair_in_place(answer.text);
  // calendar.cpp recognises a refused calendar by the beginning of this message, so its wording is
  // relied on there.
  if (answer.status < 200 || answer.status > 299)
    return base::fail("Gmail answered " + status_text(answer.status) + ": " +
                      std::string(base::first_characters(answer.text, quoted_answer)));
  auto read = base::json::parse_last_value_wins(answer.text);
  // The status was a success, so a change has probably taken effect even though its answer makes
  // no sense. It is reported as unknown, while an unreadable answer to a GET is an ordinary error.
  if (!read && answer.changes)
    return sending::unknown("Gmail", "its answer " + status_text(answer.status) + " could not be read (" +
                                         read.error().to_string() + ")");
  return read;
}

// Writes the form that Gmail's `after:` and `before:` take: 5 March 2024 becomes "2024/03/05",
// which needs 11 of the 16 bytes with its end mark.
std::string day(const std::chrono::year_month_day& date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d/%02u/%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// URL-safe base64 with "=" padding.
std::string padded_url_base64(std::string_view bytes) {
  // Fills the length up to a multiple of 4: 2 characters left over get "==", 3 get "=".
  std::string out = base::base64::encode_url(bytes);
  while (out.size() % 4 != 0) out += '=';
  return out;
}

}  // namespace

// One connection, DNS and TLS session cache; without it each request keeps its own connections.
struct Gmail::Transport : CurlShare {};

// The base address is fixed here; a later change of ORBRAND_GMAIL_API does not reach an object
// that already exists.
Gmail::Gmail(std::optional<oauth::OAuthClient> oauth, std::shared_ptr<orbrand_vault::Vault> vault,
             std::shared_ptr<const Accounts> accounts, Clock clock)
    : api_(api_base()),
      oauth_(std::move(oauth)),
      vault_(std::move(vault)),
      accounts_(std::move(accounts)),
      tokens_("Google", TokenCache::Store::Changed, std::move(clock)) {}

// Defined here, below Transport, because destroying the cache needs the complete type.
Gmail::~Gmail() = default;

Gmail::Transport& Gmail::transport() const {
  // Callers that arrive together on first use wait until one of them has made the cache. If making
  // it throws, the next call tries again.
  std::call_once(transport_once_, [this] { transport_ = std::make_unique<Transport>(); });
  return *transport_;
}

base::Result<std::string> Gmail::token(std::string_view account) const {
  return tokens_.token(oauth_, *vault_, vault_service, account);
}

// `path` is either the part after "users/me/", like "messages/send", or a whole address starting
// with "http", as the calendar passes. A null `body` sends none.
base::Result<base::json::Value> Gmail::request(std::string_view bot, Method method, std::string_view path,
                                               const base::json::Value* body) const {
  const auto account = accounts_->account_for(bot);
  if (!account) return base::fail("the bot is not connected to Gmail");
  // Kept in a local because `out.token` only views it; the same holds for `text` below, which is
  // declared outside the `if` so that it outlives the exchange.
  const std::string access = TRY(token(*account));
  Request out;
  out.method = method == Method::Post ? "POST" : "GET";
  out.url = path.starts_with("http") ? std::string(path) : api_ + "/gmail/v1/users/me/" + std::string(path);
  out.token = access;
  std::string text;
  if (body) {
    text = body->dump();
    out.content_type = "application/json";
    out.body.pieces = {text};
  }
  Answer answer = exchange(std::move(out), &transport());
  // Google no longer accepts this token, so it leaves the cache and a later call does not use it
  // again. This call is not repeated; judge() returns the 401 as an error.
  if (answer.status == 401) tokens_.forget(*account);
  return judge(std::move(answer));
}

// Sends a multipart/related body whose first part is the JSON metadata and whose second is the
// mail itself. `endpoint` is "drafts" or "messages/send".
base::Result<base::json::Value> Gmail::upload(std::string_view bot, std::string_view endpoint,
                                              const base::json::Value& metadata, std::string_view message) const {
  const auto account = accounts_->account_for(bot);
  if (!account) return base::fail("the bot is not connected to Gmail");
  const std::string access = TRY(token(*account));
  const std::string parts = boundary();
  // The line breaks are part of the format: an empty line ends each part's headers, and the break
  // before a "--" belongs to the boundary, not to the content.
  const std::string head = "--" + parts + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                           metadata.dump() + "\r\n--" + parts + "\r\nContent-Type: message/rfc822\r\n\r\n";
  const std::string tail = "\r\n--" + parts + "--\r\n";
  Request out;
  out.method = "POST";
  out.url = api_ + "/upload/gmail/v1/users/me/" + std::string(endpoint) + "?uploadType=multipart";
  out.token = access;
  out.content_type = "multipart/related; boundary=" + parts;
  // The message is sent from the caller's memory without a copy; `head` and `tail` are locals that
  // live until exchange() returns.
  out.body.pieces = {head, message, tail};
  out.limit = upload_limit;
  return judge(exchange(std::move(out), &transport()));
}

// Only builds the path and sends nothing. For the query "invoice", a `since` of 5 March 2024 and
// no alias, the search before encoding is "invoice after:2024/03/05"; without any term `q` is left
// out.
std::string Gmail::search_path(std::string_view bot, const MailSearch& filters, std::uint32_t max,
                               const std::optional<std::string>& page_token) const {
  std::string path = (filters.include_archive ? "messages?maxResults=" : "messages?labelIds=INBOX&maxResults=") +
                     std::to_string(max);
  std::vector<std::string> terms;
  if (filters.query && !filters.query->empty()) terms.push_back(*filters.query);
  // Braces mean "or" in Gmail's search, while terms separated by spaces must all match. So a bot
  // with an alias sees only mail that names the alias in one of these three fields.
  if (const auto alias = accounts_->alias_for(bot))
    terms.push_back("{deliveredto:" + *alias + " to:" + *alias + " cc:" + *alias + "}");
  if (filters.since) terms.push_back("after:" + day(*filters.since));
  if (filters.before) terms.push_back("before:" + day(*filters.before));
  if (filters.only_with_attachments) terms.emplace_back("has:attachment");
  std::string search;
  for (const auto& term : terms) search += (search.empty() ? "" : " ") + term;
  form::Pairs pairs;
  if (!search.empty()) pairs.emplace_back("q", search);
  if (page_token) pairs.emplace_back("pageToken", *page_token);
  // Joined with "&" because the path already has its "?" and `maxResults`.
  if (!pairs.empty()) path += "&" + form::encode(pairs);
  return path;
}

// Finds the attachment by its file name in the full message, then takes its content from there or
// with a second request.
base::Result<Attachment> Gmail::fetch_attachment(std::string_view bot, std::string_view message_id,
                                                 std::string_view file_name) const {
  // An id that is refused here ends the call before it can become part of the request's path.
  const std::string id = TRY(gmail_id(message_id));
  const auto message = TRY(request(bot, Method::Get, "messages/" + id + "?format=full"));
  const Json* payload = member(base::json::raw(message), "payload");
  auto parts = attachment_parts(base::json::from_raw(payload ? *payload : Json()));
  // When several attachments share a name, the first is taken.
  const auto part = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.file_name == file_name; });
  if (part == parts.end()) return base::fail("message " + id + " has no attachment «" + std::string(file_name) + "»");
  const Json& body = base::json::raw(part->body);
  std::string content;
  // Gmail puts the data of some parts directly into the message; for the others it gives an
  // `attachmentId` to fetch them by.
  if (const std::string* data = string_member(body, "data")) {
    content = *data;
  } else {
    const std::string* attachment_id = string_member(body, "attachmentId");
    if (!attachment_id) return base::fail("the attachment «" + std::string(file_name) + "» has no content");
    const std::string checked = TRY(gmail_id(*attachment_id));
    const auto fetched = TRY(request(bot, Method::Get, "messages/" + id + "/attachments/" + checked));
    if (const std::string* data = string_member(base::json::raw(fetched), "data")) content = *data;
  }
  auto decoded = decode_data(content);
  if (!decoded) return base::fail("the attachment could not be decoded");
  Attachment out;
  out.data.assign(decoded->begin(), decoded->end());
  // A mail without a From header gives an empty sender, not an error.
  out.from = header(message, "From").value_or("");
  return out;
}

// Makes a draft or sends the mail. The steps that can refuse the arguments all come before the one
// POST at the end, so a missing `to` or a bad file leaves nothing behind at Gmail.
base::Result<base::json::Value> Gmail::deliver(std::string_view bot, const base::json::Value& args, bool draft) const {
  std::optional<Reply> reply;
  if (const std::string* answered = string_member(base::json::raw(args), "in_reply_to"); answered && !answered->empty()) {
    const std::string id = TRY(gmail_id(*answered));
    // The metadata format returns the named headers without the mail's text, and these are all a
    // reply needs.
    const auto message = TRY(request(
        bot, Method::Get, "messages/" + id + "?format=metadata&metadataHeaders=Message-ID&metadataHeaders=References"));
    const std::string* thread = string_member(base::json::raw(message), "threadId");
    // Each part may be missing without stopping the reply: the thread id places it in Gmail's
    // conversation, and the two headers link it for other mail programs.
    reply = Reply{thread ? std::optional<std::string>(*thread) : std::nullopt, header(message, "Message-ID"),
                  header(message, "References")};
  }
  const auto from = accounts_->account_for(bot);
  if (!from) return base::fail("the bot is not connected to Gmail");
  const auto to = arg_list(args, "to");
  if (to.empty()) return base::fail("missing `to`");
  const auto files = TRY(outgoing(accounts_->folder_for(bot), args));
  const auto cc = arg_list(args, "cc");
  const auto bcc = arg_list(args, "bcc");
  const std::string subject = TRY(arg_str(args, "subject"));
  const std::string body = TRY(arg_str(args, "body"));
  // The mail receives a pointer to the local `reply`, null for a new mail, which is valid only
  // during this call.
  const std::string message = TRY(build_message(OutgoingMail{.from = *from,
                                                             .to = to,
                                                             .cc = cc,
                                                             .bcc = bcc,
                                                             .subject = subject,
                                                             .body = body,
                                                             .attachments = files,
                                                             .reply = reply ? &*reply : nullptr}));
  const std::optional<std::string> thread = reply ? reply->thread_id : std::nullopt;

  // With files the message goes as it is through upload(), with the longer time limit. Inside JSON
  // it would have to be base64, where every 3 bytes become 4 characters.
  if (!files.empty()) {
    Json metadata = Json::object();
    if (thread) metadata["threadId"] = *thread;
    // A draft wraps the metadata as {"message": {"threadId": ...}}, while sending takes `threadId`
    // at the top level. The JSON way below follows the same two shapes.
    if (draft) return upload(bot, "drafts", base::json::from_raw(Json{{"message", std::move(metadata)}}), message);
    return upload(bot, "messages/send", base::json::from_raw(std::move(metadata)), message);
  }
  Json raw = Json::object();
  raw["raw"] = padded_url_base64(message);
  if (thread) raw["threadId"] = *thread;
  const base::json::Value request_body = base::json::from_raw(draft ? Json{{"message", std::move(raw)}} : std::move(raw));
  return request(bot, Method::Post, draft ? "drafts" : "messages/send", &request_body);
}

// Takes the token directly instead of a bot, so it works without a connected account and touches
// neither the token cache nor the shared connections.
base::Result<std::string> profile_address(std::string_view access_token) {
  Request out;
  out.url = api_base() + "/gmail/v1/users/me/profile";
  out.token = access_token;
  Answer answer = exchange(std::move(out), nullptr);
  if (answer.code != CURLE_OK) return base::fail("Gmail: " + answer.failure);
  // Reports only the status and leaves out the answer's text, unlike judge().
  if (answer.status < 200 || answer.status > 299)
    return base::fail("Gmail: HTTP status " + status_text(answer.status) + " for the profile");
  base::utf8::repair_in_place(answer.text);
  const auto profile = base::json::parse_last_value_wins(answer.text);
  if (!profile) return base::fail("Gmail: " + profile.error().to_string());
  const std::string* address = string_member(base::json::raw(*profile), "emailAddress");
  if (!address) return base::fail("Gmail did not say which address it is");
  return *address;
}

}  // namespace orbrand_connectors::gmail
