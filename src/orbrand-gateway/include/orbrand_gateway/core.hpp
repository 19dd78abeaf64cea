#pragma once
// The gateway's shared state and the host of its MCP server: the connectors in the engine's
// order, the shared store, the engine's hooks, the session tokens and the undo window. Called at
// once from the MCP server's connection threads and from the engine.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orbrand_gateway/confidential.hpp"
#include "orbrand_gateway/hooks.hpp"
#include "orbrand_gateway/outside.hpp"
#include "orbrand_gateway/tool_list.hpp"
#include "orbrand_ipc/proposal.hpp"
#include "orbrand_store/shared_store.hpp"
#include "tavik_mcp/handler.hpp"

namespace orbrand_gateway {

// What `initialize` answers: the server's name, the build's version and what the agent is told
// about the tools.
tavik_mcp::ServerInfo server_info();

class Core final : public tavik_mcp::Handler {
 public:
  Core(std::shared_ptr<orbrand_store::SharedStore> store, Connectors connectors, std::shared_ptr<Hooks> hooks,
       std::optional<std::chrono::seconds> undo_window);

  // --- session tokens: in memory only, so a restart of the daemon ends them all ---

  // A new token for one agent session of the bot: "ogw_" and the 32 hex digits of a random
  // UUID. A bot may hold several at once.
  std::string issue(std::string_view bot);
  // The token stops working at once; an unknown one is ignored.
  void revoke(std::string_view token);

  // --- the MCP server's host operations ---

  // The bot the token was issued for; none for any other token.
  std::optional<std::string> authorize(std::string_view token) override;
  tavik_mcp::ServerInfo info() override;
  // The bot's tools in list order, descriptions marked where calls wait for the user.
  std::vector<tavik_mcp::Tool> tools(std::string_view bot) override;
  base::Result<tavik_mcp::Output> call(std::string_view bot, std::string_view tool, base::json::Value args) override;

  // --- the bot's tool list ---

  // The tools of every connector available to the bot, in connector order and then in each
  // connector's order, asked afresh on every call.
  std::vector<ToolEntry> tools_for(std::string_view bot) const;
  // The first entry of that list with exactly this name.
  std::optional<ToolEntry> find(std::string_view bot, std::string_view tool) const;

  // --- outside text, confidential material and the warnings on proposals ---

  // Outside text that reaches the bot (a read tool's result, a mail handed to it): marks the run
  // as having read outside text, records a read of confidential material for 24 hours, notes the
  // accounts and invoices it names, and keeps it for the run's warnings. Never fails.
  void outside_text(std::string_view bot, const std::optional<std::string>& run, std::string_view source,
                    std::string_view text);
  // Whether a call of the class to these recipients would carry confidential material the bot
  // read to someone outside the user's own parties. A call without recipients leaks with an
  // empty list. An expired record is deleted here.
  std::optional<Leak> confidential_leak(std::string_view bot, orbrand_policy::ActionClass klass,
                                        const std::vector<std::string>& recipients);
  // The model-free warnings on a proposed call, in their fixed order. Never fails: a store read
  // that fails counts as empty. Holds neither the store's lock nor the outside-text lock while
  // the hooks look organisations up.
  std::vector<orbrand_ipc::Flag> flags_for(std::string_view bot, const std::optional<std::string>& run,
                                           const orbrand_connectors::Connector& connector, std::string_view tool,
                                           const base::json::Value& args);
  // The run's outside texts are no longer needed.
  void run_ended(std::string_view run) { outside_.drop(run); }
  const Outside& outside() const noexcept { return outside_; }

  const Connectors& connectors() const noexcept { return connectors_; }
  orbrand_store::SharedStore& store() const noexcept { return *store_; }
  Hooks& hooks() const noexcept { return *hooks_; }
  // None: actions a rule lets go are carried out at once. Read once, at start.
  std::optional<std::chrono::seconds> undo_window() const noexcept { return undo_window_; }

 private:
  const std::shared_ptr<orbrand_store::SharedStore> store_;
  const Connectors connectors_;
  const std::shared_ptr<Hooks> hooks_;
  const std::optional<std::chrono::seconds> undo_window_;

  Outside outside_;

  std::mutex tokens_mutex_;
  std::unordered_map<std::string, std::string> tokens_;  // token → bot id
};

}  // namespace orbrand_gateway
