/*
 * Builds environments that point the Claude and Gemini command-line agents at a given API address,
 * with dummy keys, a home of the caller's choosing, and updates and telemetry turned off. Both
 * functions also create the folders they name.
 */
#include "testing/agent_environment.hpp"

#include <fstream>

namespace testing_support {

EnvironmentPairs claude_environment(const std::filesystem::path& folder, const std::string& api_url) {
  for (const char* part : {"home", "config", "tmp"}) std::filesystem::create_directories(folder / part);
  return {{"HOME", (folder / "home").string()},
          {"CLAUDE_CONFIG_DIR", (folder / "config").string()},
          {"TMPDIR", (folder / "tmp").string()},
          {"ANTHROPIC_BASE_URL", api_url},
          {"ANTHROPIC_API_KEY", "sk-fake-key"},
          {"DISABLE_AUTOUPDATER", "1"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
          {"DISABLE_TELEMETRY", "1"},
          {"DISABLE_ERROR_REPORTING", "1"},
          {"PATH", "/usr/bin:/bin"}};
}

EnvironmentPairs gemini_environment(const std::filesystem::path& home, const std::string& api_url,
                                    const std::filesystem::path& node) {
  // The folder has to exist first, since a file stream does not create it. The stream is a
  // temporary, so the settings are written out before the function returns.
  std::filesystem::create_directories(home / ".gemini");
  std::ofstream(home / ".gemini/settings.json")
      << R"({"general":{"enableAutoUpdate":false,"enableAutoUpdateNotification":false},)"
         R"("privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false}})";
  // Both proxies lead to a loopback port, while NO_PROXY lets a loopback api_url be reached
  // directly.
  return {
      {"HOME", home.string()},
      {"PATH", node.parent_path().string() + ":/usr/bin:/bin"},
      {"GEMINI_API_KEY", "test-key"},
      {"GEMINI_CLI_NO_RELAUNCH", "true"},
      {"GOOGLE_GEMINI_BASE_URL", api_url},
      // An untrusted folder refuses every mode that approves by itself.
      {"GEMINI_CLI_TRUST_WORKSPACE", "true"},
      {"HTTPS_PROXY", "http://127.0.0.1:9"},
      {"HTTP_PROXY", "http://127.0.0.1:9"},
      {"NO_PROXY", "127.0.0.1,localhost"},
  };
}

}  // namespace testing_support
