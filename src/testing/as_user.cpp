/*
 * Runs one test of the current binary again in a process of its own, as an unprivileged user when
 * the caller is root. The outer call of in_own_program_as_bounded_user checks that run and returns
 * false, so the caller skips its body; the marked inner run gets true and executes it.
 */
#include "testing/as_user.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

namespace testing_support {

std::optional<RunOutput> run_test_as(unsigned user, const std::string& test, const std::vector<std::string>& extra_env) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string id = std::to_string(user);
  const std::vector<std::string> as_user = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  auto with = [&](std::vector<std::string> rest) {
    std::vector<std::string> argv = as_user;
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
  };
  const std::string confine = (binary_dir() / "src/orbrandd/orbrand-confine").string();
  // Probed as the target user, because root's own access would prove nothing. If either program is
  // out of reach, the caller gets no result.
  const auto readable = run(with({"/usr/bin/test", "-x", self, "-a", "-x", confine}));
  if (readable.exit_code != 0) return std::nullopt;
  return run(with({self, "--gtest_filter=" + test}), {}, extra_env);
}

bool in_own_program_as_bounded_user(const std::string& test) {
  constexpr const char* inner = "ORBRAND_TEST_BOUNDED_USER";
  // The marker stops the inner run from starting yet another one.
  if (std::getenv(inner) != nullptr) return ::geteuid() != 0;
  const std::vector<std::string> marked = {std::string(inner) + "=1"};
  std::optional<RunOutput> ran;
  if (::geteuid() == 0) {
    ran = run_test_as(nobody, test, marked);
    if (!ran) {
      GTEST_MESSAGE_("the build tree is not readable to nobody", ::testing::TestPartResult::kSkip);
      return false;
    }
  } else {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    ran = run({self, "--gtest_filter=" + test}, {}, marked);
  }
  EXPECT_EQ(ran->exit_code, 0) << ran->out << ran->err;
  // A filter that matches no test can also exit with 0, so the summary must name one passed test.
  EXPECT_NE(ran->out.find("[  PASSED  ] 1 test."), std::string::npos) << ran->out << ran->err;
  return false;
}

void pass_on_figures(const std::string& out) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("[ figures  ]")) std::cout << line << "\n";
}

}  // namespace testing_support
