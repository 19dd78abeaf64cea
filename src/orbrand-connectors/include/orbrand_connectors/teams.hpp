#pragma once
// The Teams connector: the user's Teams chats over a Graph client of its own (its own sign-in,
// tokens and accounts, apart from Outlook's). It lists the chats, reads the latest messages of
// one, and writes in a chat in the user's name once the user approves.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orbrand_connectors/connector.hpp"
#include "orbrand_connectors/outlook.hpp"

namespace orbrand_connectors::teams {

// A chat id as one URL path segment (the rule of `outlook::id_segment`).
std::string segment(std::string_view chat_id);

// The chat's topic, else its members' names joined by ", ", else "a chat".
std::string chat_name(const base::json::Value& chat);

class Teams final : public Connector {
 public:
  explicit Teams(std::shared_ptr<const outlook::Outlook> graph) : graph_(std::move(graph)) {}

  std::string_view id() const override { return "teams"; }
  std::string label() const override { return "Teams"; }
  std::vector<ToolSpec> tools() const override;
  bool available_for(std::string_view bot) const override;
  base::Result<Outcome> call(std::string_view bot, std::string_view tool,
                             const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;
  std::string title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;
  base::Result<std::string> execute(std::string_view bot, std::string_view tool,
                                    const base::json::Value& args) const override;

 private:
  std::shared_ptr<const outlook::Outlook> graph_;
};

}  // namespace orbrand_connectors::teams
