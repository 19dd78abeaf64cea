// The Microsoft Graph client over libcurl: access tokens cached per account and refreshed one at
// a time, one authorised request, the path-segment encoder and the profile look-up after a
// sign-in.
//
// Every request has its own easy handle; the handles share one connection, DNS and TLS session
// cache, made once on first use, so concurrent calls reuse connections without waiting for each
// other. The token map is locked only for one look-up, insert or removal; the refresh lock is
// taken before it, never after.

#include <curl/curl.h>

#include <array>
#include <cstdlib>

#include "base/characters.hpp"
#include "base/curl.hpp"
#include "curl_share.hpp"
#include "base/json_answer.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/github.hpp"
#include "sending.hpp"
#include "orbrand_connectors/outlook.hpp"

namespace orbrand_connectors::outlook {
namespace {

constexpr std::string_view public_graph = "https://graph.microsoft.com";
constexpr long request_limit_ms = 30'000;
// Characters of an error answer quoted in the error text.
constexpr std::size_t quoted_answer = 300;

struct Answer {
  CURLcode code = CURLE_OK;
  std::string failure;  // curl's description when code is not CURLE_OK
  long status = 0;      // 0 when no answer came
  std::string text;
  bool changes = false;   // the request may change something at Microsoft
  bool went_out = false;  // a failed transfer had sent some of the request
};

struct Request {
  std::string_view method = "GET";
  std::string url;
  std::string_view token;
  bool prefer_text = true;
  const std::string* body = nullptr;  // JSON; none: nothing is sent
};

// Through the service's shared connections when `shared` is given.
Answer exchange(const Request& request, const CurlShare* shared) {
  Answer answer;
  base::curl::global_init();
  CurlShare::Easy easy = shared ? shared->easy() : CurlShare::Easy(curl_easy_init(), {});
  if (!easy) {
    answer.failure = "the HTTP client could not make a request";
    answer.code = CURLE_OUT_OF_MEMORY;
    return answer;
  }
  std::unique_ptr<curl_slist, base::curl::ListFree> headers;
  bool complete = true;
  auto add = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    complete = complete && grown;
    if (!grown) return;
    (void)headers.release();  // the list grew in place or was new: `grown` owns it all
    headers.reset(grown);
  };
  add("Authorization: Bearer " + std::string(request.token));
  if (request.prefer_text) add("Prefer: outlook.body-content-type=\"text\"");
  // Only the headers above (and Content-Type with a body): none of libcurl's own.
  add("Accept:");
  add("Expect:");
  add(request.body ? "Content-Type: application/json" : "Content-Type:");
  if (!complete) {
    answer.code = CURLE_OUT_OF_MEMORY;
    answer.failure = "out of memory";
    return answer;
  }
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  answer.changes = sending::changes(request.method);
  if (answer.changes) sending::at_most_once(e);
  if (request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl reads the body while it sends: it stays the caller's until the exchange ends.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body ? request.body->size() : 0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body ? request.body->c_str() : "");
  } else if (request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(request.method).c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, request_limit_ms);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &base::curl::collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer.text);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  answer.code = curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  if (answer.code != CURLE_OK) {
    answer.failure = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(answer.code));
    answer.went_out = sending::went_out(e);
  }
  return answer;
}

// The text of a successful answer; the failure of any other. A change that went out without a
// whole answer may have happened, and says so.
base::Result<std::string> judge(Answer answer) {
  if (answer.code != CURLE_OK && answer.changes && answer.went_out)
    return sending::unknown("Outlook", sending::cut_short(answer.status, answer.failure));
  if (answer.code != CURLE_OK && answer.status == 0) return base::fail("Outlook: " + answer.failure);
  if (answer.code != CURLE_OK) return base::fail(answer.failure);
  base::utf8::repair_in_place(answer.text);
  if (answer.status < 200 || answer.status > 299)
    return base::fail("Outlook answered " + github::status_text(answer.status) + ": " +
                      std::string(base::first_characters(answer.text, quoted_answer)));
  return std::move(answer.text);
}

}  // namespace

