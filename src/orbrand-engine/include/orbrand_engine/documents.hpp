#pragma once
// Safe names for what the daemon writes into the user's folders.

#include <string>
#include <string_view>

namespace orbrand_engine::documents {

// One safe file-name part: trimmed of white space, "/", ":", "\" and NUL turned into "-",
// leading dots dropped (no hidden file, no "." or ".."), trimmed again. May be empty.
std::string plain(std::string_view text);

}  // namespace orbrand_engine::documents
