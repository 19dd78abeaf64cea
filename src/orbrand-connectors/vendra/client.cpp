// The Vendra REST client: the process's one libcurl client, the exchange every tool goes through,
// the bot's link from the vault, paging, and what connecting a bot reads from a paste and asks
// the service.

#include "orbrand_vendra/client.hpp"

#include <memory>
#include <utility>

#include "base/json_lenient.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "curl_share.hpp"
#include "orbrand_connectors/vendra.hpp"
#include "orbrand_i18n/lang.hpp"
#include "orbrand_i18n/lookup.hpp"
#include "orbrand_vault/vault.hpp"
#include "rest_parts.hpp"

namespace orbrand_connectors::vendra {
namespace {

using Json = nlohmann::ordered_json;
using base::json::lenient::at;
using base::json::lenient::string_or;
using base::json::lenient::unsigned_of;

constexpr long time_limit_seconds = 30;
constexpr std::size_t message_limit = 300;
constexpr std::size_t page_size = 100;

// Made on the first request of the process; a static local is made once even when several
// threads arrive together.
const CurlShare& client() {
  static const CurlShare made;
  return made;
}

const char* method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Patch: return "PATCH";
  }
  return "GET";
}

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// ASCII only, whatever the locale. A dash, a dot or a byte of a multi-byte character ends a run.
bool is_token_character(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool splits_a_word(char32_t c) { return base::utf8::is_white_space(c) || c == '=' || c == '"' || c == '\''; }

}  // namespace

std::string_view user_agent() noexcept { return "orbrandd/" ORBRAND_VERSION; }

// Both checks come before anything is sent, so a refused server or token never reaches the
// network. After that, a failed exchange, a refused status and an unreadable body all come back as
// errors worded for the user.
base::Result<base::json::Value> request(std::string_view url, std::string_view token, Method method,
                                        std::string_view path, const std::optional<base::json::Value>& body) {
  const std::string_view base_url = without_trailing_slashes(url);
  // The token is a password: it goes only over https, or to this machine.
  if (!orbrand_vendra::server_allowed(base_url))
    return base::fail(orbrand_i18n::format(orbrand_i18n::CURRENT.get(), "daemon.vendra.https_only",
                                           {{"server", base::utf8::repair(base_url)}}));
  // The token is pasted as it stands into the Authorization line below, where a line break would
  // start another header.
  if (!rest_parts::fits_a_header(token))
    return base::fail("Vendra: the token holds a line break or another control character");

  // Redirects are not followed because only base_url passed the server check; the token must not
  // travel on to an address nobody checked. The path is appended as given, so callers pass it
  // without a leading slash and with its query already encoded.
  rest_parts::Exchange call{.method = method_name(method),
                            .url = std::string(base_url) + "/api/v1/" + std::string(path),
                            .headers = {"Authorization: Bearer " + std::string(token), "Accept: application/json"},
                            .body = std::nullopt,
                            .user_agent = user_agent(),
                            .follow_redirects = false,
                            .time_limit_seconds = time_limit_seconds};
  if (body) {
    call.body = body->dump();
    call.headers.emplace_back("Content-Type: application/json");
  }
  const auto answered = rest_parts::exchange(client(), call);
  if (!answered) return rest_parts::named(answered.error(), "Vendra");
  const long status = answered->status;
  const std::string& answer = answered->body;

  if (status >= 200 && status <= 299) return rest_parts::json_body(answer, "Vendra", method != Method::Get);
  // Answered before the service's own message is read, since the remedy is the same whatever it
  // says.
  if (status == 401)
    return base::fail(
        "Vendra does not take the token any more (revoked, expired, or you left the workspace): make a new one and "
        "connect Vendra again in the bot's settings.");
  const std::string message = rest_parts::answer_message(answer, message_limit);
  if (status == 403)
    return base::fail("Vendra refused it: " + message + ". A read token cannot write; make one with write.");
  if (status == 404) return base::fail("Vendra has no such thing in this workspace: " + message);
  return base::fail("Vendra answered " + rest_parts::status_text(status) + ": " + message);
}

