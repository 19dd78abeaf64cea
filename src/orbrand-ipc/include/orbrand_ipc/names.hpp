#pragma once
// Checks of the folder and file names that users give.

#include <optional>
#include <string>
#include <string_view>

namespace orbrand_ipc {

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
