#pragma once
// The GitHub connector: a bot's access to GitHub's REST interface with a token the user pasted.
// Seven tools read at once and hand GitHub's text back as outside text; five act in the user's
// name and wait for approval as proposals. Every request goes through `request`, on one libcurl
// client for the whole process, with the token read from the vault for each request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.hpp"
#include "base/result.hpp"
#include "orbrand_connectors/accounts.hpp"
#include "orbrand_connectors/connector.hpp"
#include "orbrand_connectors/form.hpp"

namespace orbrand_vault {
class Vault;
}

namespace orbrand_connectors::github {

// The vault service under which each GitHub login's token is kept.
inline constexpr std::string_view vault_service = "no.orbrand.github";

enum class Method { Get, Post, Patch, Put, Delete };

// "orbrandd/" and the build's version: the user agent of every request.
std::string_view user_agent() noexcept;

// The code, a space and its standard reason phrase ("404 Not Found"); "<unknown status code>"
// stands in for the phrase of a code that has none.
std::string status_text(long status);

// One exchange with GitHub: the method on "{base}/{path}", the path already encoded and with its
// query. The base is ORBRAND_GITHUB_API as set (read for every request), else GitHub's public
// endpoint. Gives the JSON answer (null for a blank body) or the error text for the bot or user.
base::Result<base::json::Value> request(std::string_view token, Method method, std::string_view path,
                                        const std::optional<base::json::Value>& body);

// GitHub's text as outside text of the source "github"; the fallback when the text is blank.
Outcome external(std::string text, std::string_view fallback);

// The login the token belongs to; the token is trimmed first.
base::Result<std::string> profile_login(std::string_view token);

// The argument readers the tools share. None throws, whatever shape the arguments have.

// The trimmed `repo` as owner/name, checked against GitHub's naming rules.
base::Result<std::string> repo(const base::json::Value& args);
// The issue or pull request `number`: a positive integer, or a string of digits ("#12", "+12").
base::Result<std::uint64_t> number(const base::json::Value& args);
// `max` of a tool: a whole non-negative number, 0 read as 1 and anything above `top` as `top`;
// the default for any other value.
std::uint64_t max_of(const base::json::Value& args, std::uint64_t fallback, std::uint64_t top);
// `max` of github_search.
std::uint64_t max(const base::json::Value& args);

// The `name` of each label object in a list, joined with ", ".
std::string names(const base::json::Value& labels);
// Pairs as a query string, the way URLSearchParams writes them.
std::string query(const form::Pairs& pairs);
// A ref, commit id or label name as one path segment.
std::string encode(std::string_view text);
// "#{number} [{kind}, {state}] {title} — by {author} — {labels}{comments} comments — updated {updated}".
std::string issue_line(const base::json::Value& item);

class GitHub final : public Connector {
 public:
  GitHub(std::shared_ptr<orbrand_vault::Vault> vault, std::shared_ptr<const Accounts> accounts);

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

  // The bot's token from the vault, read anew each time.
  base::Result<std::string> token(std::string_view bot) const;
  base::Result<base::json::Value> get(std::string_view bot, std::string_view path) const;
  base::Result<base::json::Value> send(std::string_view bot, Method method, std::string_view path,
                                       base::json::Value body) const;
  // The text of github_read_pull.
  base::Result<std::string> read_pull(std::string_view bot, const std::string& repo, std::uint64_t number) const;

 private:
  std::shared_ptr<orbrand_vault::Vault> vault_;
  std::shared_ptr<const Accounts> accounts_;
};

}  // namespace orbrand_connectors::github
