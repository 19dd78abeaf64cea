#include "testing/as_user.hpp"

#include <filesystem>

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
  const auto readable = run(with({"/usr/bin/test", "-x", self, "-a", "-x", confine}));
  if (readable.exit_code != 0) return std::nullopt;
  return run(with({self, "--gtest_filter=" + test}), {}, extra_env);
}

}  // namespace testing_support
