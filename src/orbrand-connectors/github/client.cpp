// The GitHub REST client: the process's one libcurl client, the exchange every tool goes
// through, the bot's token, and the connector's small operations.

#include <cstdlib>
#include <memory>
#include <utility>

#include "curl_share.hpp"
#include "rest_parts.hpp"
#include "base/json_nlohmann.hpp"
#include "base/utf8.hpp"
#include "orbrand_connectors/github.hpp"
#include "orbrand_vault/vault.hpp"

namespace orbrand_connectors::github {
namespace {

// No slash at the end, because request() puts one between the address and the path.
constexpr std::string_view public_api = "https://api.github.com";
constexpr long time_limit_seconds = 30;
constexpr std::size_t message_limit = 300;

// The easy handles of all threads share one connection cache (and DNS and TLS sessions), so
// requests reuse connections without waiting for each other.
using Client = CurlShare;

// Made on the first request of the process; a static local is made once even when several
// threads arrive together.
const Client& client() {
  static const Client made;
  return made;
}

// The environment is read again for each request, so this is not fixed at start-up as the client
// is. A value that is set replaces the public address as it stands, while a value that is not
// valid UTF-8 is ignored.
std::string base_address() {
  const char* value = std::getenv("ORBRAND_GITHUB_API");
  if (value && base::utf8::is_valid(value)) return value;
  return std::string(public_api);
}

const char* method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Patch: return "PATCH";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  // Only a value outside the enumerators gets here. The switch has no default case, so a compiler
  // can warn when a new Method has no name yet.
  return "GET";
}

}  // namespace

std::string_view user_agent() noexcept { return "orbrandd/" ORBRAND_VERSION; }

std::string status_text(long status) { return rest_parts::status_text(status); }

// `path` carries no leading slash and must already be encoded, query included, since it is
// appended as it stands. A 2xx answer becomes JSON; every other outcome becomes an error whose
// text names GitHub.
base::Result<base::json::Value> request(std::string_view token, Method method, std::string_view path,
                                        const std::optional<base::json::Value>& body) {
  // The token is pasted into the Authorization line, where a line break would end that header and
  // begin another one.
  if (!rest_parts::fits_a_header(token))
    return base::fail("GitHub: the token holds a line break or another control character");
  rest_parts::Exchange call{.method = method_name(method),
                            .url = base_address() + "/" + std::string(path),
                            .headers = {"Authorization: Bearer " + std::string(token),
                                        "Accept: application/vnd.github+json", "X-GitHub-Api-Version: 2022-11-28"},
                            .body = std::nullopt,
                            .user_agent = user_agent(),
                            .follow_redirects = true,
                            .time_limit_seconds = time_limit_seconds};
  // No body at all and a body holding JSON null are different: the content type is added only when
  // a value was given, so a request without one sends neither.
  if (body) {
    call.body = body->dump();
    call.headers.emplace_back("Content-Type: application/json");
  }
  const auto answered = rest_parts::exchange(client(), call);
  // No status exists here, since the exchange itself failed; the error is only given GitHub's
  // name.
  if (!answered) return rest_parts::named(answered.error(), "GitHub");
  const long status = answered->status;
  const std::string& answer = answered->body;

  if (status >= 200 && status <= 299) return rest_parts::json_body(answer, "GitHub", method != Method::Get);
  // Handled before the general errors so that the user is told what to do, in place of GitHub's
  // own message.
  if (status == 401)
    return base::fail(
        "GitHub does not take the token any more: make a new one and connect GitHub again in the bot's settings.");
  const std::string message = rest_parts::answer_message(answer, message_limit);
  // GitHub also answers 404 for a private repository that the token cannot see, so both statuses
  // get the hint about permissions. GitHub::execute matches the opening words "GitHub answered 404
  // " when it removes labels, so that wording has to stay in step with it.
  if (status == 403 || status == 404)
    return base::fail("GitHub answered " + status_text(status) + ": " + message +
                      ". The token may not reach that repository, or not with that permission.");
  return base::fail("GitHub answered " + status_text(status) + ": " + message);
}

// An answer with nothing but white space is replaced by `fallback`, so an empty list still reads
// as a sentence such as "No issues or pull requests."
Outcome external(std::string text, std::string_view fallback) {
  if (base::utf8::trim_white_space(text).empty()) text = std::string(fallback);
  return Outcome::Outside{"github", std::move(text)};
}

// Takes the token itself and not a bot, so it also works for a token that no bot is connected
// with. White space around it is trimmed here, as a pasted token may carry some.
base::Result<std::string> profile_login(std::string_view token) {
  const auto answer = TRY(request(base::utf8::trim_white_space(token), Method::Get, "user", std::nullopt));
  const auto& json = base::json::raw(answer);
  if (json.is_object()) {
    const auto login = json.find("login");
    if (login != json.end() && login->is_string()) return login->get<std::string>();
  }
  return base::fail("GitHub did not say whose token it is");
}

GitHub::GitHub(std::shared_ptr<orbrand_vault::Vault> vault, std::shared_ptr<const Accounts> accounts)
    : vault_(std::move(vault)), accounts_(std::move(accounts)) {}

std::string_view GitHub::id() const { return "github"; }

std::string GitHub::label() const { return "GitHub"; }

bool GitHub::available_for(std::string_view bot) const { return accounts_->account_for(bot).has_value(); }

// Goes from the bot to its account and from the account to the vault entry. Each step that finds
// nothing has its own error, so "not connected" and "connected, but the token is gone" stay apart.
base::Result<std::string> GitHub::token(std::string_view bot) const {
  const auto account = accounts_->account_for(bot);
  if (!account) return base::fail("the bot is not connected to GitHub");
  // Two layers: the outer result says whether the vault could be read, the inner optional whether
  // it holds an entry for this account.
  auto stored = vault_->get(vault_service, *account);
  if (!stored) return base::fail(stored.error().message());
  if (!stored.value()) return base::fail("no GitHub token in the keyring: connect GitHub again");
  return std::move(*stored.value());
}

// Looks the token up on every call. A tool that makes several requests fetches it once with
// token() and calls request() directly.
base::Result<base::json::Value> GitHub::get(std::string_view bot, std::string_view path) const {
  const std::string held = TRY(token(bot));
  return request(held, Method::Get, path, std::nullopt);
}

// A body is sent in every case, so a request without one, such as removing a label, has to go
// through request().
base::Result<base::json::Value> GitHub::send(std::string_view bot, Method method, std::string_view path,
                                             base::json::Value body) const {
  const std::string held = TRY(token(bot));
  return request(held, method, path, std::optional<base::json::Value>(std::move(body)));
}

}  // namespace orbrand_connectors::github
