#pragma once
// The Tavik Workspace connector: a bot's access to the sibling coding app over the MCP endpoint
// the app serves on 127.0.0.1. Eleven tools read at once; starting a thread, writing to one,
// taking back an instruction and hunting for a breakage wait for the user. After an approved
// start or send a follow-up thread waits in the app until the coding turn has ended and hands
// a `Finished` to the engine. Every exchange is one bare JSON-RPC `tools/call` POST on one
// libcurl client for the whole process.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_value.hpp"
#include "base/result.hpp"
#include "orbrand_connectors/accounts.hpp"
#include "orbrand_connectors/connector.hpp"
#include "orbrand_connectors/workspace_finished.hpp"

namespace orbrand_vault {
class Vault;
}

namespace orbrand_connectors::workspace {

// The vault item of the link, the same for every bot.
inline constexpr std::string_view vault_service = "no.orbrand.workspace";
inline constexpr std::string_view vault_account = "Tavik Workspace";

// The endpoint: ORBRAND_WORKSPACE_MCP as it stands, else the port in the app's state.db
// (TAVIK_HOME, else ~/.tavik), else the stored URL, else the "has not started its gateway" text.
base::Result<std::string> gateway_url(const std::optional<std::string>& stored);

// What a paste holds: the first run of exactly 64 hex digits (lowered) and the first loopback
// endpoint URL among its pieces.
struct Pasted {
  std::string token;
  std::optional<std::string> url;
  friend bool operator==(const Pasted&, const Pasted&) = default;
};
std::optional<Pasted> parse_pasted(std::string_view text);

// The vault text of the link: {"token":"…","url":"…" or null}, compact.
std::string secret(std::string_view token, const std::optional<std::string>& url);

// A flag that aborts requests under way when set (the daemon's orderly stop).
using StopFlag = std::atomic<bool>;

// One `tools/call` of the app's tool: the answer's text, or the error text for the bot or user.
// `stop`, when given, aborts the request once it is set.
base::Result<std::string> call_tool(const std::string& url, std::string_view token, std::string_view tool,
                                    const base::json::Value& arguments, const StopFlag* stop = nullptr);

// Whether the pasted client answers and may start threads.
base::Result<void> try_token(std::string_view token, const std::optional<std::string>& url);

// (status, reply) of a `wait_for_thread` answer.
std::pair<std::string, std::string> ended(std::string_view answer);

class Workspace final : public Connector {
 public:
  Workspace(std::shared_ptr<orbrand_vault::Vault> vault, std::shared_ptr<const Accounts> accounts,
            OnFinished on_finished);
  ~Workspace() override;

  std::string_view id() const override;
  std::string label() const override;
  std::vector<ToolSpec> tools() const override;
  bool available_for(std::string_view bot) const override;
  bool always_ask(std::string_view tool) const override;
  base::Result<Outcome> call(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;
  base::Result<std::string> execute(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;

  // The bot's (URL, token), read anew each time.
  base::Result<std::pair<std::string, std::string>> login(std::string_view bot) const;
  // `login`, then one `call_tool`.
  base::Result<std::string> tool(std::string_view bot, std::string_view app_tool, const base::json::Value& args) const;
  // Starts a thread, joined at `stop`, that waits for the coding thread and hands the engine a `Finished`.
  void follow(std::string_view bot, std::string_view thread, std::string_view title) const;
  // Aborts every follow-up under way and waits until none runs; none starts afterwards and none
  // calls the callback. Safe to call more than once.
  void stop() const;
  // The follow-ups running now.
  std::size_t following() const;

  struct Followers;

 private:
  std::shared_ptr<orbrand_vault::Vault> vault_;
  std::shared_ptr<const Accounts> accounts_;
  std::shared_ptr<const OnFinished> on_finished_;
  std::shared_ptr<Followers> followers_;
};

}  // namespace orbrand_connectors::workspace
