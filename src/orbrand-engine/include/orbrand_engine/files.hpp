#pragma once
// The watched folders of the bots, in the user's folder of bot folders, and the connector with
// which a bot lists, reads and moves to `Done` the files dropped into them.

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/beneath.hpp"
#include "base/result.hpp"
#include "orbrand_connectors/connector.hpp"

namespace orbrand_engine {
class Shared;
}

namespace orbrand_engine::files {

// The folder of that name (trimmed) in the user's folder of bot folders, made with every
// missing parent when it is not there; the file system's error when it cannot be made. Reached
// from the folder of bot folders (the user's to place, a link included) without following a link:
// what is dropped into a watched folder comes from other writers, who may put one there too.
base::Result<base::Folder> opened(std::string_view name);
// Its path.
base::Result<std::filesystem::path> folder(std::string_view name);

// The names of the regular files lying directly in the folder (made when missing), hidden ones
// left out, in byte order; names that are not UTF-8 carry replacement characters.
base::Result<std::set<std::string>> waiting(std::string_view folder_name);

// The folder's path when `name` is a waiting file directly inside it (followed by no link), or
// the text that tells the bot why not.
base::Result<std::filesystem::path> inside(std::string_view folder_name, std::string_view name);

// Largest file `files_read` loads.
inline constexpr std::uint64_t read_limit = std::uint64_t{100} << 20;

class Files final : public orbrand_connectors::Connector {
 public:
  explicit Files(std::shared_ptr<Shared> shared);

  std::string_view id() const override { return "files"; }
  std::string label() const override;
  std::vector<orbrand_connectors::ToolSpec> tools() const override;
  bool available_for(std::string_view bot) const override;
  base::Result<orbrand_connectors::Outcome> call(std::string_view bot, std::string_view tool,
                                                 const base::json::Value& args) const override;
  orbrand_ipc::Proposal describe(std::string_view bot, std::string_view tool,
                                 const base::json::Value& args) const override;

  // The folders of the bot's new_files routines, sorted, each once; none when the store fails.
  std::vector<std::string> folders(std::string_view bot) const;
  // The folder a call means, as its routine names it, or the text that says why none.
  base::Result<std::string> folder_arg(std::string_view bot, const base::json::Value& args) const;

 private:
  // The folder and file a read or move names, with the folder opened.
  struct Named {
    struct {
      std::string folder;  // as its routine has it
      std::string given;   // the name as the bot wrote it
      std::string file;    // trimmed and checked
      std::filesystem::path path;  // the folder's
    } where;
    base::Folder dir;
  };
  base::Result<Named> name_arg(std::string_view bot, const base::json::Value& args) const;
  base::Result<orbrand_connectors::Outcome> list(std::string_view bot, const base::json::Value& args) const;
  base::Result<orbrand_connectors::Outcome> read(std::string_view bot, const base::json::Value& args) const;
  base::Result<orbrand_connectors::Outcome> done(std::string_view bot, const base::json::Value& args) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace orbrand_engine::files