std::string graph() {
  const char* set = std::getenv("ORBRAND_GRAPH_API");
  if (set && base::utf8::is_valid(set)) return set;
  return std::string(public_graph);
}

std::string id_segment(std::string_view id) {
  if (id == "." || id == "..") return {};
  static constexpr char digits[] = "0123456789ABCDEF";
  static constexpr std::string_view escaped = " \"#<>?`{}/%\\";
  std::string out;
  out.reserve(id.size());
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (byte < 0x20 || byte >= 0x7F || escaped.find(c) != std::string_view::npos) {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

struct Outlook::Transport : CurlShare {};

Outlook::Outlook(std::optional<oauth::OAuthClient> oauth, std::shared_ptr<orbrand_vault::Vault> vault,
                 std::shared_ptr<const Accounts> accounts, Clock clock)
    : base_(graph()),
      oauth_(std::move(oauth)),
      vault_(std::move(vault)),
      accounts_(std::move(accounts)),
      tokens_("Microsoft", TokenCache::Store::Carried, std::move(clock)) {}

Outlook::~Outlook() = default;

Outlook::Transport& Outlook::transport() const {
  std::call_once(transport_once_, [this] { transport_ = std::make_unique<Transport>(); });
  return *transport_;
}

base::Result<std::string> Outlook::token(std::string_view account) const {
  return tokens_.token(oauth_, *vault_, service_, account);
}

base::Result<base::json::Value> Outlook::request(std::string_view bot, Method method, std::string_view path,
                                                 const base::json::Value* body) const {
  if (!body) return request_text(bot, method, path, nullptr);
  const std::string text = body->dump();
  return request_text(bot, method, path, &text);
}

base::Result<base::json::Value> Outlook::request_text(std::string_view bot, Method method, std::string_view path,
                                                      const std::string* body) const {
  const std::string text = TRY(answer_text(bot, method, path, body));
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return base::json::Value();
  auto read = base::json::parse_last_value_wins(text);
  if (!read && method != Method::Get)
    return sending::unknown("Outlook", "its answer could not be read (" + read.error().to_string() + ")");
  return read;
}

base::Result<std::string> Outlook::answer_text(std::string_view bot, Method method, std::string_view path,
                                               const std::string* body) const {
  const auto account = accounts_->account_for(bot);
  if (!account) return base::fail("the bot is not connected to Outlook");
  const std::string access = TRY(token(*account));
  Request out;
  out.method = method == Method::Post ? "POST" : "GET";
  out.url = base_ + "/v1.0/me/" + std::string(path);
  out.token = access;
  out.body = body;
  Answer answer = exchange(out, &transport());
  if (answer.status == 401) tokens_.forget(*account);
  return judge(std::move(answer));
}

base::Result<std::string> profile_address(std::string_view access_token) {
  Request out;
  out.url = graph() + "/v1.0/me";
  out.token = access_token;
  out.prefer_text = false;
  Answer answer = exchange(out, nullptr);
  if (answer.code != CURLE_OK) return base::fail("Microsoft: " + answer.failure);
  if (answer.status < 200 || answer.status > 299)
    return base::fail("Microsoft: HTTP status " + github::status_text(answer.status) + " for the profile");
  base::utf8::repair_in_place(answer.text);
  const auto profile = base::json::parse_last_value_wins(answer.text);
  if (!profile) return base::fail("Microsoft: " + profile.error().to_string());
  const auto& raw = base::json::raw(*profile);
  if (raw.is_object()) {
    for (const char* field : {"mail", "userPrincipalName"}) {
      const auto found = raw.find(field);
      if (found != raw.end() && found->is_string()) return found->get<std::string>();
    }
  }
  return base::fail("Microsoft did not say which address it is");
}

}  // namespace orbrand_connectors::outlook
