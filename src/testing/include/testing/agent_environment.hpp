#pragma once
// The environment a real agent program runs in during a test: everything it reads or writes in
// a temporary folder, its model API a fake on 127.0.0.1, and no update checks, telemetry or any
// other traffic. The session starts it with nothing else (a cleared environment).

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

// Claude Code: makes the folders "home", "config" and "tmp" in `folder` for its home, its
// configuration and its temporary files.
EnvironmentPairs claude_environment(const std::filesystem::path& folder, const std::string& api_url);

// Gemini CLI: `home` as its home, with settings that turn off updates and usage statistics, and
// `node` (a Node.js new enough for it) first on the search path. Everything but the fake API goes
// to a proxy that is not there.
EnvironmentPairs gemini_environment(const std::filesystem::path& home, const std::string& api_url,
                                    const std::filesystem::path& node);

}  // namespace testing_support
