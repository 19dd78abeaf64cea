#pragma once
// The files a user sends with a chat message: checked before anything is copied, kept as private
// copies in the bot's folder, and turned into what the agent reads (each text inlined and fenced,
// each picture attached), with the outside texts the run must know it read.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"
#include "orbrand_connectors/attachment.hpp"
#include "tavik_core/model/conversation_items.hpp"
#include "tavik_provider/events.hpp"

namespace orbrand_engine::chat_files {

inline constexpr std::size_t max_files = 5;
inline constexpr std::uint64_t max_bytes = 20 * 1'048'576;

// One file that passed the checks: where it is, its name as shown, its size.
struct Sent {
  std::filesystem::path path;
  std::string name;
  std::uint64_t size = 0;
};

// The media type the kept copy is recorded with, from the extension of its name.
std::string media_type(std::string_view name);

// Every file checked in order before anything is copied; the first refusal is the user's text
// from the catalogue in the current language.
base::Result<std::vector<Sent>> check(const std::vector<std::filesystem::path>& files);

// The folder the bot's kept copies go into: home/bots/<id>/work/attachments.
base::Result<std::filesystem::path> folder(const std::filesystem::path& home, std::string_view bot);

// One kept copy: its record for the thread, and the descriptor it was written through. The folder
// is the agent's to change, so the copy is read back through this descriptor only.
struct Kept {
  tavik_core::model::Attachment file;
  base::Fd copy;
};

// Copies each file, in order, into the bot's attachments folder as "<8 hex digits>-<name>" (folders
// made 0700, copies 0600, whatever the umask). The first failing copy ends it; earlier copies stay.
// A sent file that is by now no plain file, or too large, is refused as `check` refuses it.
base::Result<std::vector<Kept>> keep(const std::filesystem::path& home, std::string_view bot,
                                     const std::vector<Sent>& files);

// The records of the kept copies, in order, for the user's message.
std::vector<tavik_core::model::Attachment> records(const std::vector<Kept>& kept);

// What the agent reads of the kept files.
struct Block {
  std::string text;  // empty without attachments
  std::vector<tavik_provider::events::ImageAttachment> pictures;
  std::vector<std::pair<std::string, std::string>> outside;  // (source label, text)
};

// The "[Orbrand] The user sent …" block: one line per file, the warning, then the texts fenced.
// Each copy is read back through its descriptor, no further than the bytes written into it.
Block block(std::span<const Kept> kept, const orbrand_connectors::attachment::Converters& converters = {});

}  // namespace orbrand_engine::chat_files
