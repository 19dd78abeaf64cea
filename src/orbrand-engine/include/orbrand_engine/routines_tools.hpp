#pragma once
// The routines connector: the three tools with which a bot sets up, lists and removes its own
// routines. It keeps nothing of its own; what a call changes lives in the store and in the bot's
// thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbrand_connectors/connector.hpp"

namespace orbrand_engine {
class Shared;
}

namespace orbrand_engine::routines {

class Routines final : public orbrand_connectors::Connector {
 public:
  explicit Routines(std::shared_ptr<Shared> shared);

  std::string_view id() const override { return "routines"; }
  std::string label() const override;
  std::vector<orbrand_connectors::ToolSpec> tools() const override;
  base::Result<orbrand_connectors::Outcome> call(std::string_view bot, std::string_view tool,
                                                 const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;

 private:
  base::Result<std::string> create(std::string_view bot, const base::json::Value& args) const;
  base::Result<std::string> list(std::string_view bot) const;
  base::Result<std::string> remove(std::string_view bot, const base::json::Value& args) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace orbrand_engine::routines
