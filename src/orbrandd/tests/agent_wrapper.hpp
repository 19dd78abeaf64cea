#pragma once
// A program for a bot's agent variable (ORBRAND_AGENT_CLAUDE and the like): it starts a fake
// model API on the sandbox's own loopback (the sandbox reaches no host port but the proxy's and
// the gateway's) and becomes the real agent pointed at it. `config` is what
// fixtures/behind_fake_api.py reads.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace orbrandd_test {

// Writes the configuration and the wrapper into the folder; the wrapper's path.
std::filesystem::path behind_fake_api(const std::filesystem::path& folder, const nlohmann::ordered_json& config);

// The path of one of the fake model APIs in tests/fakes.
std::string fake_api(std::string_view name);

// The configuration for pi (the `tavik` agent) behind the fake Messages API: the fake's script
// comes in MOCK_FAKE_API, pi's models.json names the fake as the provider "fake" with the model "m",
// and `log` takes the fake's standard error.
nlohmann::ordered_json pi_behind_fake_api(const std::filesystem::path& node, const std::filesystem::path& pi,
                                          const std::filesystem::path& log);

}  // namespace orbrandd_test
