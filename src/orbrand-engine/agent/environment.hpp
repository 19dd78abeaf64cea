#pragma once
// The daemon's environment as the agent preparations read it, at the moment of each call.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace orbrand_engine::agent::detail {

// A variable that is set to something. An empty HOME or agent folder would turn every path below
// it into one relative to the daemon's current folder, so empty counts as not set.
inline std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

inline std::optional<std::filesystem::path> home() {
  if (auto value = variable("HOME")) return std::filesystem::path(std::move(*value));
  return std::nullopt;
}

}  // namespace orbrand_engine::agent::detail
