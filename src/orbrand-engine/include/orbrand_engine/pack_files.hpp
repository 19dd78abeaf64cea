#pragma once
// The pack files connector: the bots that an installed pack made read that pack's knowledge and
// template files through three read tools (list, read one, search for words). Which files a bot
// may reach is decided by each pack's "installed.json", never by what else lies on disk.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orbrand_connectors/connector.hpp"

namespace orbrand_engine::packs {

// One of a bot's packs: its name, its files folder and the paths its record lists, in order.
struct BotPack {
  std::string name;
  std::filesystem::path files;
  std::vector<std::string> paths;
};

// The installed packs, in folder-name order, whose record names the bot among its bots.
std::vector<BotPack> of(const std::filesystem::path& home, std::string_view bot);

// Most hits `pack_search` gives; whole packs are searched, so a pack is never cut short unread.
inline constexpr std::size_t max_search_hits = 40;

class PackFiles final : public orbrand_connectors::Connector {
 public:
  explicit PackFiles(std::filesystem::path home) : home_(std::move(home)) {}

  std::string_view id() const override { return "pack"; }
  std::string label() const override { return "Pack"; }
  std::vector<orbrand_connectors::ToolSpec> tools() const override;
  bool available_for(std::string_view bot) const override;
  // Reads only; nothing is cached, so every call sees the disk as it is.
  base::Result<orbrand_connectors::Outcome> call(std::string_view bot, std::string_view tool,
                                                 const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;
  std::string title_offline(std::string_view bot, std::string_view tool, const base::json::Value& args) const override;

 private:
  std::filesystem::path home_;
};

}  // namespace orbrand_engine::packs
