#pragma once
// The Vendra connector: a bot's access to the user's issues and logged time through Vendra's REST
// interface, with an API token the user pasted once per bot (kept in the vault with the service's
// address). Four tools read at once and hand Vendra's text back as outside text; three (a comment,
// a status change, logged time) wait for the user's approval as proposals. Every request goes
// through `request`, on one libcurl client for the whole process. This link is apart from the
// daemon link to the same service, which has its own token and client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_value.hpp"
#include "base/result.hpp"
#include "orbrand_connectors/accounts.hpp"
#include "orbrand_connectors/connector.hpp"

namespace orbrand_vault {
class Vault;
}

namespace orbrand_connectors::vendra {

// The vault service of a bot's link; the account is what `whoami` named.
inline constexpr std::string_view vault_service = "no.orbrand.vendra-api";
// Every API token the service hands out begins with this.
inline constexpr std::string_view token_prefix = "vat_";

enum class Method { Get, Post, Patch };

// "orbrandd/" and the build's version: the user agent of every request.
std::string_view user_agent() noexcept;

// One exchange with the service: the method on "{url without trailing /}/api/v1/{path}" (the path
// may carry its query). A URL that is neither https nor http on this machine is refused before
// anything is sent, so the token never travels in the clear. Gives the JSON answer (null for a
// blank 2xx body) or the error text for the bot or the user.
base::Result<base::json::Value> request(std::string_view url, std::string_view token, Method method,
                                        std::string_view path, const std::optional<base::json::Value>& body);

// The vault value of a link: {"url":…,"token":…}, compact.
std::string secret(std::string_view url, std::string_view token);

// What the token page hands back, read from a paste.
struct Pasted {
  std::string token;
  std::optional<std::string> url;  // without trailing "/"
  friend bool operator==(const Pasted&, const Pasted&) = default;
};
// The token (the first run of letters, digits and "_" of 20 or more that begins with the
// prefix) and the first word that begins with "https://" or "http://"; none without a token.
std::optional<Pasted> parse_pasted(std::string_view text);

// The answer of "me" without its `data` envelope, when it has one around a `user`.
base::json::Value me(const base::json::Value& answer);

// "{email} · {workspace}" for a token that may write; else the error that says it can only read.
base::Result<std::string> whoami(std::string_view url, std::string_view token);

// ---- The rules the tools share. None throws, whatever shape the arguments have. ----

// The seven statuses, in their order.
const std::vector<std::string_view>& statuses();

// The `issue` argument as a key in upper case ("ACM-231", or digits alone).
base::Result<std::string> issue(const base::json::Value& args);
// The `status` argument, exactly one of the seven.
base::Result<std::string> status(const base::json::Value& args);
// Minutes as "45m", "1h", "1h 30m" (truncating toward zero).
std::string hours(std::int64_t minutes);
// "{id} [{status}, {priority}] {title}", the project, the due phrase and the hours logged.
std::string issue_line(const base::json::Value& issue, std::chrono::year_month_day today);
// Sort key: dated before undated, then the date, then the priority.
using Rank = std::tuple<int, std::string, int>;
Rank rank(const base::json::Value& issue);
// The date as YYYY-MM-DD.
std::string day_text(std::chrono::year_month_day day);

// The local calendar date now.
std::chrono::year_month_day local_today();

class Vendra final : public Connector {
 public:
  using Today = std::function<std::chrono::year_month_day()>;

  Vendra(std::shared_ptr<orbrand_vault::Vault> vault, std::shared_ptr<const Accounts> accounts,
         Today today = local_today);

  std::string_view id() const override;
  std::string label() const override;
  std::vector<ToolSpec> tools() const override;
  bool available_for(std::string_view bot) const override;
  std::optional<std::string> refuse(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;
  base::Result<Outcome> call(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;
  std::string title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  base::Result<std::string> execute(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;

  // `request` with the bot's stored URL and token.
  base::Result<base::json::Value> api(std::string_view bot, Method method, std::string_view path,
                                      const std::optional<base::json::Value>& body) const;
  // Every item of a paged list, at most `max`, 100 a page.
  base::Result<std::vector<base::json::Value>> all(std::string_view bot, std::string_view path, std::size_t max) const;

  // The text of vendra_my_issues from the answer of "me" and the issues as listed.
  std::string my_issues_text(const base::json::Value& me_answer, std::vector<base::json::Value> issues,
                             bool hide_finished) const;

 private:
  base::Result<std::string> my_issues(std::string_view bot, const base::json::Value& args) const;
  base::Result<std::string> search(std::string_view bot, const base::json::Value& args) const;
  base::Result<std::string> read_issue(std::string_view bot, const base::json::Value& args) const;
  base::Result<std::string> my_time(std::string_view bot, const base::json::Value& args) const;

  std::shared_ptr<orbrand_vault::Vault> vault_;
  std::shared_ptr<const Accounts> accounts_;
  Today today_;
};

}  // namespace orbrand_connectors::vendra
