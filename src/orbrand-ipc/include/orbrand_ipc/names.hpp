#pragma once
// Checks of the names that users give: bots, routines, cases, skills, folders and files.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace orbrand_ipc {

// Whether a character may not stand inside a name: a control character (tab and line feed
// among them), the line and paragraph separators, which break a name over several lines, and
// the bidirectional embeddings, overrides and isolates, which turn the text after them around so
// that a name can read as another ("Post" and U+202E "gnp.exe" read as "Postexe.png").
bool breaks_names(char32_t c) noexcept;

// The one check of a name a bot, a routine, a case or a skill is given, made or changed from any
// client: fails with daemon.names.unsafe, in the current language, when the name holds a
// character that breaks_names.
base::Result<void> check_name(std::string_view name);

// A name as it is shown: each character that breaks_names written visibly, a control character
// below U+0020 as its control picture ("␊" for a line feed, "␉" for a tab), any other as
// "<U+202E>". Names stored before they were checked still print on one line, in their order.
std::string shown_name(std::string_view name);

// Whether a name may be used for a watched folder inside a bot's folder: after trimming white
// space, 1 to 64 bytes of UTF-8, not beginning with ".", holding none of "/", ":", backslash
// and NUL, and not "done" in any mix of ASCII case (handled files go to "Done").
bool valid_folder(std::string_view name);

// Whether a file, by the extension of the last component of its name or path, is of a kind the
// bots can read. The extension is decoded leniently and lowercased with full Unicode case
// mapping before it is compared.
bool readable_file(std::string_view path);

// The last component of a path that names a file: trailing slashes and "." components are
// passed over; a path ending in ".." has none, nor one with no components at all.
std::optional<std::string_view> last_component(std::string_view path);

// A name made safe as one file or folder name: trimmed, "/", ":", backslash and NUL as "-",
// leading dots removed, trimmed again.
std::string safe_file_name(std::string_view name);

}  // namespace orbrand_ipc
