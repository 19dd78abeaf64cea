// The app's own flags, run as the built program with no display and no Qt platform named: help
// and version are printed, the status is 0, and nothing of the app starts (its home stays empty).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

// Takes the expected number from the project() line of the source tree's CMakeLists.txt, so a
// raised version needs no change here. An unreadable file leaves the text empty and ends like a
// line that does not match: "?" comes back, and the version cases then expect "orbrand ?".
std::string project_version() {
  std::ifstream lists(testing_support::source_dir() / "CMakeLists.txt");
  std::stringstream text;
  text << lists.rdbuf();
  const std::string cmake = text.str();
  std::smatch found;
  if (!std::regex_search(cmake, found, std::regex(R"(project\(orbrand VERSION ([0-9.]+))"))) return "?";
  return found[1].str();
}

TEST(ProgramFlags, HelpAndVersionNeedNoDisplay) {
  testing_support::TempHome home;
  // Names a folder inside the temporary home that the test itself does not make, so its mere
  // existence at the end tells that the app started.
  const testing_support::ScopedEnv orbrand_home("ORBRAND_HOME", (home.path() / "home").c_str());
  const testing_support::ScopedEnv display("DISPLAY", nullptr);
  const testing_support::ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
  const testing_support::ScopedEnv platform("QT_QPA_PLATFORM", nullptr);
  const std::string app = (testing_support::binary_dir() / "src/orbrandd/orbrand").string();
  const std::string version = "orbrand " + project_version() + "\n";

  const auto help = testing_support::run({app, "--help"});
  ASSERT_EQ(help.exit_code, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("Usage: orbrand [<link>...]")) << help.out;
  EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");

  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::string out;
  };
  // The first row expects the text just captured from --help, so both spellings must print the
  // same bytes; the other two rows share one version line.
  const Case cases[] = {
      {"-h is --help", {"-h"}, help.out},
      {"--version", {"--version"}, version},
      {"after a link, the flag still answers and the link goes nowhere", {"orbrand://queue", "--version"}, version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {app};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const auto ran = testing_support::run(argv);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(ran.err, "");
  }
  // Checked once after the runs: a folder made by an earlier one would still be there.
  EXPECT_FALSE(fs::exists(home.path() / "home")) << "the app started";
}

}  // namespace
