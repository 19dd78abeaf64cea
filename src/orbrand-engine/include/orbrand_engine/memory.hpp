#pragma once
// The memory connector: a bot lists, adds, corrects and forgets short facts it keeps between
// runs. A memory written in a run that read outside text is stored held (kept out of the bot's
// prompt until the user accepts it), and a memory the user wrote can be changed or forgotten by
// the bot only through a destructive proposal.

#include <memory>

#include "orbrand_connectors/connector.hpp"

namespace orbrand_engine {
class Shared;
}

namespace orbrand_engine::memory {

// Sends the event `memories` with the bot's memories to the apps while the store is locked; a
// read error sends nothing.
void send_memories(Shared& shared, std::string_view bot);

class Memories final : public orbrand_connectors::Connector {
 public:
  explicit Memories(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::string_view id() const override { return "memory"; }
  std::string label() const override;
  std::vector<orbrand_connectors::ToolSpec> tools() const override;
  // Destructive for a user's memory, and for forgetting a bot's memory in a run that read
  // outside text; none otherwise.
  std::optional<orbrand_connectors::ActionClass> class_of(std::string_view bot, std::string_view tool,
                                                          const base::json::Value& args) const override;
  base::Result<orbrand_connectors::Outcome> call(std::string_view bot, std::string_view tool,
                                                 const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;

  // Sends the bot's memories to the apps (a read error sends nothing); restarts nothing.
  void changed(std::string_view bot) const;
  // A notice in the bot's thread, wrapped in the held wording when held; a failure is dropped.
  void noted(std::string_view bot, const std::string& note, bool held) const;

 private:
  base::Result<orbrand_connectors::Outcome> save(std::string_view bot, const std::optional<std::string>& id,
                                                 const base::json::Value& args, std::string_view written_by,
                                                 bool held) const;
  std::shared_ptr<Shared> shared_;
};

}  // namespace orbrand_engine::memory
