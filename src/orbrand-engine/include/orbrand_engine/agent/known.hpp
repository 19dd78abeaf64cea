#pragma once
// What a bot knows from earlier runs, as its agent's preparation and system prompt take it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "orbrand_ipc/memory.hpp"

namespace orbrand_store {
class Store;
}

namespace orbrand_engine::agent {

// A file given to the bot: the path its case names, and the identity the case kept of it when it
// was attached ("<device>:<inode>"; none for documents attached before identities were kept).
struct GivenFile {
  GivenFile(std::filesystem::path path, std::optional<std::string> identity = std::nullopt)
      : path(std::move(path)), identity(std::move(identity)) {}
  std::filesystem::path path;
  std::optional<std::string> identity;
};

struct Known {
  std::vector<orbrand_ipc::Memory> memories;  // oldest first
  std::vector<orbrand_ipc::Skill> skills;     // oldest first
  // Files in other bots' folders given to this bot: the documents of the cases it is in, as
  // their entries name them. Its sandbox reveals each one that is still the file attached, under
  // the user's folder of bot folders, read-only.
  std::vector<GivenFile> given_files = {};
};

// The document entries of every case the bot is in (open or closed), as they name the files. The
// caller holds the store's lock.
base::Result<std::vector<GivenFile>> given_files(orbrand_store::Store& store, std::string_view bot);

// What the store holds that the bot knows: its memories and skills, and the document entries of
// every case it is in (open or closed). The caller holds the store's lock; a read's error is the
// result.
base::Result<Known> known_of(orbrand_store::Store& store, std::string_view bot);

}  // namespace orbrand_engine::agent
