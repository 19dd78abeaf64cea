#pragma once
// The skills connector: a bot proposes saving a procedure the user showed it. Saved skills are
// part of the bot's system prompt, so every call is a proposal, and none is made in a run that
// has read outside text.

#include <memory>

#include "orbrand_connectors/connector.hpp"

namespace orbrand_engine {
class Shared;
}

namespace orbrand_engine::skills {

// The at-most size of the five trimmed fields together, in characters.
inline constexpr std::size_t max_characters = 12000;
// The trigger of a run that tests a skill starts with this, then the skill's id.
inline constexpr std::string_view test_trigger = "skill-test:";

// The prompt of the rehearsal turn that tests the skill of this name.
std::string test_prompt(std::string_view name);

// Sends the event `skills` with the bot's skills (a read error sends nothing), then queues the
// bot's agent for a restart (dropped when the queue is closed).
void skills_changed(Shared& shared, std::string_view bot);

class Skills final : public orbrand_connectors::Connector {
 public:
  explicit Skills(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::string_view id() const override { return "skills"; }
  std::string label() const override;
  std::vector<orbrand_connectors::ToolSpec> tools() const override;
  std::optional<std::string> refuse(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;
  bool always_ask(std::string_view) const override { return true; }
  base::Result<orbrand_connectors::Outcome> call(std::string_view bot, std::string_view tool,
                                                 const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;
  // Saves the approved skill.
  base::Result<std::string> execute(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace orbrand_engine::skills
