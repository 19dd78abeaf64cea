#pragma once
// The approvals connector: a bot lists its own proposals that wait for the user and, when the
// user said so in the chat, puts a batch of them on one confirmation card in its thread. It never
// decides anything itself; the card only asks.

#include <memory>

#include "orbrand_connectors/connector.hpp"

namespace orbrand_engine {
class Shared;
}

namespace orbrand_engine::approvals {

class Approvals final : public orbrand_connectors::Connector {
 public:
  explicit Approvals(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::string_view id() const override { return "approvals"; }
  std::string label() const override;
  std::vector<orbrand_connectors::ToolSpec> tools() const override;
  base::Result<orbrand_connectors::Outcome> call(std::string_view bot, std::string_view tool,
                                                 const base::json::Value& args) const override;
  // Only reached when the user's rules make one of the tools a proposal.
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace orbrand_engine::approvals
