// The peer lookup: a missing peer skips with a message naming the peer and the setup command,
// and fails instead under CI=true.

#include "testing/peers.hpp"

#include <gtest/gtest.h>

namespace {

// Run for real it passes or skips; the test below runs it again against an empty cache.
TEST(PeerProbe, NeedsClaude) {
  const auto claude = REQUIRE_PEER(testing_support::peers::claude);
  EXPECT_TRUE(std::filesystem::exists(claude));
}

TEST(Peers, MissingPeerSkipsOrFailsUnderCi) {
  REQUIRE_PROGRAM("/usr/bin/env");
  testing_support::TempHome empty;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  struct Case {
    std::string_view name;
    std::vector<std::string> ci;  // how CI is set for the run
    int exit_code;
    std::string_view says;
  };
  const Case cases[] = {
      {"CI=true fails", {"CI=true"}, 1, "Failure"},
      {"CI unset skips", {"-u", "CI"}, 0, "skipped: missing peer"},
      {"CI=false skips", {"CI=false"}, 0, "skipped: missing peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), c.ci.begin(), c.ci.end());
    argv.push_back("ORBRAND_PEERS=" + empty.path().string());
    argv.push_back(self);
    argv.push_back("--gtest_filter=PeerProbe.NeedsClaude");
    const auto run = testing_support::run(argv);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("missing peer node_modules/.bin/claude in " + empty.path().string()), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("tools/peers"), std::string::npos) << run.out;
  }
}

}  // namespace
