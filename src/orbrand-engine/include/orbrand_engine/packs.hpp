#pragma once
// Installed industry packs on disk: the packs folder in the home folder holds one folder per
// pack, named by its id, with "pack.orbrandpack", an optional waiting "update.orbrandpack", the
// record "installed.json" and the pack's files below "files". The read side lists and reads
// them; the writes replace a file by renaming a finished copy over it, so a crash never leaves
// a record half written.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "orbrand_ipc/pack.hpp"
#include "orbrand_ipc/repeats.hpp"

namespace orbrand_engine::packs {

// "installed.json": what an install made. A folder is an installed pack only while this reads.
struct Installed {
  std::string name;
  std::string version;
  std::string publisher;
  std::optional<std::string> verified;      // the trusted publisher's name; none: unverified
  std::map<std::string, std::string> bots;  // recipe's bot name to the id of the bot made from it
  std::vector<std::string> files;           // the pack's paths, in the order of their bytes
  friend bool operator==(const Installed&, const Installed&) = default;
};

// One installed pack: its folder's name (the id), the folder, its record.
struct Listed {
  std::string id;
  std::filesystem::path folder;
  Installed installed;
};

// Names and confidential entries compare with ASCII letters in either case alike; other letters
// as they are.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b);

// The packs folder of the home folder.
std::filesystem::path packs_folder(const std::filesystem::path& home);

// The folder's "installed.json": missing, unreadable, not UTF-8 or not a record is an error.
base::Result<Installed> read_installed(const std::filesystem::path& folder);

// The record with two-space indentation, one key per line, no line feed at the end.
std::string write_installed(const Installed& installed);

// Every installed pack, by the bytes of the folder names. Never fails: an unreadable packs folder
// is an empty list, and a folder whose record does not read is passed over.
std::vector<Listed> all(const std::filesystem::path& home);

// A pack file read as UTF-8 text and opened: the file system's error or the opening's message.
base::Result<orbrand_ipc::pack::Opened> read_pack(const std::filesystem::path& file);

// What an update changed, in one line in the current language: its notes, else the paths
// changed, added and removed, else that nothing changed.
std::string told(const orbrand_ipc::pack::PackChanges& changes);

// The whole file as text; the file system's error text on failure.
base::Result<std::string> read_text(const std::filesystem::path& file);

// Replaces `file` with `text` whole (base::replace_file): a reader, or a daemon killed at any
// moment, finds the old content or the new one, never a part. The file system's error text on
// failure.
base::Result<void> replace_file(const std::filesystem::path& file, std::string_view text);

// The pack's files below the folder's "files": written as "files.new" and exchanged with "files"
// in one step once every file is written, so a failure or a kill leaves the old tree whole; a
// leftover "files.new" or "files.old" is removed first. No files: no "files" folder. The file
// system's error text on failure.
base::Result<void> write_files(const std::filesystem::path& folder, const orbrand_ipc::pack::PackFiles& files);

// The one lock of a pack id: installs, updates and removals of the same pack take turns, other
// packs go on in parallel.
std::shared_ptr<std::mutex> lock_of(const std::string& id);

}  // namespace orbrand_engine::packs

template <>
inline constexpr auto base::json::describe<orbrand_engine::packs::Installed> = orbrand_ipc::refusing_repeats(
    base::json::record("Installed", base::json::field("name", &orbrand_engine::packs::Installed::name),
                       base::json::field("version", &orbrand_engine::packs::Installed::version),
                       base::json::field("publisher", &orbrand_engine::packs::Installed::publisher),
                       base::json::field("verified", &orbrand_engine::packs::Installed::verified),
                       base::json::field("bots", &orbrand_engine::packs::Installed::bots),
                       base::json::field("files", &orbrand_engine::packs::Installed::files))
        .without_array_form());
