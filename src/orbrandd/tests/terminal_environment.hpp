#pragma once
// The surroundings of a daemon that a test drives from the terminal: a temporary user home and
// Orbrand home, the bots' folders under the user's home, the memory vault, no undo window, no
// local model, the sandbox helper from the build, and a webhook port of the test's own.

#include <filesystem>

#include "testing/support.hpp"

namespace orbrandd_test {

struct TerminalEnvironment {
  testing_support::TempHome user;
  testing_support::TempHome home;
  std::filesystem::path folders = user.path() / "Orbrand";
  testing_support::ScopedEnv vault{"ORBRAND_VAULT", "memory"};
  testing_support::ScopedEnv user_home{"HOME", user.path().c_str()};
  testing_support::ScopedEnv folders_env{"ORBRAND_FOLDERS", folders.c_str()};
  testing_support::ScopedEnv socket{"ORBRAND_SOCKET", nullptr};
  testing_support::ScopedEnv undo{"ORBRAND_UNDO_SECONDS", "0"};
  testing_support::ScopedEnv webhook;
  testing_support::ScopedEnv local_model{"ORBRAND_LOCAL_MODEL", "off"};
  testing_support::ScopedEnv confine{"ORBRAND_CONFINE",
                                     (testing_support::binary_dir() / "src/orbrandd/orbrand-confine").c_str()};

  explicit TerminalEnvironment(const char* webhook_port) : webhook("ORBRAND_WEBHOOK_PORT", webhook_port) {}
};

}  // namespace orbrandd_test