// The JSON text that Vendra::api reads back from the vault, so the keys `url` and `token` must
// match there. Invalid UTF-8 is replaced, since dump would otherwise throw on it.
std::string secret(std::string_view url, std::string_view token) {
  const Json value = {{"url", url}, {"token", token}};
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Finds the token first and gives nothing without one; the address is optional and may stand
// before or after it. Only the first of each is taken.
std::optional<Pasted> parse_pasted(std::string_view text) {
  std::optional<std::string> token;
  for (std::size_t i = 0; i < text.size() && !token;) {
    if (!is_token_character(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_token_character(static_cast<unsigned char>(text[end]))) ++end;
    const std::string_view run = text.substr(i, end - i);
    // A run is taken whole, so the prefix must open it: the same letters in the middle of a longer
    // word do not count. A run under 20 characters is passed over and the search goes on after it.
    if (run.size() >= 20 && run.starts_with(token_prefix)) token = std::string(run);
    i = end;
  }
  if (!token) return std::nullopt;

  Pasted out{std::move(*token), std::nullopt};
  for (const std::string_view word : rest_parts::words(text, splits_a_word)) {
    if (word.starts_with("https://") || word.starts_with("http://")) {
      out.url = base::utf8::repair(without_trailing_slashes(word));
      break;
    }
  }
  return out;
}

// The answer may carry the user directly or wrapped in `data`. It is unwrapped only when `data`
// really holds a `user`; otherwise it is returned unchanged.
base::json::Value me(const base::json::Value& answer) {
  const Json& data = at(base::json::raw(answer), "data");
  if (data.is_object() && data.contains("user")) return base::json::from_raw(data);
  return answer;
}

base::Result<std::string> whoami(std::string_view url, std::string_view token) {
  const auto answer = TRY(request(url, token, Method::Get, "me", std::nullopt));
  const auto who = me(answer);
  const Json& json = base::json::raw(who);
  const Json& abilities = at(json, {"token", "abilities"});
  bool writes = false;
  // An absent or malformed list leaves this false, so a token that does not state its abilities is
  // refused.
  if (abilities.is_array())
    for (const auto& ability : abilities)
      writes = writes || (ability.is_string() && ability.get<std::string>() == "write");
  if (!writes)
    return base::fail(
        "That token can only read: make one with write in Vendra → Settings → API tokens, so the bot can propose "
        "comments and hours (each after you approve it).");
  return string_or(at(json, {"user", "email"}), "?") + " · " + string_or(at(json, {"workspace", "name"}), "?");
}

Vendra::Vendra(std::shared_ptr<orbrand_vault::Vault> vault, std::shared_ptr<const Accounts> accounts, Today today)
    : vault_(std::move(vault)), accounts_(std::move(accounts)), today_(std::move(today)) {}

std::string_view Vendra::id() const { return "vendra"; }

std::string Vendra::label() const { return "Vendra"; }

bool Vendra::available_for(std::string_view bot) const { return accounts_->account_for(bot).has_value(); }

// The account and its link are looked up on every call, so a bot that is connected again uses its
// new token from the next request without a restart.
base::Result<base::json::Value> Vendra::api(std::string_view bot, Method method, std::string_view path,
                                            const std::optional<base::json::Value>& body) const {
  const auto account = accounts_->account_for(bot);
  if (!account) return base::fail("the bot is not connected to Vendra");
  auto stored = vault_->get(vault_service, *account);
  if (!stored) return base::fail(stored.error().message());
  // Shared by two cases with the same remedy: no entry for the account, and an entry that is not
  // JSON.
  constexpr std::string_view damaged = "no Vendra token in the keyring: connect Vendra again";
  if (!stored.value()) return base::fail(std::string(damaged));
  const auto link = base::json::Value::parse(*stored.value());
  if (!link) return base::fail(std::string(damaged));
  const Json& json = base::json::raw(link.value());
  const Json& url = at(json, "url");
  const Json& token = at(json, "token");
  // The views point into `link`, which outlives the request. A member that is missing or not a
  // string is passed as an empty view.
  return request(url.is_string() ? url.get_ref<const std::string&>() : std::string_view(),
                 token.is_string() ? token.get_ref<const std::string&>() : std::string_view(), method, path, body);
}

// Gathers pages in order until there are `max` items or the last page is read. With max 150 and
// full pages it asks twice, holds 200 and cuts to 150. An error on any page fails the whole call,
// so a partial list is never returned as complete.
base::Result<std::vector<base::json::Value>> Vendra::all(std::string_view bot, std::string_view path,
                                                         std::size_t max) const {
  // The path may already carry a filter: "issues" continues with "?per_page=", "issues?state=x"
  // with "&per_page=".
  const char separator = path.find('?') == std::string_view::npos ? '?' : '&';
  std::vector<base::json::Value> items;
  for (std::uint64_t page = 1;; ++page) {
    const std::string paged =
        std::string(path) + separator + "per_page=" + std::to_string(page_size) + "&page=" + std::to_string(page);
    const auto answer = TRY(api(bot, Method::Get, paged, std::nullopt));
    const Json& json = base::json::raw(answer);
    const Json& data = at(json, "data");
    if (data.is_array())
      for (const auto& item : data) items.push_back(base::json::from_raw(item));
    if (items.size() >= max) break;
    // An answer without paging details counts as a single page, which keeps the loop from running
    // on without an end.
    if (page >= unsigned_of(at(json, {"meta", "last_page"})).value_or(1)) break;
  }
  if (items.size() > max) items.resize(max);
  return items;
}

}  // namespace orbrand_connectors::vendra
