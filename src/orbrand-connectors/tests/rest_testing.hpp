#pragma once
// What the tests of the REST connectors share: bots with the accounts a test gives them, the
// requests a fake recorded and a header of one, an outcome read as outside text, and the version
// the build names (the user agent must carry it).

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

#include <gtest/gtest.h>

#include <vector>

#include "orbrand_connectors/accounts.hpp"
#include "orbrand_connectors/connector.hpp"
#include "testing/http_fake.hpp"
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

// What the fake at `url` recorded since it started or was last reset, oldest first.
inline std::vector<nlohmann::ordered_json> requests(const std::string& url) {
  std::vector<nlohmann::ordered_json> out;
  for (auto& request : nlohmann::ordered_json::parse(testing_support::http_fake::requests(url)))
    out.push_back(std::move(request));
  return out;
}

// "METHOD target" of each request the fake at `url` recorded.
inline std::vector<std::string> targets(const std::string& url) {
  std::vector<std::string> out;
  for (const auto& request : requests(url))
    out.push_back(request["method"].get<std::string>() + " " + request["path"].get<std::string>());
  return out;
}

// The text of an outcome that must be outside text of the source, or "error: …".
inline std::string outside_text(const base::Result<orbrand_connectors::Outcome>& got, std::string_view source) {
  if (!got) return "error: " + got.error().message();
  const auto* outside = std::get_if<orbrand_connectors::Outcome::Outside>(&got.value().variant());
  if (!outside) return "not outside text";
  EXPECT_EQ(outside->source, source);
  return outside->text;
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
