#pragma once
// What the tests of the REST connectors share: bots with the accounts a test gives them, a
// request's header as the fake recorded it, and the version the build names (the user agent must
// carry it).

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include "orbrand_connectors/accounts.hpp"
#include "testing/support.hpp"

namespace rest_testing {

class Bots final : public orbrand_connectors::Accounts {
 public:
  std::map<std::string, std::string, std::less<>> accounts;
  std::optional<std::string> account_for(std::string_view bot) const override {
    const auto found = accounts.find(bot);
    if (found == accounts.end()) return std::nullopt;
    return found->second;
  }
  std::optional<std::string> alias_for(std::string_view) const override { return std::nullopt; }
  std::optional<std::filesystem::path> folder_for(std::string_view) const override { return std::nullopt; }
};

// The first value of the header in a request the fake recorded ({"headers": [[name, value], …]}),
// or "(absent)".
inline std::string header(const nlohmann::ordered_json& request, std::string_view name) {
  for (const auto& pair : request["headers"])
    if (pair[0].get<std::string>() == name) return pair[1].get<std::string>();
  return "(absent)";
}

// The version in the top-level project's CMakeLists.txt.
inline std::string project_version() {
  std::ifstream in(testing_support::source_dir() / "CMakeLists.txt");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch match;
  const std::string all = text.str();
  if (!std::regex_search(all, match, std::regex(R"(project\(orbrand VERSION ([0-9.]+))"))) return "?";
  return match[1];
}

}  // namespace rest_testing
