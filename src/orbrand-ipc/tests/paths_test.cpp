/*
 * Checks which paths come out of the environment variables, the account's home and the defaults.
 * The table test hands `home`, `socket_path`, `database_path` and `folders_dir` a made-up
 * PathEnvironment, so it needs nothing from the machine. Cases that end the process, or that
 * change its environment or user, run inside EXPECT_EXIT, whose child process keeps those changes
 * away from the other tests.
 */
#include "orbrand_ipc/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

namespace {

using orbrand_ipc::PathEnvironment;
using Path = std::filesystem::path;

// Both lambdas hold copies, so the result stays valid after the temporaries that callers pass in
// are gone. An `account_home` of nullopt plays a user without an entry in the user database.
PathEnvironment fake(std::map<std::string, std::string> variables, std::optional<std::string> account_home) {
  return PathEnvironment{[variables](const char* name) -> std::optional<std::string> {
                       auto it = variables.find(name);
                       // An unset variable gives nullopt, one set to "" gives an empty string. The
                       // rows with empty values depend on this difference.
                       if (it == variables.end()) return std::nullopt;
                       return it->second;
                     },
                     [account_home] { return account_home; }};
}

TEST(Paths, FollowTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    std::optional<std::string> account_home;
    Path home, socket, database, folders;
  };
  // The bytes FF and FE never occur in UTF-8, so a path that took a detour through checked text
  // would not come back the same. The space also ends the \xFE escape, which would otherwise take
  // in the "b" of "bytes" as a hexadecimal digit.
  const std::string raw = "/tmp/\xFF\xFE bytes";
  // A variable that is set but empty still counts: HOME="" gives ".orbrand" and not the account's
  // "/home/acct/.orbrand". Joining a name to an empty path adds no slash, so an empty ORBRAND_HOME
  // leads to the relative "run/orbrandd.sock". The database has no variable of its own and follows
  // the home folder in each row.
  const Case cases[] = {
      {"defaults under HOME", {{"HOME", "/home/kari"}}, "/home/acct",
       "/home/kari/.orbrand", "/home/kari/.orbrand/run/orbrandd.sock", "/home/kari/.orbrand/orbrand.db", "/home/kari/Orbrand"},
      {"the user database without HOME", {}, "/home/acct",
       "/home/acct/.orbrand", "/home/acct/.orbrand/run/orbrandd.sock", "/home/acct/.orbrand/orbrand.db", "/home/acct/Orbrand"},
      {"ORBRAND_HOME moves all but the folders", {{"HOME", "/home/kari"}, {"ORBRAND_HOME", "/srv/ob"}}, std::nullopt,
       "/srv/ob", "/srv/ob/run/orbrandd.sock", "/srv/ob/orbrand.db", "/home/kari/Orbrand"},
      {"ORBRAND_SOCKET is the whole socket path", {{"HOME", "/h"}, {"ORBRAND_SOCKET", "/tmp/o.sock"}}, std::nullopt,
       "/h/.orbrand", "/tmp/o.sock", "/h/.orbrand/orbrand.db", "/h/Orbrand"},
      {"ORBRAND_FOLDERS", {{"HOME", "/h"}, {"ORBRAND_FOLDERS", "/data/bots"}}, std::nullopt,
       "/h/.orbrand", "/h/.orbrand/run/orbrandd.sock", "/h/.orbrand/orbrand.db", "/data/bots"},
      {"empty ORBRAND_HOME is used as it is", {{"HOME", "/h"}, {"ORBRAND_HOME", ""}}, std::nullopt,
       "", "run/orbrandd.sock", "orbrand.db", "/h/Orbrand"},
      {"empty ORBRAND_SOCKET and ORBRAND_FOLDERS", {{"HOME", "/h"}, {"ORBRAND_SOCKET", ""}, {"ORBRAND_FOLDERS", ""}},
       std::nullopt, "/h/.orbrand", "", "/h/.orbrand/orbrand.db", ""},
      {"empty HOME is used as it is", {{"HOME", ""}}, "/home/acct",
       ".orbrand", ".orbrand/run/orbrandd.sock", ".orbrand/orbrand.db", "Orbrand"},
      {"any bytes", {{"ORBRAND_HOME", raw}, {"ORBRAND_SOCKET", raw + "/s"}, {"ORBRAND_FOLDERS", raw + "/f"}}, std::nullopt,
       raw, raw + "/s", raw + "/orbrand.db", raw + "/f"},
      {"all three set need no home", {{"ORBRAND_HOME", "/a"}, {"ORBRAND_SOCKET", "/b"}, {"ORBRAND_FOLDERS", "/c"}},
       std::nullopt, "/a", "/b", "/a/orbrand.db", "/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PathEnvironment env = fake(c.variables, c.account_home);
    // Native strings are compared because == on paths goes element by element and would let
    // "/h//Orbrand" pass for "/h/Orbrand".
    EXPECT_EQ(orbrand_ipc::home(env).native(), c.home.native());
    EXPECT_EQ(orbrand_ipc::socket_path(env).native(), c.socket.native());
    EXPECT_EQ(orbrand_ipc::database_path(env).native(), c.database.native());
    EXPECT_EQ(orbrand_ipc::folders_dir(env).native(), c.folders.native());
  }
}

TEST(PathsDeathTest, StopWithoutAHomeWhenADefaultNeedsOne) {
  const PathEnvironment none = fake({}, std::nullopt);
  // Anchored at both ends, so this message must be all that the child writes to stderr.
  EXPECT_EXIT(orbrand_ipc::home(none), testing::ExitedWithCode(1), "^no home directory\n$");
  // ORBRAND_HOME does not help here, since the default for the folders lies under the user's home
  // and not under ORBRAND_HOME.
  EXPECT_EXIT(orbrand_ipc::folders_dir(fake({{"ORBRAND_HOME", "/a"}}, std::nullopt)), testing::ExitedWithCode(1),
              "no home directory");
  // ORBRAND_FOLDERS in turn does not help the socket, whose default lies under `home`.
  EXPECT_EXIT(orbrand_ipc::socket_path(fake({{"ORBRAND_FOLDERS", "/c"}}, std::nullopt)), testing::ExitedWithCode(1),
              "no home directory");
}

// The same through the real environment and user database: with no HOME and a user id that
// has no entry, the defaults stop the program and the three variables make it go on.
TEST(PathsDeathTest, RealProcessWithoutAnAccount) {
  uid_t stranger = 4'000'123;
  // Only root may switch to an arbitrary user id, and an id that has an entry would supply the
  // home folder this test needs to be absent.
  if (::getuid() != 0 || ::getpwuid(stranger) != nullptr) GTEST_SKIP() << "skipped: needs root to become a user without an entry";
  // Exit code 3 keeps a failed setuid apart from the expected 1. The switch has to happen in the
  // child, because a root process that calls setuid cannot change back.
  EXPECT_EXIT(
      {
        ::unsetenv("HOME");
        ::unsetenv("ORBRAND_HOME");
        if (::setuid(stranger) != 0) std::_Exit(3);
        orbrand_ipc::home();
      },
      testing::ExitedWithCode(1), "no home directory");
  // The child reports through its exit code: 0 when all four paths match, 2 when one differs, 3
  // when setuid failed.
  EXPECT_EXIT(
      {
        ::unsetenv("HOME");
        ::setenv("ORBRAND_HOME", "/a", 1);
        ::setenv("ORBRAND_SOCKET", "/b", 1);
        ::setenv("ORBRAND_FOLDERS", "/c", 1);
        if (::setuid(stranger) != 0) std::_Exit(3);
        const bool ok = orbrand_ipc::home() == "/a" && orbrand_ipc::socket_path() == "/b" &&
                        orbrand_ipc::database_path() == "/a/orbrand.db" && orbrand_ipc::folders_dir() == "/c";
        std::_Exit(ok ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

// C3 opens a two-byte UTF-8 sequence that 28, a plain "(", cannot complete, so HOME is not valid
// UTF-8 and must still come through byte for byte. The empty ORBRAND_SOCKET must give an empty
// path and not the default.
TEST(PathsDeathTest, ReadTheProcessEnvironment) {
  // Run in a child so the test's own environment stays as it was.
  EXPECT_EXIT(
      {
        ::setenv("HOME", "/home/\xC3\x28kari", 1);
        ::unsetenv("ORBRAND_HOME");
        ::setenv("ORBRAND_SOCKET", "", 1);
        ::unsetenv("ORBRAND_FOLDERS");
        const bool ok = orbrand_ipc::home() == "/home/\xC3\x28kari/.orbrand" && orbrand_ipc::socket_path().empty() &&
                        orbrand_ipc::folders_dir() == "/home/\xC3\x28kari/Orbrand";
        std::_Exit(ok ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
