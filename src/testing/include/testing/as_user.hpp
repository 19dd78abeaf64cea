#pragma once
// One test of the running test program run again as an ordinary user, where the tests run as
// root: what is bounded for root by one means (a process group) and for everyone else by
// another (the user's own limits) is tried both ways.

#include <optional>
#include <string>
#include <vector>

#include "testing/support.hpp"

namespace testing_support {

// The users such runs take: nobody, and the first ordinary user of a Debian system.
inline constexpr unsigned nobody = 65534;
inline constexpr unsigned first_user = 1000;

// Runs this program with --gtest_filter=`test` as the user (its uid as its gid too, no other
// group) through util-linux setpriv, the extra environment entries ("NAME=value") added: its
// output, or nothing when this program or the build's orbrand-confine is not readable to the user.
std::optional<RunOutput> run_test_as(unsigned user, const std::string& test, const std::vector<std::string>& extra_env = {});

// For tests of what happens when no thread or process can start. Runs the calling test again as
// a program of its own, as nobody when the tests run as root (the kernel never bounds root's
// processes), and checks that it passed: false here, where the test then ends. True in that
// program, where the test goes on and takes every process away with NoMoreProcesses when ready.
bool in_own_program_as_bounded_user(const std::string& test);

// Passes on the "[ figures  ]" lines a test run so printed, so that its figures reach the log.
void pass_on_figures(const std::string& out);

}  // namespace testing_support

// Runs the test again as the user when the tests run as root (skipped otherwise) and expects it
// to pass there: run, not skipped. The figures it prints are passed on.
#define RUN_TEST_AS(user, test, ...)                                                                       \
  do {                                                                                                     \
    if (::geteuid() != 0) GTEST_SKIP() << "runs as another user only when the tests run as root";         \
    REQUIRE_PROGRAM("/usr/bin/setpriv");                                                                   \
    const auto _ran = ::testing_support::run_test_as((user), (test), ##__VA_ARGS__);                       \
    if (!_ran) GTEST_SKIP() << "the build tree is not readable to user " << (user);                        \
    EXPECT_EQ(_ran->exit_code, 0) << _ran->out << _ran->err;                                               \
    EXPECT_NE(_ran->out.find("[  PASSED  ] 1 test."), std::string::npos) << _ran->out << _ran->err;        \
    EXPECT_EQ(_ran->out.find("SKIPPED"), std::string::npos) << _ran->out;                                  \
    ::testing_support::pass_on_figures(_ran->out);                                                         \
  } while (0)
