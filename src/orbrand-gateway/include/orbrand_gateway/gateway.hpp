#pragma once
// The tool gateway as the engine holds it for the daemon's life: the one MCP server every agent
// program reaches a bot's tools through, on 127.0.0.1 with a bearer token per agent session.
// Dropping it stops the server.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

  // A decision that came with the name of the person who made it (a Vendra member).
  base::Result<orbrand_ipc::Action> decide_by(std::string_view id, bool approve, orbrand_ipc::DecidedVia way,
                                              std::string who, std::optional<std::string> note) {
    return core_->decide(id, approve, std::nullopt, std::nullopt, way, Decider{std::move(who), std::move(note)});
  }
  base::Result<std::optional<orbrand_ipc::Action>> execute_scheduled(std::string_view id) {
    return core_->execute_scheduled(id);
  }
  base::Result<orbrand_ipc::Action> undo(std::string_view id) { return core_->undo(id); }
  base::Result<std::optional<orbrand_ipc::Action>> expire(std::string_view id) { return core_->expire(id); }
  base::Result<void> expire_all(std::span<const std::string> ids,
                                const std::function<void(std::span<const orbrand_ipc::Action>)>& told) {
    return core_->expire_all(ids, told);
  }
  std::vector<CheckLine> check(std::string_view bot) { return core_->check(bot); }
  // Starts describing the bare-titled pending proposals anew on a thread of its own and returns
  // at once; the gateway joins the thread when it is dropped or asked again.
  void redescribe_pending();

  const std::shared_ptr<Core>& core() const noexcept { return core_; }

 private:
  Gateway(tavik_mcp::Server server, std::shared_ptr<Core> core) : core_(std::move(core)), server_(std::move(server)) {}

  std::shared_ptr<Core> core_;
  std::jthread redescriber_;  // holds its own share of Core; joined when the gateway is dropped
  tavik_mcp::Server server_;  // declared last: it stops first, before the gateway lets go of Core
};

}  // namespace orbrand_gateway
