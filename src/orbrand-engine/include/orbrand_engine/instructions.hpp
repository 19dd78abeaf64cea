#pragma once
// The instructions connector: a bot proposes a lasting change to its own written instructions,
// shown to the user as a line diff. Every call is a proposal; none is made in a run that read
// outside text, and an approved change is not applied when the instructions changed meanwhile.

#include <memory>

#include "orbrand_connectors/connector.hpp"

namespace orbrand_engine {
class Shared;
}

namespace orbrand_engine::instructions {

// The at-most size of the new text as written, in characters.
inline constexpr std::size_t max_characters = 20000;

class Instructions final : public orbrand_connectors::Connector {
 public:
  explicit Instructions(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::string_view id() const override { return "instructions"; }
  std::string label() const override;
  std::vector<orbrand_connectors::ToolSpec> tools() const override;
  std::optional<std::string> refuse(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;
  bool always_ask(std::string_view) const override { return true; }
  // Pins `before` to the instructions as they are now.
  base::json::Value prepare(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  base::Result<orbrand_connectors::Outcome> call(std::string_view bot, std::string_view tool,
                                                 const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;
  // Applies the approved change unless the instructions changed since it was proposed.
  base::Result<std::string> execute(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;

  // The bot's instructions as stored; none when the bot cannot be read.
  std::optional<std::string> current(std::string_view bot) const;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace orbrand_engine::instructions
