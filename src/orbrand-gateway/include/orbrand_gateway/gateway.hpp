#pragma once
// The tool gateway as the engine holds it for the daemon's life: the one MCP server every agent
// program reaches a bot's tools through, on 127.0.0.1 with a bearer token per agent session.
// Dropping it stops the server.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.hpp"
#include "base/result.hpp"
#include "orbrand_gateway/core.hpp"
#include "orbrand_gateway/tool_list.hpp"
#include "orbrand_store/shared_store.hpp"
#include "tavik_mcp/server.hpp"

namespace orbrand_gateway {

class Gateway {
 public:
  // Once, at engine start, after the connectors are built (in the order of every tool list):
  // proposals the last stop cut off while they were carried out become uncertain, the undo
  // window is read from ORBRAND_UNDO_SECONDS, and the MCP server starts on a port the system
  // chooses. A store or server failure fails the start with its message.
  static base::Result<Gateway> start(std::shared_ptr<orbrand_store::SharedStore> store, Connectors connectors,
                                     std::shared_ptr<Hooks> hooks);

  // "http://127.0.0.1:{port}/mcp", handed to every agent session.
  std::string url() const { return server_.endpoint(); }
  std::uint16_t port() const noexcept { return server_.port(); }

  std::string issue(std::string_view bot) { return core_->issue(bot); }
  void revoke(std::string_view token) { core_->revoke(token); }

  // "mcp__orbrand__" and each tool's name, in list order: the tools the agent program may use.
  std::vector<std::string> agent_tool_names(std::string_view bot) const;
  // The bot's tools in list order, each with its argument names and fingerprint.
  std::vector<CatalogEntry> tool_catalog(std::string_view bot) const;
  // The addresses the call would reach; none for a tool the bot does not have.
  std::vector<std::string> recipients(std::string_view bot, std::string_view tool, const base::json::Value& args) const;
  // The call's offline title, its tool's class and its fingerprint; none for a tool the bot
  // does not have.
  std::optional<CallSummary> summarize_call(std::string_view bot, std::string_view tool,
                                            const base::json::Value& args) const;

  // The run has ended: its outside texts are dropped from the record.
  void run_ended(std::string_view run) { core_->run_ended(run); }

  const std::shared_ptr<Core>& core() const noexcept { return core_; }

 private:
  Gateway(tavik_mcp::Server server, std::shared_ptr<Core> core) : core_(std::move(core)), server_(std::move(server)) {}

  std::shared_ptr<Core> core_;
  tavik_mcp::Server server_;  // declared last: it stops first, before the gateway lets go of Core
};

}  // namespace orbrand_gateway
