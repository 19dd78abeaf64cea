#pragma once
// Finding an agent program by its command name: the search path first, then the folders where
// installers put such programs.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace tavik_provider {

// The system folders tried last, in this order.
inline const std::filesystem::path default_system_folders[] = {"/opt/homebrew/bin", "/usr/local/bin"};

// On PATH only executable regular files count; in the per-user folders below the home folder
// (".{name}/local", ".local/bin", ".npm-global/bin", ".bun/bin", ".volta/bin") and the system
// folders any regular file does. Without a home folder only PATH is searched. Never fails.
std::optional<std::filesystem::path> find_executable(std::string_view name);
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     std::span<const std::filesystem::path> system_folders);

}  // namespace tavik_provider
