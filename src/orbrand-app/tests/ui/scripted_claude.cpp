/*
 * Sets up the surroundings of a UI test: environment variables for a daemon started later, and a
 * small shell script that stands in for the program that opens links and files. The script appends
 * its argument to a text file, which opened() reads back.
 */
#include "scripted_claude.hpp"

#include <fstream>

namespace ui_testing {

namespace fs = std::filesystem;

ScriptedClaude::ScriptedClaude(const fs::path& home, const std::vector<std::pair<std::string, std::string>>& extra)
    : user_(home / "user") {
  fs::create_directories(user_);
  std::vector<std::pair<std::string, std::string>> values = {
      {"HOME", user_.string()},
      {"ORBRAND_AGENT_CLAUDE", (testing_support::source_dir() / "src/orbrandd/tests/fixtures/scripted_claude.py").string()},
      {"ORBRAND_CONFINE", (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").string()},
      {"ORBRAND_UNDO_SECONDS", "0"},
      {"ORBRAND_LOCAL_MODEL", "off"},
      {"ORBRAND_WEBHOOK_PORT", "0"}};
  // The extras go last, so a name given again is set after its default.
  values.insert(values.end(), extra.begin(), extra.end());
  for (const auto& [name, value] : values)
    env_.push_back(std::make_unique<testing_support::ScopedEnv>(name.c_str(), value.c_str()));
}

RecordingOpener::RecordingOpener(const fs::path& folder) : record_(folder / "opened.txt") {
  const fs::path program = folder / "xdg-open";
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is made executable.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record_.string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  orbrand::opener::Config config;
  config.program = program;
  opener_ = std::make_unique<orbrand::opener::Opener>(config);
}

// The shared pointer is cleared before opener_ is destroyed, so it doesn't dangle.
RecordingOpener::~RecordingOpener() { orbrand::opener::set_shared(nullptr); }

void RecordingOpener::share() { orbrand::opener::set_shared(opener_.get()); }

std::vector<std::string> RecordingOpener::opened() const {
  std::vector<std::string> lines;
  // Before the first open there is no file, and the list is empty.
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace ui_testing
