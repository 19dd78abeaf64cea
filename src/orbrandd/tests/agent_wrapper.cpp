/*
 * Prepares a real agent to run against a fake model API. pi_behind_fake_api describes such a setup
 * as JSON, and behind_fake_api stores a description of that form beside an executable shell
 * script, whose path stands in for the agent program.
 */
#include "agent_wrapper.hpp"

#include <fstream>

#include "testing/support.hpp"

namespace orbrandd_test {

namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

fs::path behind_fake_api(const fs::path& folder, const nlohmann::ordered_json& config) {
  fs::create_directories(folder);
  write_file(folder / "agent.json", config.dump());
  const fs::path wrapper = folder / "agent";
  // exec replaces the shell, so signals and the exit status are the Python program's own, and "$@"
  // passes the agent's arguments on unsplit. The two paths are unquoted, so neither may contain a
  // space.
  write_file(wrapper, "#!/bin/sh\nexec /usr/bin/python3 " +
                          (testing_support::source_dir() / "src/orbrandd/tests/fixtures/behind_fake_api.py").string() +
                          " " + (folder / "agent.json").string() + " \"$@\"\n");
  // A file made by a stream has no execute permission, and without it the wrapper could not be
  // started.
  fs::permissions(wrapper, fs::perms::owner_all);
  return wrapper;
}

std::string fake_api(std::string_view name) { return (testing_support::source_dir() / "tests/fakes" / name).string(); }

nlohmann::ordered_json pi_behind_fake_api(const fs::path& node, const fs::path& pi, const fs::path& log) {
  return {{"fake", {"/usr/bin/python3", fake_api("anthropic_api.py")}},
          {"script", "MOCK_FAKE_API"},
          {"env",
           {{"PATH", node.parent_path().string() + ":/usr/bin:/bin"},
            {"PI_OFFLINE", "1"},
            {"PI_TELEMETRY", "0"},
            {"PI_SKIP_VERSION_CHECK", "1"}}},
          {"files",
           {{".pi/agent/models.json",
             R"({"providers":{"fake":{"baseUrl":"{url}","api":"anthropic-messages","apiKey":"x",)"
             R"("models":[{"id":"m","reasoning":false,"contextWindow":200000}]}}})"}}},
          {"program", {node.string(), pi.string()}},
          {"log", log.string()}};
}

}  // namespace orbrandd_test
