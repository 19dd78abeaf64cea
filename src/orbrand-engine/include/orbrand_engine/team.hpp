#pragma once
// Tasks one bot gives another (the user knows these tools as the colleagues): listing the other
// bots, giving one of them a task that the tick then starts, and the limits a run that carries
// out such a task works under.

#include <memory>
#include <optional>
#include <string_view>

#include "orbrand_connectors/connector.hpp"
#include "orbrand_policy/explain.hpp"

namespace orbrand_store {
class Store;
}
namespace orbrand_engine {
class Shared;
}

namespace orbrand_engine::team {

// At most this many tasks of one asking bot are pending or running at once.
inline constexpr std::uint32_t max_open_tasks = 10;

class Team final : public orbrand_connectors::Connector {
 public:
  explicit Team(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::string_view id() const override { return "team"; }
  std::string label() const override;
  std::vector<orbrand_connectors::ToolSpec> tools() const override;
  // The bot's `delegates` setting; no when the bot cannot be read.
  bool available_for(std::string_view bot) const override;
  // A run that carries out a task another bot gave cannot pass it, or any other, on.
  std::optional<std::string> refuse(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;
  base::Result<orbrand_connectors::Outcome> call(std::string_view bot, std::string_view tool,
                                                 const base::json::Value& args) const override;
  base::Result<std::string> execute(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;
  std::string title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;

 private:
  base::Result<std::string> run(std::string_view bot, std::string_view tool, const base::json::Value& args) const;
  std::shared_ptr<Shared> shared_;
};

// The limits of the delegated task a run's trigger names ("delegation:" and its id): the giving
// bot's rules, the task's domain and its mandate. A task or giver that cannot be read gives the
// strictest bound (look, no domain, no giver rules). Any other trigger: none.
std::optional<orbrand_policy::Bound> bound_of(orbrand_store::Store& store, std::string_view trigger);

}  // namespace orbrand_engine::team
