/*
 * Checks the version comparison `newer` in three ways: a table of single rules, a list sorted by
 * hand, and npm's semver as an outside judge. `newer` answers only yes or no, so equal versions
 * show up as "no" in both directions, and every test therefore asks about its pairs both ways
 * round. The first two tests also feed in texts that SemVer does not allow, such as empty ones,
 * white space and four-part versions; the third keeps to texts semver accepts.
 */
#include "orbrand_ipc/pack_version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <sstream>
#include <vector>

#include "testing/peers.hpp"

namespace {

using orbrand_ipc::pack::newer;

// Three outcomes, because one false from `newer` cannot tell equal from older.
enum class Order { Newer, Equal, Older };

struct Case {
  const char* name;
  std::string a;
  std::string b;
  Order want;  // how a compares with b
};

TEST(PackVersion, Newer) {
  const Case cases[] = {
      {"parts are numbers, not text", "1.10", "1.9", Order::Newer},
      {"a leading v does not count", "v2.0.0", "1.9", Order::Newer},
      {"every leading v goes", "vv1.2", "1.2", Order::Equal},
      {"an upper-case V stays and makes the first part 0", "V1.2", "0.2", Order::Equal},
      {"missing parts are zeros", "1.2", "1.2.0", Order::Equal},
      {"a fourth part makes it newer", "1.2.0.0", "1.2.0", Order::Newer},
      {"longer release, shared parts equal", "1.2.0.1", "1.2", Order::Newer},
      {"a release beats its pre-release", "1.0.0", "1.0.0-rc.1", Order::Newer},
      {"numeric identifiers by value", "1.0.0-rc.2", "1.0.0-rc.10", Order::Older},
      {"leading zeros do not count", "1.0.0-rc.01", "1.0.0-rc.1", Order::Equal},
      {"text beats a number", "1.0.0-beta", "1.0.0-2", Order::Newer},
      {"the longer identifier list", "1.0.0-rc.1", "1.0.0-rc", Order::Newer},
      {"identifiers byte by byte", "1.0.0-alpha", "1.0.0-beta", Order::Older},
      {"a text that starts the other is older", "1.0.0-rc", "1.0.0-rcx", Order::Older},
      {"an empty pre-release is still one", "1.0.0", "1.0.0-", Order::Newer},
      {"build information is ignored", "1.0.0+5", "1.0.0", Order::Equal},
      {"build information before the dash", "1.0.0+build-7", "1.0.0", Order::Equal},
      {"a part that is not a number counts as 0", "x", "0", Order::Equal},
      {"an empty text is 0.0.0", "", "0.0.0", Order::Equal},
      {"only white space is 0.0.0", " \t\n", "0", Order::Equal},
      {"white space around is ignored", " 1.2.3\n", "1.2.3", Order::Equal},
      {"a sign is not a number", "+1.0", "0", Order::Equal},
      {"a part too big for 64 bits is 0", "18446744073709551616.1", "0.1", Order::Equal},
      {"the largest 64-bit part", "18446744073709551615", "18446744073709551614", Order::Newer},
      {"empty parts are 0", "1..2", "1.0.2", Order::Equal},
      {"the daemon: an older one runs", "0.38.2", "0.37.9", Order::Newer},
      {"the daemon: the same version runs", "0.38.2", "0.38.2", Order::Equal},
      {"the daemon: a newer one runs", "0.38.2", "0.39.0", Order::Older},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Newer expects true here and false below, Older the reverse, and Equal false from both.
    EXPECT_EQ(newer(c.a, c.b), c.want == Order::Newer) << c.a << " against " << c.b;
    EXPECT_EQ(newer(c.b, c.a), c.want == Order::Older) << c.b << " against " << c.a;
  }
}

// Every pair of a list sorted by hand: each is newer than all before it, and equal ones are
// neither. The comparison is a strict order, whatever texts meet.
TEST(PackVersion, OrdersAListWholly) {
  // Texts within one inner list are equal to each other, and each list is newer than those above
  // it. A new version goes into the list of its equals, or into a list of its own at its place in
  // the order.
  const std::vector<std::vector<std::string>> ascending = {
      {"", "0", "x", "v0.0.0", "0.0.0+meta"},
      {"0.0.1-2"},
      {"0.0.1-rc"},
      {"0.0.1-rc.1", "0.0.1-rc.01"},
      {"0.0.1-rc.1.beta"},
      {"0.0.1"},
      {"0.9"},
      {"0.37.9"},
      {"0.38.2-rc.3"},
      {"0.38.2", " v0.38.2 "},
      {"0.38.2.0"},
      {"0.39.0"},
      {"1.9"},
      {"1.10", "1.10.0"},
  };
  for (std::size_t i = 0; i < ascending.size(); ++i)
    for (std::size_t j = 0; j < ascending.size(); ++j)
      for (const auto& a : ascending[i])
        for (const auto& b : ascending[j]) {
          // With "0.38.2" at i = 9 and "0.38.2-rc.3" at j = 8 this expects true, and false once
          // the loops swap them. Where i equals j, a text also meets itself and must not be newer.
          EXPECT_EQ(newer(a, b), i > j) << "«" << a << "» against «" << b << "»";
        }
}

// Every ordered pair of valid SemVer 2.0 versions, judged by npm's semver package as the expected
// column: the SemVer precedence chain, numeric and text identifiers, build metadata and a "v".
TEST(PackVersion, AgreesWithNpmSemver) {
  // This names the package's package.json, so its parent path, passed to node below, is the folder
  // that `require` loads.
  const auto semver = REQUIRE_PEER("node_modules/semver/package.json");
  const auto node = REQUIRE_PEER_NODE();
  // Keep these valid and not empty: semver.gt throws on an invalid version, and the script's
  // filter drops empty lines, which would shift the answers after them.
  const std::vector<std::string> versions = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1", "1.0.0", "0.0.0", "0.0.0-0", "0.0.1", "0.1.0", "0.9.9", "1.0.1", "1.1.0", "1.9.0",
      "1.10.0", "2.0.0", "10.0.0", "999999.0.0", "1.0.0+build.1", "1.0.0-rc.1+build.5", "1.0.0+20130313144700",
      "v1.2.3", "1.2.3", "v1.2.3-beta.2", "1.2.3-beta.10", "1.0.0-0", "1.0.0-1", "1.0.0-2", "1.0.0-10",
      "1.0.0-a", "1.0.0-a.b.c", "1.0.0-x-y", "1.0.0-alpha-1", "1.0.0-alpha.0", "2.0.0-rc.1", "0.38.2",
      "0.38.2-rc.3", "0.39.0", "1.0.0-beta+exp.sha.5114f85",
  };
  std::string input;
  for (const auto& v : versions) input += v + "\n";
  // With -e, process.argv[1] is the first argument after the script. The output has one row for
  // each a, holding a 0 or 1 for each b, both in input order.
  const auto judged = testing_support::run(
      {node.string(), "-e",
       "const semver = require(process.argv[1]);"
       "const vs = require('fs').readFileSync(0, 'utf8').split('\\n').filter(Boolean);"
       "for (const a of vs) console.log(vs.map(b => semver.gt(a, b) ? 1 : 0).join(' '));",
       semver.parent_path().string()},
      input);
  ASSERT_EQ(judged.exit_code, 0) << judged.err;
  std::istringstream answers(judged.out);
  // Same nesting as in the script, since the answers are matched by position alone.
  for (const auto& a : versions)
    for (const auto& b : versions) {
      // Reading past the end of the output leaves -1 in place, so a missing answer is not taken
      // for a "no".
      int gt = -1;
      answers >> gt;
      ASSERT_NE(gt, -1) << judged.out;
      EXPECT_EQ(newer(a, b), gt == 1) << "«" << a << "» against «" << b << "»";
    }
}

}  // namespace
