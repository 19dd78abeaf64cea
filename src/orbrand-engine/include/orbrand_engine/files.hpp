#pragma once
// The watched folders of the bots, in the user's folder of bot folders.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace orbrand_engine::files {

// The folder of that name (trimmed) in the user's folder of bot folders, made with every
// missing parent when it is not there; the file system's error when it cannot be made.
base::Result<std::filesystem::path> folder(std::string_view name);

}  // namespace orbrand_engine::files
